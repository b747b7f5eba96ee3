#include "clients/dmq_zel_svc_kept_lines.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/dmq_zel_svc_context.hpp"
#include "tests/support/socketless_client.hpp"
#include "tests/support/stand_in_network.hpp"

namespace zel {
namespace {

using NS = TZELNetClientState;
using Drop = TZELLineDrop;

class KeptLines : public ::testing::Test {
protected:
    std::unique_ptr<test::SocketlessClient> Client(NS State) {
        auto c = std::make_unique<test::SocketlessClient>(nullptr, -1, "", 0, 0);
        c->SetLineRights(&Home);
        c->NetState = State;
        return c;
    }
    // A text line of C read now (with its rights in force), carrying Tag.
    static TZELNetKeptLines::TRecord Line(test::SocketlessClient& C, const std::string& Tag) {
        auto r = std::make_unique<TZELSVCNetQueueRecord>();
        r->Command = TZELSVCNetQueueCommand::fsnq_ClientMessage;
        r->Owner = &C;
        r->Text1 = Tag;
        StampRecord(*r, C.LineRights().Stamp);
        return r;
    }
    TZELNetKeptLines::TLog Log() {
        return [this](TZELSVCContext& C, UnicodeView T) { Logged.emplace_back(&C, UnicodeToUtf8A(T)); };
    }
    std::vector<std::string> LogOf(const TZELSVCContext* C) const {
        std::vector<std::string> out;
        for (const auto& [c, t] : Logged)
            if (c == C) out.push_back(t);
        return out;
    }

