#pragma once
// TZELNetKeptLines: the client lines a network keeps for later, the rule every client line obeys
// where it acts, and the count of the lines it drops.
//
// The rule. A client's line (its move request, code 28, and its commands, codes 62 to 80) acts
// only in the network in which it was read and with the rights that admitted it there. The worker
// reads each line with the rights the client's last join set (TZELSVCContext::LineRights: the
// network, the privilege and role, the extensions granted, under a serial that every join, move
// and loss of a role renews), and the record carries that network and serial (TZELSVCLineStamp).
// Wherever the record is taken (kept, run at once, run after it was kept), the network checks both
// against the client's rights there and then (LineHolds): a line read before the client's network
// changed (its own move, an operator's, a timed move or its return) or before it lost its role is
// dropped and counted, never run with the rights it was read with. The floor lines (codes 56 to
// 61) carry no rights: the floor of the network they run in checks them.
//
// Kept lines. A command of a client that is still Approved (read before the housekeeping makes it
// a member: sent with the connect line, or at once after the login answer) is kept, at most
// ZELMaxKeptLines a client, in arrival order; Settle hands it back once the housekeeping has made
// its sender a member, to run after that housekeeping, so the others have the sender's list entry
// first.
//
// Dropped lines. Counted per client and reason, and logged as one " LINES_DROPPED Count=" line per
// reason once the client is a member (Settle) or leaves the network (Forget, from the network's one
// exit routine): so nothing here outlives its context. A line of a client the network dropped is
// ignored without a count, as the client is gone for its network.
//
// Threads: the network's (the timer thread), without locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/dmq_types.hpp"
#include "service/dmq_zel_svc_queue.hpp"
#include "service/dmq_zel_types.hpp"

namespace zel {

class TZELSVCContext;

// The lines a client may send before it is a member and still have them act: one batch of the
// service tick; it is a member at the next housekeeping, at most 500 ms after its client ready.
inline constexpr int32_t ZELMaxKeptLines = 32;

// The rights a client's lines are read with: the network and the serial of its last join (or of
// the loss of its role), its privilege and role there, and the extensions granted there.
struct TZELLineRights {
    TZELSVCLineStamp Stamp;
    TZELClientPrivilege Privilege = TZELClientPrivilege::clpr_USER;
    bool NetOwner = false;    // the owner role (network or server owner)
    uint32_t Extensions = 0;  // the extension flags granted (SEF)
};

// Why a client line was dropped.
enum class TZELLineDrop : uint8_t {
    lnd_OverBound,      // kept lines beyond ZELMaxKeptLines
    lnd_LeftOnItsWay,   // kept, and the sender left before it was a member
    lnd_NotMember,      // sent while the sender waited for its verdict, its client ready or its quarantine
    lnd_RightsChanged,  // read in another network, or with rights the sender no longer has
};
inline constexpr int ZELLineDropKinds = 4;

// The commands a client sends in its lines (codes 62 to 80; 76 has no sender), which the network
// keeps and runs by the rule.
bool IsClientLineCode(TZELSVCNetQueueCommand Code) noexcept;

// Whether Rec, a line that Sender sent, was read in Net with the rights Sender has now.
bool LineHolds(const TZELSVCNetQueueRecord& Rec, const TZELSVCNetworkBase* Net, const TZELSVCContext& Sender);

class TZELNetKeptLines {
public:
    using TRecord = std::unique_ptr<TZELSVCNetQueueRecord>;
    using TRecords = std::vector<TRecord>;
    // One log line of a client: Text goes after its name, its description after Text.
    using TLog = std::function<void(TZELSVCContext&, UnicodeView)>;

    TZELNetKeptLines() = default;
    TZELNetKeptLines(const TZELNetKeptLines&) = delete;
    TZELNetKeptLines& operator=(const TZELNetKeptLines&) = delete;

    // A line of Sender, arriving in Net: while Sender is Approved it is kept (over the bound, or
    // when it does not hold, dropped and counted), true, Rec taken; otherwise false and Rec stays
    // (Admit decides when it runs).
    bool Take(TRecord& Rec, const TZELSVCNetworkBase* Net, TZELSVCContext& Sender);
    // Whether Sender's line Rec acts in Net now: Sender is a member there (leaving or not) and the
    // line holds. A line of a client on its way in, or one that does not hold, is counted; a line
    // of a client the network dropped is not.
    bool Admit(const TZELSVCNetQueueRecord& Rec, const TZELSVCNetworkBase* Net, TZELSVCContext& Sender);
    // After the housekeeping's admission: the kept lines of the senders that are members now, in
    // order (those of senders that are neither members nor Approved are dropped); the drops of
    // every sender no longer on its way in are logged and forgotten.
    TRecords Settle(const TLog& Log);
    // Sender leaves the network: its kept lines are dropped, its drops logged, nothing of it stays.
    void Forget(TZELSVCContext& Sender, const TLog& Log);
    // Everything dropped without a log line (the network's end).
    void Clear() noexcept;

    int32_t KeptCount() const noexcept { return static_cast<int32_t>(Kept_.size()); }

private:
    struct TSender {
        TZELSVCContext* Client = nullptr;
        int32_t Kept = 0;
        int32_t Dropped[ZELLineDropKinds] = {};
    };
    TSender& SenderOf(TZELSVCContext& Client);
    void Count(TZELSVCContext& Client, TZELLineDrop Why);
    static void LogDrops(const TSender& S, const TLog& Log);

    TRecords Kept_;                // in arrival order
    std::vector<TSender> Senders_;  // those with kept or dropped lines
};

}  // namespace zel
