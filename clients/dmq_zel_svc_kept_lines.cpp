/*
 * Keeps the client lines of a still-Approved sender and counts the dropped lines per sender and
 * reason. Take stores a line in Kept_ and books it in the sender's TSender entry. Admit decides
 * whether a line of any other sender runs now, counting a refusal. Settle runs after the
 * housekeeping's admission: it returns the kept lines of senders that became members, then logs
 * and forgets every entry whose sender is no longer on its way in. Forget does the same for one
 * leaving sender.
 */
#include "clients/dmq_zel_svc_kept_lines.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "clients/dmq_zel_svc_context.hpp"

namespace zel {

namespace {

using NS = TZELNetClientState;

// On its way in: admitted, not yet a member.
bool OnItsWay(NS S) {
    // Approved counts too: its entry survives Settle, so drops counted before admission are logged
    // only once the sender is a member.
    return S == NS::ncs_AwaitingAuth || S == NS::ncs_Newbie || S == NS::ncs_Quarantine || S == NS::ncs_Approved;
}

// Yields null when the record's owner is not a context.
TZELSVCContext* SenderOfRecord(const TZELSVCNetQueueRecord& Rec) { return dynamic_cast<TZELSVCContext*>(Rec.Owner); }

// Indexed by the TZELLineDrop value, so the texts keep the enum's order.
constexpr UnicodeView kDropTexts[ZELLineDropKinds] = {
    u" (over the limit before the login completed)",
    u" (left before the login completed)",
    u" (sent before it was a member)",
    u" (read before its network or its role changed)",
};

}  // namespace

bool IsClientLineCode(TZELSVCNetQueueCommand Code) noexcept {
    using Q = TZELSVCNetQueueCommand;
    switch (Code) {
        case Q::fsnq_ClientMessage: case Q::fsnq_ClientMessageExt: case Q::fsnq_ClientMute: case Q::fsnq_ClientUnmute:
        case Q::fsnq_ClientBlock: case Q::fsnq_ClientUnblock: case Q::fsnq_ClientAddAdmin:
        case Q::fsnq_ClientDeleteAdmin: case Q::fsnq_ClientConnModeOn: case Q::fsnq_ClientConnModeOff:
        case Q::fsnq_ClientTalkModeOn: case Q::fsnq_ClientTalkModeOff: case Q::fsnq_ClientAddRight:
        case Q::fsnq_ClientDeleteRight: case Q::fsnq_ClientMarkRight: case Q::fsnq_ClientUnmarkRight:
        case Q::fsnq_ClientNotice: case Q::fsnq_ClientNoticeUtf8:
            return true;
        default:
            return false;
    }
}

// A null Net never holds. A line stamped with network A and serial 7 fails once the sender's
// serial is 8, or when it is checked in another network.
bool LineHolds(const TZELSVCNetQueueRecord& Rec, const TZELSVCNetworkBase* Net, const TZELSVCContext& Sender) {
    const TZELSVCLineStamp s = RecordStamp(Rec);
    return s.Net == Net && Net != nullptr && s.Serial == Sender.LineSerial();
}

// The returned reference stays valid only until a new entry grows Senders_.
TZELNetKeptLines::TSender& TZELNetKeptLines::SenderOf(TZELSVCContext& Client) {
    const auto it = std::find_if(Senders_.begin(), Senders_.end(), [&](const TSender& S) { return S.Client == &Client; });
    if (it != Senders_.end()) return *it;
    TSender& s = Senders_.emplace_back();
    s.Client = &Client;
    return s;
}

void TZELNetKeptLines::Count(TZELSVCContext& Client, TZELLineDrop Why) {
    ++SenderOf(Client).Dropped[static_cast<int>(Why)];
}

// A sender that is not Approved returns false untouched, so the caller goes on to Admit. For an
// Approved sender every branch returns true: the line is either kept or freed and counted. Kept is
// never lowered, so once 32 lines are kept the 33rd is counted as over the bound.
bool TZELNetKeptLines::Take(TRecord& Rec, const TZELSVCNetworkBase* Net, TZELSVCContext& Sender) {
    if (Sender.NetState != NS::ncs_Approved) return false;
    TSender& s = SenderOf(Sender);
    if (!LineHolds(*Rec, Net, Sender)) {
        ++s.Dropped[static_cast<int>(TZELLineDrop::lnd_RightsChanged)];
    } else if (s.Kept >= ZELMaxKeptLines) {
        ++s.Dropped[static_cast<int>(TZELLineDrop::lnd_OverBound)];
    } else {
        Kept_.push_back(std::move(Rec));
        ++s.Kept;
        return true;
    }
    Rec.reset();
    return true;
}

bool TZELNetKeptLines::Admit(const TZELSVCNetQueueRecord& Rec, const TZELSVCNetworkBase* Net,
                             TZELSVCContext& Sender) {
    // Only a member whose line holds runs it. Any other member, or a sender on its way in, is
    // counted: as not a member when the line holds, as rights changed when it does not. Senders in
    // closing states get false and no count.
    const bool holds = LineHolds(Rec, Net, Sender);
    if (Sender.NetState == NS::ncs_Member && holds) return true;
    if (Sender.NetState == NS::ncs_Member || OnItsWay(Sender.NetState))
        Count(Sender, holds ? TZELLineDrop::lnd_NotMember : TZELLineDrop::lnd_RightsChanged);
    return false;
}

TZELNetKeptLines::TRecords TZELNetKeptLines::Settle(const TLog& Log) {
    TRecords run;
    if (!Kept_.empty()) {
        // Kept_ restarts empty, so the lines of still-Approved senders go back in their old
        // relative order. Records of departed senders are counted here and freed with all.
        TRecords all = std::exchange(Kept_, TRecords());
        for (TRecord& r : all) {
            TZELSVCContext* c = SenderOfRecord(*r);
            if (c->NetState == NS::ncs_Approved) {
                Kept_.push_back(std::move(r));
            } else if (c->NetState == NS::ncs_Member) {
                run.push_back(std::move(r));
            } else {
                Count(*c, TZELLineDrop::lnd_LeftOnItsWay);
            }
        }
    }
    // Entries are copied. The entries of new members are logged here and dropped with the old
    // vector.
    std::vector<TSender> waiting;
    for (TSender& s : Senders_) {
        if (OnItsWay(s.Client->NetState))
            waiting.push_back(s);
        else
            LogDrops(s, Log);
    }
    Senders_ = std::move(waiting);
    return run;
}

void TZELNetKeptLines::Forget(TZELSVCContext& Sender, const TLog& Log) {
    const auto it = std::find_if(Senders_.begin(), Senders_.end(), [&](const TSender& S) { return S.Client == &Sender; });
    if (it == Senders_.end()) return;
    // Only the sender's lines still in Kept_ are counted as left on its way, then erased.
    if (it->Kept > 0) {
        const auto mine = [&](const TRecord& R) { return R->Owner == &Sender; };
        it->Dropped[static_cast<int>(TZELLineDrop::lnd_LeftOnItsWay)] +=
            static_cast<int32_t>(std::count_if(Kept_.begin(), Kept_.end(), mine));
        Kept_.erase(std::remove_if(Kept_.begin(), Kept_.end(), mine), Kept_.end());
    }
    // Copied before the erase, which invalidates it.
    const TSender s = *it;
    Senders_.erase(it);
    LogDrops(s, Log);
}

void TZELNetKeptLines::Clear() noexcept {
    Kept_.clear();
    Senders_.clear();
}

void TZELNetKeptLines::LogDrops(const TSender& S, const TLog& Log) {
    // Dropped = {0, 2, 0, 1} logs two lines: Count=2 with the left-before-login text, then Count=1
    // with the read-before text.
    for (int k = 0; k < ZELLineDropKinds; ++k) {
        if (S.Dropped[k] == 0) continue;
        UnicodeString t = u" LINES_DROPPED Count=";
        t += WidenStrU(std::to_string(S.Dropped[k]));
        t += kDropTexts[k];
        Log(*S.Client, t);
    }
}

}  // namespace zel