    test::StandInNetwork Home, Away;
    TZELNetKeptLines Kept;
    std::vector<std::pair<const TZELSVCContext*, std::string>> Logged;
};

// A line acts only where it was read, with the rights in force there: a member's line of this
// network acts; read in another network, before a join that renewed the rights (a move away and
// back) or before the role was taken, it is counted as such; a line of a client on its way in is
// counted as sent before it was a member; one of a client the network dropped is not counted.
TEST_F(KeptLines, LineActsOnlyWhereReadWithTheRightsInForce) {
    enum class Change { None, ReadAway, JoinedAgain, RoleTaken };
    const struct {
        const char* What;
        NS State;
        Change Since;
        bool Acts;
        const char* Logged;  // "" when nothing is counted
    } rows[] = {
        {"member", NS::ncs_Member, Change::None, true, ""},
        {"member, read in another network", NS::ncs_Member, Change::ReadAway, false,
         " LINES_DROPPED Count=1 (read before its network or its role changed)"},
        {"member, moved away and back", NS::ncs_Member, Change::JoinedAgain, false,
         " LINES_DROPPED Count=1 (read before its network or its role changed)"},
        {"member, its role taken", NS::ncs_Member, Change::RoleTaken, false,
         " LINES_DROPPED Count=1 (read before its network or its role changed)"},
        {"in quarantine", NS::ncs_Quarantine, Change::None, false, " LINES_DROPPED Count=1 (sent before it was a member)"},
        {"awaiting its verdict", NS::ncs_AwaitingAuth, Change::None, false,
         " LINES_DROPPED Count=1 (sent before it was a member)"},
        {"newbie, read in another network", NS::ncs_Newbie, Change::ReadAway, false,
         " LINES_DROPPED Count=1 (read before its network or its role changed)"},
        {"dropped by the network", NS::ncs_Aborted, Change::None, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        Logged.clear();
        auto c = Client(r.State);
        if (r.Since == Change::ReadAway) c->SetLineRights(&Away);
        auto line = Line(*c, "x");
        switch (r.Since) {
            case Change::ReadAway: c->SetLineRights(&Home); break;
            case Change::JoinedAgain:
                c->SetLineRights(&Away);
                c->SetLineRights(&Home);
                break;
            case Change::RoleTaken: c->RevokeLineRights(); break;
            case Change::None: break;
        }
        EXPECT_EQ(Kept.Admit(*line, &Home, *c), r.Acts);
        Kept.Forget(*c, Log());
        const std::vector<std::string> logged = LogOf(c.get());
        EXPECT_EQ(logged, std::string(r.Logged).empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{r.Logged});
    }
}

// The role taken leaves a user's rights in the same network; a join gives the rights of the
// network joined, whatever the lines read before carry.
TEST_F(KeptLines, RightsFollowTheJoinAndTheLossOfTheRole) {
    auto c = Client(NS::ncs_Member);
    c->Privilege = TZELClientPrivilege::clpr_ADMIN;
    c->AcceptedFlags = ZELExtTempMuteBlock | ZELExtUtf8;
    c->SetLineRights(&Home);
    TZELLineRights r = c->LineRights();
    EXPECT_EQ(r.Stamp.Net, &Home);
    EXPECT_EQ(r.Privilege, TZELClientPrivilege::clpr_ADMIN);
    EXPECT_EQ(r.Extensions, ZELExtTempMuteBlock | ZELExtUtf8);
    const uint32_t serial = r.Stamp.Serial;
    c->RevokeLineRights();
    r = c->LineRights();
    EXPECT_EQ(r.Stamp.Net, &Home);
    EXPECT_NE(r.Stamp.Serial, serial);
    EXPECT_EQ(r.Privilege, TZELClientPrivilege::clpr_USER);
    EXPECT_FALSE(r.NetOwner);
    EXPECT_EQ(r.Extensions, ZELExtUtf8);
    TZELClientLine l;
    EXPECT_FALSE(c->ParseCommandLine("MC:<IP>" + CalcSourceId("t@example.org") + "</IP>", l));
    EXPECT_EQ(c->LastErrorText, u"Client has no privilege for MC command");
}

// Lines of an Approved client are kept, at most the bound, and handed back in order once it is a
// member; those of a client that left on its way in, or that were read elsewhere, are dropped and
// logged once; a client still Approved keeps its lines and nothing is logged for it yet.
TEST_F(KeptLines, KeptUntilMemberInOrderWithinTheBound) {
    auto early = Client(NS::ncs_Approved), gone = Client(NS::ncs_Approved), moved = Client(NS::ncs_Approved),
         waiting = Client(NS::ncs_Approved);
    for (int i = 0; i < ZELMaxKeptLines + 8; ++i) {
        auto l = Line(*early, std::to_string(i));
        EXPECT_TRUE(Kept.Take(l, &Home, *early));
        EXPECT_EQ(l, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
        auto l = Line(*gone, "g");
        ASSERT_TRUE(Kept.Take(l, &Home, *gone));
    }
    moved->SetLineRights(&Away);
    auto read = Line(*moved, "m");
    moved->SetLineRights(&Home);
    EXPECT_TRUE(Kept.Take(read, &Home, *moved));
    auto w = Line(*waiting, "w");
    ASSERT_TRUE(Kept.Take(w, &Home, *waiting));
    // Not Approved: the caller runs it.
    auto member = Client(NS::ncs_Member);
    auto l = Line(*member, "now");
    EXPECT_FALSE(Kept.Take(l, &Home, *member));
    EXPECT_NE(l, nullptr);

    early->NetState = NS::ncs_Member;
    gone->NetState = NS::ncs_DisposeHold;
    moved->NetState = NS::ncs_Member;
    TZELNetKeptLines::TRecords run = Kept.Settle(Log());
    ASSERT_EQ(run.size(), size_t(ZELMaxKeptLines));
    for (int i = 0; i < ZELMaxKeptLines; ++i) EXPECT_EQ(run[size_t(i)]->Text1, std::to_string(i));
    EXPECT_EQ(LogOf(early.get()),
              std::vector<std::string>{" LINES_DROPPED Count=8 (over the limit before the login completed)"});
    EXPECT_EQ(LogOf(gone.get()), std::vector<std::string>{" LINES_DROPPED Count=2 (left before the login completed)"});
    EXPECT_EQ(LogOf(moved.get()),
              std::vector<std::string>{" LINES_DROPPED Count=1 (read before its network or its role changed)"});
    EXPECT_TRUE(LogOf(waiting.get()).empty());
    EXPECT_EQ(Kept.KeptCount(), 1);
    // A second settle logs nothing again.
    const size_t before = Logged.size();
    EXPECT_TRUE(Kept.Settle(Log()).empty());
    EXPECT_EQ(Logged.size(), before);
    // The waiting client leaves: its line goes with it, logged before its context may be freed.
    Kept.Forget(*waiting, Log());
    EXPECT_EQ(Kept.KeptCount(), 0);
    EXPECT_EQ(LogOf(waiting.get()), std::vector<std::string>{" LINES_DROPPED Count=1 (left before the login completed)"});
}

}  // namespace
}  // namespace zel
