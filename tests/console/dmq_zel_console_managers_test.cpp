// The real program with System Managers of the test (tests/support/fake_manager.hpp) on
// 127.0.0.1: verdicts while links are down or drop, the mode changes of the command port, and
// which managers hear a client's logout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/dmq_ansi_unicode_converter.hpp"
#include "foundation/dmq_hex.hpp"
#include "service/dmq_zel_utils.hpp"
#include "tests/support/fake_manager.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/zel_client.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::FakeManager;
using test::TReply;
using test::WaitUntil;

bool StartsWith(const std::string& S, const std::string& P) { return S.compare(0, P.size(), P) == 0; }

// The value of element Tag in Text, "" when absent.
std::string Element(const std::string& Text, const std::string& Tag) {
    const size_t a = Text.find("<" + Tag + ">");
    const size_t b = a == std::string::npos ? a : Text.find("</" + Tag + ">", a);
    return b == std::string::npos ? std::string() : Text.substr(a + Tag.size() + 2, b - a - Tag.size() - 2);
}

// How a manager of the test answers a client's "CC:" line, by the client's e-mail: a line to
// send ("WRONG", "BLOCK", an accepting line), "" to keep silent, "close" to drop the link.
using TPolicy = std::function<std::string(const std::string& EMail)>;

// A manager that takes the handshake, answers keep-alives and answers clients by Policy; every
// connection after the first is refused at its handshake (a dropped link stays down).
std::unique_ptr<FakeManager> Manager(TPolicy Policy) {
    return std::make_unique<FakeManager>([Policy](int Conn, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return Conn == 0 ? TReply{"<AL>0</AL>\r\nF\r\n"} : TReply{"", true};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        const std::string answer = Policy(Element(Line, "EA"));
        if (answer == "close") return {"", true};
        return {answer.empty() ? std::string() : answer + "\r\n"};
    });
}

// The answer of one e-mail's first word ("wrong1@..." gives "WRONG", "ok..." accepts).
std::string ByName(const std::string& EMail) {
    if (StartsWith(EMail, "wrong")) return "WRONG";
    if (StartsWith(EMail, "block")) return "BLOCK";
    if (StartsWith(EMail, "ok")) return "<SID>s-" + EMail + "</SID>";
    return "";
}

// The live manager's answers (ByName) in a ZEL and a LIGHT network, each the client's outcome.
const struct {
    const char* Mail;
    const char* Net;
    const char* Outcome;
} kLiveVerdicts[] = {
    {"wrong1@example.org", "Full", "WRONG/Z"}, {"block1@example.org", "Full", "BLOCK/Z"},
    {"ok1@example.org", "Full", "OK/Z"},       {"wrong2@example.org", "Light", "WRONG/L"},
    {"block2@example.org", "Light", "BLOCK/L"}, {"ok2@example.org", "Light", "OK/L"},
};

// A PC client's UTF-8 part: the type digit and Items as TLV items.
std::string Utf8Part(const std::vector<std::pair<char, std::string>>& Items) {
    std::string part = "2";
    for (const auto& [key, value] : Items) part += key + EncodeTlvLength(int32_t(value.size())) + value;
    return part;
}

// Line (a connect line of test::ConnectLine) with the UTF-8 part Part before its line end.
std::string WithUtf8Part(std::string Line, const std::string& Part) {
    Line.insert(Line.size() - 2, "<U8TF>" + Part + "</U8TF>");
    return Line;
}

// The e-mail item of the UTF-8 part of a "CC:" line; "" when there is none.
std::string Utf8PartMail(const std::string& Line) {
    const std::string part = Element(Line, "U8TF");
    AnsiView rest = part.empty() ? AnsiView() : AnsiView(part).substr(1);
    while (!rest.empty()) {
        const char key = rest[0];
        rest.remove_prefix(1);
        int32_t len = 0;
        if (!ReadTlvLengthBounded(rest, len)) return "";
        if (key == '0') return std::string(rest.substr(0, size_t(len)));
        rest.remove_prefix(size_t(len));
    }
    return "";
}

int Occurrences(const std::string& Text, const std::string& Part) {
    int n = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
    return n;
}

int CountPrefix(FakeManager& M, const std::string& Prefix) {
    int n = 0;
    for (const auto& g : M.Lines()) n += StartsWith(g.Line, Prefix);
    return n;
}

// One server: Ports are the manager sections' ports (0: the section is off), Networks the
// networks file, Server more lines of [Server].
class Managers : public ::testing::Test {
protected:
    // Section holds more lines of every enabled manager section, System more lines of [System].
    void Start(const std::vector<uint16_t>& Ports, const std::string& Networks, const std::string& Server = "",
               const std::string& Section = "", const std::string& System = "") {
        ASSERT_TRUE(sd_.Ok());
        sd_.Put("networks.cfg", Networks);
        std::string ini = test::ReadWholeFile(sd_.Config("server.ini", true, "", System, Server));
        const size_t at = ini.find("[Manager]");
        ASSERT_NE(at, std::string::npos);
        ini.erase(at);
        static const char* const kNames[] = {"Manager", "Manager1", "Manager2"};
        for (size_t i = 0; i < 3; ++i) {
            ini += std::string("[") + kNames[i] + "]\n";
            if (i >= Ports.size() || Ports[i] == 0) {
                ini += "ManagerEnabled=0\n";
                continue;
            }
            ini += "ManagerEnabled=1\nManagerAddress=127.0.0.1\nManagerPort=" + std::to_string(Ports[i]) +
                   "\nManagerAuthEMail=server@example.org\nManagerAuthPassword=pw\nManagerDelayAfterConnect=1\n"
                   "ManagerReconnectInterval=3600\nManagerLogDebug=1\nManagerConnectTimeout=2\n" + Section;
        }
        sd_.Put("server.ini", ini);
        cfg_ = sd_.Path("server.ini");
        pid_ = sd_.Spawn({"run", cfg_}, "server");
        ASSERT_TRUE(sd_.WaitForLog("Start listening: Client")) << sd_.Get("zel.log");
        ASSERT_TRUE(sd_.WaitForLog("Start listening: Command")) << sd_.Get("zel.log");
    }
    void TearDown() override {
        if (pid_ > 0) {
            EXPECT_TRUE(sd_.StopsOnSigterm(pid_));
        }
    }
    // Link Index reports itself operating (and so comes up in the networks before any later login).
    bool Operating(int Index) { return sd_.WaitForLog("Manager[" + std::to_string(Index) + "]: operating"); }
    test::TProgramRun Word(std::vector<std::string> Args) {
        Args.push_back(cfg_);
        return sd_.Run(Args, "word");
    }
    // A login answer's AL text and its manager mode letter, as "WRONG/L" or "OK/N"; "" when none
    // came within the bound.
    static std::string Outcome(test::TZelClient& C, const std::string& Line = "") {
        const std::string al = C.Login(Line, 8000);
        if (al.empty()) return "";
        const std::string em = Element(C.Answer, "EM");
        return em.empty() ? al : al + "/" + em;
    }
    std::string Login(const std::string& Mail, const std::string& Net) {
        test::TZelClient c;
        if (!c.Connect(sd_.ClientPort)) return "no connection";
        return Outcome(c, test::ConnectLine(Mail, "N0" + std::to_string(++calls_), Net));
    }

    test::TServerDir sd_;
    std::string cfg_;
    pid_t pid_ = -1;
    int calls_ = 0;
};

// A link that is down never overrules a live one: with the second section unreachable the live
// manager's refusal stands, its acceptance admits; a network whose two links are both down runs
// as STANDALONE, and a switch to LIGHT there still answers "S".
TEST_F(Managers, UnreachableLinkCountsForNothing) {
    auto live = Manager(ByName);
    Start({live->Port(), test::FreeLoopbackPort(), test::FreeLoopbackPort()},
          "Full|ManagerMode=ZEL;ManagersMask=3\nLight|ManagerMode=LIGHT;ManagersMask=3\n"
          "Dead|ManagerMode=NOTIFY;ManagersMask=6\n");
    ASSERT_TRUE(Operating(0));
    for (const auto& c : kLiveVerdicts) {
        SCOPED_TRACE(c.Mail);
        EXPECT_EQ(Login(c.Mail, c.Net), c.Outcome);
    }
    EXPECT_EQ(Login("wrong3@example.org", "Dead"), "OK/S");
    EXPECT_EQ(Word({"dnetmanmode", "Dead", "LIGHT"}).Code, 0);
    EXPECT_EQ(Login("wrong4@example.org", "Dead"), "OK/S");
    // Only the live link was asked, and only the clients of networks it serves.
    EXPECT_EQ(CountPrefix(*live, "CC:"), int(std::size(kLiveVerdicts)));
}

// Both links hold the clients' requests; the second drops them, and the first answers only
// after that: its refusals stand, its acceptances admit.
TEST_F(Managers, DroppedLinkCountsForNothing) {
    // Silent on every request but the last, it drops the link with that.
    auto held = std::make_shared<std::atomic<int>>(0);
    auto dropping = Manager(
        [held](const std::string&) { return ++*held == int(std::size(kLiveVerdicts)) ? "close" : ""; });
    auto live = Manager([&dropping](const std::string& Mail) {
        WaitUntil([&] { return dropping->EndedAt(0) != 0; }, 8s);
        return ByName(Mail);
    });
    Start({live->Port(), dropping->Port()}, "Full|ManagerMode=ZEL;ManagersMask=3\nLight|ManagerMode=LIGHT;ManagersMask=3\n");
    ASSERT_TRUE(Operating(0));
    ASSERT_TRUE(Operating(1));
    const auto& cases = kLiveVerdicts;
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine(c.Mail, "N0" + std::to_string(++calls_), c.Net)));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].Mail);
        EXPECT_EQ(Outcome(*clients[i]), cases[i].Outcome);
    }
}

// Three links: the one client that links 0 and 1 refuse and link 2 accepts is admitted, and its
// logout goes to link 2 alone. Then link 0 drops a client's request and links 1 and 2 refuse it:
// refused.
TEST_F(Managers, LogoutOnlyToTheAcceptingManagerAndThreeLinksOneDropping) {
    auto m0 = Manager([](const std::string& Mail) { return StartsWith(Mail, "both") ? "close" : "WRONG"; });
    auto later = [&m0](const std::string& Mail) {
        if (StartsWith(Mail, "both")) {
            WaitUntil([&] { return m0->EndedAt(0) != 0; }, 8s);
            return std::string("WRONG");
        }
        return std::string();
    };
    auto m1 = Manager([later](const std::string& Mail) { return StartsWith(Mail, "mixed") ? "BLOCK" : later(Mail); });
    auto m2 = Manager([later](const std::string& Mail) {
        return StartsWith(Mail, "mixed") ? "<SID>session</SID>" : later(Mail);
    });
    Start({m0->Port(), m1->Port(), m2->Port()}, "Full|ManagerMode=ZEL\n");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Operating(i));
    {
        test::TZelClient c;
        ASSERT_TRUE(c.Connect(sd_.ClientPort));
        EXPECT_EQ(Outcome(c, test::ConnectLine("mixed@example.org", "MIXED", "Full")), "OK/Z");
    }
    ASSERT_TRUE(WaitUntil([&] { return CountPrefix(*m2, "CD:") == 1; }));
    // Every link handles its lines in order: once links 0 and 1 have the next client's request,
    // a logout sent before it would be there.
    EXPECT_EQ(Login("both@example.org", "Full"), "WRONG/Z");
    EXPECT_EQ(CountPrefix(*m0, "CD:"), 0);
    EXPECT_EQ(CountPrefix(*m1, "CD:"), 0);
    EXPECT_EQ(CountPrefix(*m1, "CC:"), 2);
}

// The mode in force follows every command, back to the configured one: "dnetmanmode" on a network
// with a mode of its own, "dservmanmode" on one without (which the other ignores). A client that
// waits for its verdict gets its answer at once when its network turns STANDALONE.
TEST_F(Managers, ModeChangesCanBeUndoneAndStandaloneReleasesTheWaiting) {
    auto m = Manager([](const std::string& Mail) { return StartsWith(Mail, "hold") ? "" : "WRONG"; });
    Start({m->Port()}, "Main|ManagerMode=NOTIFY\nOther\n", "ManagerMode=NOTIFY\n");
    ASSERT_TRUE(Operating(0));
    int n = 0;
    const auto login = [&](const std::string& Net) { return Login("wrong" + std::to_string(++n) + "@example.org", Net); };
    EXPECT_EQ(login("Main"), "OK/N");
    EXPECT_EQ(Word({"dnetmanmode", "Main", "LIGHT"}).Code, 0);
    EXPECT_EQ(login("Main"), "WRONG/L");
    EXPECT_EQ(Word({"dnetmanmode", "Main", "NOTIFY"}).Code, 0);
    EXPECT_EQ(login("Main"), "OK/N");

    EXPECT_EQ(login("Other"), "OK/N");
    EXPECT_EQ(Word({"dservmanmode", "LIGHT"}).Code, 0);
    EXPECT_EQ(login("Other"), "WRONG/L");
    EXPECT_EQ(login("Main"), "OK/N");
    EXPECT_EQ(Word({"dservmanmode", "NOTIFY"}).Code, 0);
    EXPECT_EQ(login("Other"), "OK/N");

    test::TZelClient waiting;
    ASSERT_TRUE(waiting.Connect(sd_.ClientPort));
    ASSERT_TRUE(waiting.Send(test::ConnectLine("hold@example.org", "HOLD", "Main")));
    ASSERT_TRUE(WaitUntil([&] { return CountPrefix(*m, "CC:<EA>hold") == 1; }));
    EXPECT_EQ(Word({"dnetmanmode", "Main", "STANDALONE"}).Code, 0);
    EXPECT_EQ(Outcome(waiting), "OK/S");
}

// What a manager receives of a client with a UTF-8 part (ManagerUnicode is on by default): the
// "CC:" line carries the part as the client's texts make it. ManagerSuccessAuthScript gets the
// client's texts (the UTF-8 forms), its address, the answer line, the index and the manager.
TEST_F(Managers, ManagerReceivesTheUtf8PartAndTheScriptTheClientsTexts) {
    const std::string script = sd_.Path("success.sh"), args = sd_.Path("args.txt");
    sd_.Put("success.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + args + ".new && mv " + args +
                              ".new " + args + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto m = Manager(ByName);
    Start({m->Port()}, "Full|ManagerMode=ZEL\n", "", "ManagerSuccessAuthScript=" + script + "\n");
    ASSERT_TRUE(Operating(0));
    const std::string mail = "ok-u8@example.org";
    const std::string part = Utf8Part({{'0', mail}, {'1', "pw"}, {'2', "C\xC3\xA4LL"}, {'3', "B\xC3\xA4nd"},
                                       {'4', "D\xC3\xA9sc"}, {'5', "L\xC3\xA4nd"}, {'6', "T\xC3\xB6wn"}});
    const std::string line = WithUtf8Part(test::ConnectLine(mail, "CALL", "Full", "9"), part);
    test::TZelClient c;
    ASSERT_TRUE(c.Connect(sd_.ClientPort));
    ASSERT_EQ(Outcome(c, line), "OK/Z");

    std::string cc;
    for (const auto& g : m->Lines())
        if (StartsWith(g.Line, "CC:")) cc = g.Line;
    EXPECT_EQ(cc.substr(cc.find("<NTU>")), "<NTU>Full</NTU><IP>127.0.0.1</IP><U8TF>" + part + "</U8TF>");

    ASSERT_TRUE(WaitUntil([&] { return !sd_.Get("args.txt").empty(); }, 10s));
    const std::vector<std::string> want = {mail,
                                           "C\xC3\xA4LL",
                                           "B\xC3\xA4nd",
                                           "T\xC3\xB6wn",
                                           "L\xC3\xA4nd",
                                           "D\xC3\xA9sc",
                                           CalcSourceId(mail),
                                           "Full",
                                           "127.0.0.1",
                                           "<SID>s-" + mail + "</SID>",
                                           "0",
                                           "127.0.0.1",
                                           std::to_string(m->Port())};
    EXPECT_EQ(test::SplitLines(sd_.Get("args.txt")), want);
}

// A success script that writes megabytes to its standard output and error, once per accepted
// login: nothing of it reaches the server's own output or its log.
TEST_F(Managers, ScriptOutputStaysOutOfTheServersOutput) {
    const std::string script = sd_.Path("noisy.sh");
    sd_.Put("noisy.sh", "#!/bin/sh\nhead -c 4000000 /dev/zero | tr '\\0' o\nhead -c 4000000 /dev/zero | tr '\\0' e >&2\n"
                        ": > " + sd_.Path("done-$1") + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto m = Manager(ByName);
    Start({m->Port()}, "Full|ManagerMode=ZEL\n", "", "ManagerSuccessAuthScript=" + script + "\n");
    ASSERT_TRUE(Operating(0));
    for (const char* mail : {"ok-noisy1@example.org", "ok-noisy2@example.org"}) {
        EXPECT_EQ(Login(mail, "Full"), "OK/Z");
        // The script's first argument is the client's e-mail: it has written everything once
        // its mark is there.
        EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(sd_.Path(std::string("done-") + mail)); }, 20s));
    }
    for (const char* name : {"server.out", "server.err", "zel.log"}) {
        SCOPED_TRACE(name);
        EXPECT_LT(sd_.Get(name).size(), 65536u);
    }
}

// One answer is lost; then a login comes every half of the answer bound (ClientActivityTimeout)
// with verdicts that alternate. No client ever gets another client's verdict: each gets its own,
// or is let in as STANDALONE while the link is reset, and once the link is back the manager's
// verdicts reach their clients again. Answers are matched to requests in order, so the link holds
// a new request once the oldest has waited 3/10 of the bound without an answer: half the bound
// apart, the next login reaches the link well after that also when a busy machine delays the
// first (a third apart, 1 s against 0.9 s, it did not always).
TEST_F(Managers, LostAnswerMisroutesNoVerdict) {
    FakeManager m([](int Conn, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        const std::string mail = Element(Line, "EA");
        if (Conn == 0 && mail == "wrong0@example.org") return {};
        return {ByName(mail) + "\r\n"};
    });
    Start({m.Port()}, "Full|ManagerMode=ZEL\n", "ClientActivityTimeout=3\n", "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    const auto mail = [](int I) { return (I % 2 == 0 ? "wrong" : "ok") + std::to_string(I) + "@example.org"; };
    // What each may come out with: its own verdict, STANDALONE, or nothing (closed while waiting).
    const auto check = [&](int I, const std::string& Got) {
        SCOPED_TRACE(mail(I));
        const std::string own = I % 2 == 0 ? "WRONG/Z" : "OK/Z";
        EXPECT_TRUE(Got == own || Got == "OK/S" || Got.empty()) << Got;
    };
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    const auto login = [&](int I) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine(mail(I), "N" + std::to_string(I), "Full")));
    };
    for (int i = 0; i < 6; ++i) {
        login(i);
        std::this_thread::sleep_for(1500ms);
    }
    for (size_t i = 0; i < clients.size(); ++i) check(int(i), Outcome(*clients[i]));
    EXPECT_TRUE(sd_.LogHas(" ms: reconnecting; ")) << sd_.Get("zel.log");
    // The sign came before the reset.
    EXPECT_TRUE(sd_.LogHas("Manager[0]: request overdue: no answer for ")) << sd_.Get("zel.log");
    // Back up: every verdict reaches its own client.
    ASSERT_TRUE(WaitUntil([&] { return m.Connections() == 2; }, 10s));
    // Up at the start, and again now.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(sd_.Get("zel.log"), "managers active for the net(room) again") == 2; }))
        << sd_.Get("zel.log");
    for (int i = 6; i < 10; ++i) EXPECT_EQ(Login(mail(i), "Full"), i % 2 == 0 ? "WRONG/Z" : "OK/Z") << mail(i);
}

// A manager of the test that answers every login in order (a reply never overtakes the one
// before it), each DelayOf(client's number) ms after the line came, by ByName; Extra is sent
// once, right after the answer to the client numbered ExtraAfter.
std::unique_ptr<FakeManager> InOrderManager(std::function<int(int)> DelayOf, int ExtraAfter = -1,
                                            std::string Extra = "") {
    return std::make_unique<FakeManager>([=](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        const std::string mail = Element(Line, "EA");
        const size_t digits = mail.find_first_of("0123456789");
        const int n = digits == std::string::npos ? -1 : std::atoi(mail.c_str() + digits);
        return {ByName(mail) + "\r\n" + (n == ExtraAfter ? Extra : ""), false, std::max(DelayOf(n), 1), true};
    });
}

// Client I of the next tests: refused when even, accepted when odd, so that a verdict that
// reaches the client beside its own shows.
std::string TurnMail(int I) { return (I % 2 == 0 ? "wrong" : "ok") + std::to_string(I) + "@example.org"; }
std::string TurnVerdict(int I) { return I % 2 == 0 ? "WRONG/Z" : "OK/Z"; }

// A healthy manager whose answers are uneven: it answers every login in order, each in 50 ms but
// some after 65 % of the clients' wait (ClientActivityTimeout of a few seconds), with logins at 5
// to 20 a second.
// Holding new requests never costs one its verdict: every client gets its own, none is closed
// without one, and the link is never reset; a steady manager likewise.
struct TUneven {
    const char* Name;
    int Every;  // each Every-th login is slow (0: none)
    int Phase;  // the number of the first slow one
    int GapMs;  // between two logins
    int Logins;
    int WaitS = 3;  // ClientActivityTimeout
};
const TUneven kUneven[] = {
    {"Every20thAt10PerSecondFirstAtOnce", 20, 0, 100, 60},
    {"Every10thAt5PerSecondAfterQuickOnes", 10, 9, 200, 40},
    {"Every10thAt20PerSecondAfterQuickOnes", 10, 9, 50, 100},
    {"Every20thAt20PerSecondFirstAtOnce", 20, 0, 50, 100},
    {"Every20thAt10PerSecondLongerWait", 20, 19, 100, 80, 6},
    {"SteadyAt20PerSecond", 0, 0, 50, 100},
};

void PrintTo(const TUneven& U, std::ostream* Os) { *Os << U.Name; }

class UnevenManager : public Managers, public ::testing::WithParamInterface<TUneven> {};

TEST_P(UnevenManager, CostsNoLogin) {
    const TUneven c = GetParam();
    const int slow = c.WaitS * 650;
    auto m = InOrderManager([c, slow](int N) { return c.Every > 0 && N % c.Every == c.Phase ? slow : 50; });
    Start({m->Port()}, "Full|ManagerMode=ZEL\n",
          "ClientActivityTimeout=" + std::to_string(c.WaitS) +
              "\nMaxConnectionsPerAddress=1000\nMaxWaitConnections=1000\n",
          "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    for (int i = 0; i < c.Logins; ++i) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine(TurnMail(i), "U" + std::to_string(i), "Full")));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.GapMs));
    }
    int lost = 0;
    for (int i = 0; i < c.Logins; ++i) {
        const std::string got = Outcome(*clients[size_t(i)]);
        lost += got.empty();
        EXPECT_EQ(got, TurnVerdict(i)) << TurnMail(i);
    }
    EXPECT_EQ(lost, 0) << sd_.Get("zel.log");
    EXPECT_FALSE(sd_.LogHas("reconnecting")) << sd_.Get("zel.log");
    EXPECT_EQ(m->Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, UnevenManager, ::testing::ValuesIn(kUneven),
                         [](const ::testing::TestParamInfo<TUneven>& I) { return std::string(I.param.Name); });

// A manager at 300 ms, in order, sends one well-formed line too many ("<MID>stray</MID>") after
// its 6th answer, with 10 logins a second. The line answers the oldest pending request; from about
// two seconds after it every login gets its own verdict again, since an answer that comes with
// nothing pending is dropped, and logged. Without the extra line every login gets its own.
// The parameter: the extra line is sent.
class ManagerSurplusAnswer : public Managers, public ::testing::WithParamInterface<bool> {};

TEST_P(ManagerSurplusAnswer, RealignsWithinTwoSeconds) {
    const bool extra = GetParam();
    constexpr int kExtraAfter = 5, kLogins = 60, kGapMs = 100;
    auto m = InOrderManager([](int) { return 300; }, extra ? kExtraAfter : -1, "<MID>stray</MID>\r\n");
    Start({m->Port()}, "Full|ManagerMode=ZEL\n",
          "ClientActivityTimeout=3\nMaxConnectionsPerAddress=1000\nMaxWaitConnections=1000\n",
          "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    for (int i = 0; i < kLogins; ++i) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine(TurnMail(i), "E" + std::to_string(i), "Full")));
        std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
    }
    // The extra line goes out 300 ms after the 6th login; two seconds on, 25 logins later.
    const int realigned = kExtraAfter + 3 + 2000 / kGapMs;
    int misrouted = 0;
    for (int i = 0; i < kLogins; ++i) {
        const std::string got = Outcome(*clients[size_t(i)]);
        misrouted += got != TurnVerdict(i);
        if (!extra || i <= kExtraAfter || i >= realigned) {
            EXPECT_EQ(got, TurnVerdict(i)) << TurnMail(i);
        }
    }
    std::printf("misrouted verdicts: %d\n", misrouted);
    EXPECT_EQ(sd_.LogHas("Manager[0]: answer with no request pending, dropped: \""), extra) << sd_.Get("zel.log");
    EXPECT_FALSE(sd_.LogHas("reconnecting")) << sd_.Get("zel.log");
    EXPECT_EQ(m->Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(ExtraLine, ManagerSurplusAnswer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Sent" : "None"; });

// A manager that answers each login within 50 ms, pipelined: a burst of 200 logins is through in
// about the time of the burst, far from the 10 s that one login per round trip would take, and
// every client gets its own verdict.
TEST_F(Managers, BurstOfLoginsIsPipelined) {
    FakeManager m([](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        return {ByName(Element(Line, "EA")) + "\r\n", false, 50};
    });
    Start({m.Port()}, "Full|ManagerMode=ZEL\n",
          "MaxConnectionsPerAddress=1000\nMaxWaitConnections=1000\nClientActivityTimeout=30\n",
          "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    constexpr int kLogins = 200;
    const auto mail = [](int I) { return (I % 2 == 0 ? "wrong" : "ok") + std::to_string(I) + "@example.org"; };
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLogins; ++i) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine(mail(i), "B" + std::to_string(i), "Full")));
    }
    for (int i = 0; i < kLogins; ++i) EXPECT_EQ(Outcome(*clients[size_t(i)]), i % 2 == 0 ? "WRONG/Z" : "OK/Z") << i;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%d logins through a manager answering in 50 ms: %lld ms\n", kLogins, (long long)took.count());
    EXPECT_LT(took, 6s);
}

// A manager that answers every login in order after 300 ms sends one line too many once, after its
// tenth answer, while 40 logins come at 5 a second, refused and accepted in turn. No client ever
// gets another client's verdict: an empty line answers nothing, so each gets its own; a line that
// is no answer resets the link, and the clients of that moment get in as STANDALONE.
// The parameter: the extra line is a text (else an empty line).
class ManagerLineTooMany : public Managers, public ::testing::WithParamInterface<bool> {};

TEST_P(ManagerLineTooMany, MisroutesNoVerdict) {
    const bool resets = GetParam();
    const std::string extra = resets ? "hello manager\r\n" : "\r\n";
    auto answered = std::make_shared<std::atomic<int>>(0);
    FakeManager m([extra, answered](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        return {ByName(Element(Line, "EA")) + "\r\n" + (++*answered == 10 ? extra : ""), false, 300};
    });
    Start({m.Port()}, "Full|ManagerMode=ZEL\n", "MaxConnectionsPerAddress=1000\nMaxWaitConnections=1000\n",
          "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    constexpr int kLogins = 40;
    const auto mail = [](int I) { return (I % 2 == 0 ? "wrong" : "ok") + std::to_string(I) + "@example.org"; };
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    for (int i = 0; i < kLogins; ++i) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine(mail(i), "X" + std::to_string(i), "Full")));
        std::this_thread::sleep_for(200ms);
    }
    int standalone = 0;
    for (int i = 0; i < kLogins; ++i) {
        SCOPED_TRACE(mail(i));
        const std::string own = i % 2 == 0 ? "WRONG/Z" : "OK/Z";
        const std::string got = Outcome(*clients[size_t(i)]);
        standalone += got == "OK/S";
        if (resets)
            EXPECT_TRUE(got == own || got == "OK/S") << got;
        else
            EXPECT_EQ(got, own);
    }
    if (resets) {
        EXPECT_GT(standalone, 0);
        EXPECT_TRUE(sd_.LogHas("Manager[0]: unreadable answer: \"hello manager\": reconnecting; ")) << sd_.Get("zel.log");
        EXPECT_EQ(m.Connections(), 2);
    } else {
        EXPECT_FALSE(sd_.LogHas("reconnecting")) << sd_.Get("zel.log");
        EXPECT_EQ(m.Connections(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(ExtraLine, ManagerLineTooMany, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Text" : "EmptyLine"; });

// ClientActivityTimeout 3 and a manager that answers every login in order after 1.8 s, with a login
// every 100 ms: no request is held so long that its client gives up, and each gets its own verdict.
TEST_F(Managers, SlowManagerAnswersEveryLoginInTime) {
    FakeManager m([](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        return {ByName(Element(Line, "EA")) + "\r\n", false, 1800};
    });
    Start({m.Port()}, "Full|ManagerMode=ZEL\n",
          "ClientActivityTimeout=3\nMaxConnectionsPerAddress=1000\nMaxWaitConnections=1000\n",
          "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    constexpr int kLogins = 36;
    const auto mail = [](int I) { return (I % 2 == 0 ? "wrong" : "ok") + std::to_string(I) + "@example.org"; };
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    for (int i = 0; i < kLogins; ++i) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine(mail(i), "S" + std::to_string(i), "Full")));
        std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < kLogins; ++i)
        EXPECT_EQ(Outcome(*clients[size_t(i)]), i % 2 == 0 ? "WRONG/Z" : "OK/Z") << mail(i);
    EXPECT_FALSE(sd_.LogHas("reconnecting")) << sd_.Get("zel.log");
    EXPECT_EQ(m.Connections(), 1);
}

// Members leave one by one for longer than ManagerActivityTimeout (3 s, keep-alives every 1.5 s)
// while nobody logs in: their logouts expect no answer, the keep-alives go out between them and
// keep the link, and the next refused user is refused by the manager, not let in as STANDALONE.
// The parameter: the time between two leaving members, shorter and longer than the keep-alive
// period.
class LogoutStream : public Managers, public ::testing::WithParamInterface<int> {};

TEST_P(LogoutStream, KeepsTheLink) {
    const int gapMs = GetParam();
    auto m = Manager(ByName);
    Start({m->Port()}, "Full|ManagerMode=ZEL\n", "ClientActivityTimeout=30\n",
          "ManagerDelayAfterConnect=0\nManagerActivityTimeout=3\n");
    ASSERT_TRUE(Operating(0));
    // Leaving for half as long again as the activity time-out.
    const int members = 4500 / gapMs + 1;
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    for (int i = 0; i < members; ++i) {
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort));
        ASSERT_EQ(Outcome(*clients.back(), test::ConnectLine("ok" + std::to_string(i) + "@example.org",
                                                             "M" + std::to_string(i), "Full")),
                  "OK/Z");
    }
    const int pingsBefore = m->Count("P");
    for (auto& c : clients) {
        c->Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    EXPECT_TRUE(WaitUntil([&] { return CountPrefix(*m, "CD:") == members; }, 5s)) << sd_.Get("zel.log");
    EXPECT_GE(m->Count("P") - pingsBefore, 2);
    EXPECT_EQ(Login("wrong1@example.org", "Full"), "WRONG/Z");
    EXPECT_FALSE(sd_.LogHas("timed out")) << sd_.Get("zel.log");
    EXPECT_EQ(m->Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Gap, LogoutStream, ::testing::Values(1200, 3200),
                         [](const ::testing::TestParamInfo<int>& I) { return std::to_string(I.param) + "ms"; });

// Connect lines at once, every one accepted by a manager that answers each in 20 ms, with
// ClientActivityTimeout 3 (10 under the sanitizers): every client gets its verdict in time, with
// a success script and without. The link reads and answers every line first; each script is
// started off the link or skipped with a log line, never lost silently. ZEL_LOGIN_BURST sets the
// number of clients (3,000 by default, 1,000 under the sanitizers); they come from 127.5.x.y,
// eight to an address (the per-address limit).
class LoginBurst : public Managers, public ::testing::WithParamInterface<bool> {};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Every script start forks the server, which stops its threads for a moment: far longer under
// the sanitizers (ThreadSanitizer above all), so the burst there is smaller and the wait longer.
constexpr int kBurstLogins = 1000;
constexpr int kBurstWaitSeconds = 10;
#else
constexpr int kBurstLogins = 3000;
constexpr int kBurstWaitSeconds = 3;
#endif

TEST_P(LoginBurst, EveryClientAnswered) {
    const bool script = GetParam();
    const char* sized = std::getenv("ZEL_LOGIN_BURST");
    const int logins = sized != nullptr && std::atoi(sized) > 0 ? std::atoi(sized) : kBurstLogins;
    test::RaiseOpenFilesLimit();
    FakeManager m([](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        return {"<SID>s-" + Element(Line, "EA") + "</SID>\r\n", false, 20};
    });
    Start({m.Port()}, "Full|ManagerMode=ZEL\n",
          "ClientActivityTimeout=" + std::to_string(kBurstWaitSeconds) +
              "\nMaxWaitConnections=1000\nMaxTotalConnections=" + std::to_string(logins + 100) + "\n",
          std::string("ManagerDelayAfterConnect=0\n") + (script ? "ManagerSuccessAuthScript=/bin/true\n" : ""));
    ASSERT_TRUE(Operating(0));
    std::vector<std::unique_ptr<test::TZelClient>> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < logins; ++i) {
        const std::string source = "127.5." + std::to_string(1 + i / 8 / 250) + "." + std::to_string(1 + i / 8 % 250);
        clients.push_back(std::make_unique<test::TZelClient>());
        ASSERT_TRUE(clients.back()->Connect(sd_.ClientPort, source.c_str())) << i;
        ASSERT_TRUE(clients.back()->Send(test::ConnectLine("ok" + std::to_string(i) + "@example.org",
                                                           "B" + std::to_string(i), "Full")));
    }
    // Every answer is due within the clients' wait after the last line; the bound is generous.
    const auto end = std::chrono::steady_clock::now() + 30s;
    int answered = 0;
    std::string firstMiss;
    for (int i = 0; i < logins; ++i) {
        const int left = int(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
        test::TZelClient& c = *clients[size_t(i)];
        const std::string al = c.Login("", left);
        const std::string got = al.empty() ? "none" : al + "/" + Element(c.Answer, "EM");
        if (got == "OK/Z")
            ++answered;
        else if (firstMiss.empty())
            firstMiss = std::to_string(i) + ": " + got;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%d connect lines at once, %s script: %d answered by the manager in %lld ms\n", logins,
                script ? "with a" : "without", answered, (long long)took.count());
    EXPECT_EQ(answered, logins) << firstMiss;
    EXPECT_FALSE(sd_.LogHas("reconnecting")) << "the link was reset";
    EXPECT_EQ(m.Connections(), 1);
    if (script) {
        // Each script started or skipped, each with its line.
        int started = 0, skipped = 0;
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::string log = sd_.Get("zel.log");
                started = Occurrences(log, "EXEC: /bin/true ");
                skipped = Occurrences(log, "EXEC skipped (queue full): /bin/true ");
                return started + skipped >= logins;
            },
            // Each start forks the server: slow under the sanitizers, and the runner starts one
            // at a time.
            240s));
        std::printf("scripts started: %d, skipped: %d\n", started, skipped);
        EXPECT_EQ(started + skipped, logins);
        EXPECT_GT(started, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Script, LoginBurst, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "With" : "Without"; });

// The only manager is unreachable: the network admits everyone as STANDALONE, and the log says so
// from the start, naming the network.
TEST_F(Managers, UnreachableManagerAtStartIsLogged) {
    Start({test::FreeLoopbackPort()}, "Full|ManagerMode=ZEL\nFree\n");
    EXPECT_TRUE(sd_.WaitForLog("\"Full\": WARNING: no active managers for the net(room); switching "
                               "net(room) manager mode to STANDALONE",
                               5s))
        << sd_.Get("zel.log");
    EXPECT_EQ(Login("wrong1@example.org", "Full"), "OK/S");
    EXPECT_FALSE(sd_.LogHas("\"Free\": WARNING"));
}

// A timed move into a manager network whose verdict takes longer than the move: the client goes
// home once the verdict has admitted it, not never.
TEST_F(Managers, TimedMoveEndsAfterTheHeldVerdict) {
    FakeManager m([](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        return {"<SID>held</SID>\r\n", false, 4000};
    });
    Start({m.Port()}, "Home\nAway|ManagerMode=ZEL\n", "", "ManagerDelayAfterConnect=0\n", "LogClientLevel=5\n");
    ASSERT_TRUE(Operating(0));
    test::TZelClient c;
    ASSERT_TRUE(c.Connect(sd_.ClientPort));
    ASSERT_EQ(Outcome(c, test::ConnectLine("mover@example.org", "MOVER", "Home")), "OK/S");
    ASSERT_TRUE(sd_.WaitForLog(" LOGIN"));
    ASSERT_EQ(Word({"movetemp", CalcSourceId("mover@example.org"), "2s", "Home", "Away"}).Code, 0);
    ASSERT_TRUE(WaitUntil([&] { return CountPrefix(m, "CC:<EA>mover@") == 1; }));
    EXPECT_TRUE(sd_.WaitForLog("MOVE_AUTO_BACK NetTo=`Home`", 15s)) << sd_.Get("zel.log");
    const std::string log = sd_.Get("zel.log");
    EXPECT_LT(log.find("MOVED NetFrom=`Home`"), log.find("MOVE_AUTO_BACK")) << log;
}

// A manager that knows its clients by the UTF-8 part's e-mail (ManagerUnicode is on by default)
// judges the address the role is taken from: a line whose UTF-8 part names another e-mail than EA
// is refused as a bad UTF-8 part (closed without an answer, the manager never asked), never
// answered OWNER or NETOWNER. One address in both forms is answered as before, also beyond ASCII:
// in a UTF-8 network and in a KOI8-R one, whose clients write EA in KOI8-R. A character that the
// network's set lacks is not the "?" it would convert to, nor is a Latin-1 EA its UTF-8 form.
TEST_F(Managers, RoleAndManagerJudgeOneAddress) {
    const std::string jorg = "j\xC3\xB6rg@example.org";
    const std::string ivan = "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80."
                             "\xD1\x80\xD1\x84";
    TAnsiUnicodeConverter koi8;
    koi8.SetCharset(u"KOI8-R");
    const std::string ivanKoi8 = koi8.FromUnicode(DecodeUtf8U(ivan));
    ASSERT_EQ(ivanKoi8.size(), 14u);
    ASSERT_EQ(ivanKoi8.find('?'), std::string::npos);
    const std::set<std::string> known = {"mallory@example.org", "netowner@example.org", jorg, ivan};
    FakeManager m([known](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        return {known.count(Utf8PartMail(Line)) != 0 ? "<SID>s</SID>\r\n" : "WRONG\r\n"};
    });
    Start({m.Port()},
          "Full|ManagerMode=ZEL;OwnerEMail=netowner@example.org\n"
          "Light|ManagerMode=LIGHT;OwnerEMail=netowner@example.org\n"
          "Cyr|ManagerMode=ZEL;CharsetName=KOI8-R;OwnerEMail=j?rg@example.org\n",
          "", "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    const struct {
        const char* Case;
        std::string EMail, Utf8EMail, Net, Outcome;
    } cases[] = {
        {"server owner's EA, another UTF-8 e-mail", "owner@example.org", "mallory@example.org", "Full", ""},
        {"network owner's EA, another UTF-8 e-mail", "netowner@example.org", "mallory@example.org", "Full", ""},
        {"server owner's EA in LIGHT", "owner@example.org", "mallory@example.org", "Light", ""},
        {"network owner's EA in LIGHT", "netowner@example.org", "mallory@example.org", "Light", ""},
        {"the UTF-8 e-mail's unconvertible character as \"?\"", "j?rg@example.org", jorg, "Cyr", ""},
        {"Latin-1 EA in a UTF-8 network", "j\xF6rg@example.org", jorg, "Full", ""},
        {"the one address", "mallory@example.org", "mallory@example.org", "Full", "OK/Z"},
        {"the server owner's address in both", "owner@example.org", "owner@example.org", "Full", "WRONG/Z"},
        {"the network owner's address in both", "netowner@example.org", "netowner@example.org", "Full",
         "NETOWNER/Z"},
        {"a UTF-8 address in a UTF-8 network", jorg, jorg, "Full", "OK/Z"},
        {"a KOI8-R network's client", ivanKoi8, ivan, "Cyr", "OK/Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        const std::string call = "U" + std::to_string(++calls_);
        const std::string part = Utf8Part({{'0', c.Utf8EMail}, {'1', "pw"}, {'2', call}, {'3', "PC Only"}, {'6', "Town"}});
        const int asked = CountPrefix(m, "CC:");
        test::TZelClient client;
        ASSERT_TRUE(client.Connect(sd_.ClientPort));
        EXPECT_EQ(Outcome(client, WithUtf8Part(test::ConnectLine(c.EMail, call, c.Net, "9"), part)), c.Outcome);
        EXPECT_EQ(CountPrefix(m, "CC:") - asked, c.Outcome.empty() ? 0 : 1);
    }
}

// Access and talk rules switched while a login awaits its verdict (the manager holds it until the
// switch has run) are the rules it is admitted under: without a right after "ENA:1" or a rights
// reread it is answered BLOCK (a client moved in is closed, as a refused move is), without a
// marked right after "TXR:1" it is a listener (its own entry in the member list says status 5).
// With a right, and with the switch before the login, as before.
TEST_F(Managers, AccessRulesSwitchedWhileTheVerdictPendsHoldAtAdmission) {
    auto open = std::make_shared<std::atomic<bool>>(true);
    FakeManager m([open](int, const std::string& Line) -> TReply {
        if (StartsWith(Line, "SC:")) return {"<AL>0</AL>\r\nF\r\n"};
        if (Line == "P") return {"F\r\n"};
        if (!StartsWith(Line, "CC:")) return {};
        WaitUntil([&] { return open->load(); }, 10s);
        return {"<SID>s</SID>\r\n"};
    });
    Start({m.Port()}, "Full|ManagerMode=ZEL;OwnerEMail=netowner@example.org\nHome\n", "ClientActivityTimeout=30\n",
          "ManagerDelayAfterConnect=0\n");
    ASSERT_TRUE(Operating(0));
    test::TZelClient owner;
    ASSERT_TRUE(owner.Connect(sd_.ClientPort));
    ASSERT_EQ(Outcome(owner, test::ConnectLine("netowner@example.org", "OWNER", "Full")), "NETOWNER/Z");
    // The owner's lines run in order: once the modes file says Modes, every line before the switch
    // has run. Both switches off, the network has no line.
    const auto modes = [&](const std::string& Modes) {
        return WaitUntil([&] {
            const std::string f = sd_.Get("modes.dat");
            return Modes == "0|0" ? f.find("Full|") == std::string::npos : f.find("Full|" + Modes) != std::string::npos;
        });
    };
    const std::string noRights = sd_.Path("no-rights.dat");
    sd_.Put("no-rights.dat", "");
    const struct {
        const char* Case;
        bool Moved;           // logs in to Home and is moved to Full
        const char* Before;   // the owner's lines before the login ("%" the user's e-mail)
        const char* Pending;  // the owner's line while the verdict pends; "reread": the rights file without the user
        const char* Modes;    // the switches once they have run
        const char* Outcome;  // the login answer; for a move "closed" or "member"
        char Status;          // of the admitted user's entry
    } cases[] = {
        {"ENA:1 while pending, no right", false, "", "ENA:1", "1|0", "BLOCK/Z", 0},
        {"ENA:1 while pending, a right", false, "AT:<EA>%</EA>", "ENA:1", "1|0", "OK/Z", '0'},
        {"ENA:1 before, no right", false, "ENA:1", "", "1|0", "BLOCK/Z", 0},
        {"ENA:1 before, a right", false, "AT:<EA>%</EA>\r\nENA:1", "", "1|0", "OK/Z", '0'},
        {"TXR:1 while pending, no right", false, "", "TXR:1", "0|1", "OK/Z", '5'},
        {"TXR:1 while pending, a marked right", false, "AT:<EA>%</EA>\r\nETX:<EA>%</EA>", "TXR:1", "0|1", "OK/Z", '0'},
        {"TXR:1 before, no right", false, "TXR:1", "", "0|1", "OK/Z", '5'},
        {"moved in, ENA:1 while pending, no right", true, "", "ENA:1", "1|0", "closed", 0},
        {"moved in, ENA:1 while pending, a right", true, "AT:<EA>%</EA>", "ENA:1", "1|0", "member", 0},
        {"rights reread while pending, the right gone", false, "AT:<EA>%</EA>\r\nENA:1", "reread", "1|0", "BLOCK/Z", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        const std::string mail = "late" + std::to_string(++n) + "@example.org", call = "LATE" + std::to_string(n);
        // The command port lists a network's members by their callsigns first.
        const auto listed = [&](const std::string& Net) {
            return WaitUntil([&] { return Word({"listnet", Net}).Out.find(" " + call + ";") != std::string::npos; });
        };
        const auto lines = [&](std::string L) {
            for (size_t at; (at = L.find('%')) != std::string::npos;) L.replace(at, 1, mail);
            return L.empty() ? L : L + "\r\n";
        };
        ASSERT_TRUE(owner.Send(lines(c.Before) + "P\r\n"));
        if (*c.Pending == '\0') {
            ASSERT_TRUE(modes(c.Modes));
        }
        if (std::string(c.Before).find("AT:") != std::string::npos) {
            ASSERT_TRUE(WaitUntil([&] { return sd_.Get("rights.dat").find(StrToHexA(mail)) != std::string::npos; }));
        }
        open->store(*c.Pending == '\0');
        test::TZelClient user;
        ASSERT_TRUE(user.Connect(sd_.ClientPort));
        // A full member list: the user sees its own entry.
        if (c.Moved) {
            ASSERT_EQ(Outcome(user, test::ConnectLine(mail, call, "Home", "")), "OK/S");
            ASSERT_TRUE(listed("Home"));
            ASSERT_EQ(Word({"move", CalcSourceId(mail), "Home", "Full"}).Code, 0);
        } else {
            ASSERT_TRUE(user.Send(test::ConnectLine(mail, call, "Full", "")));
        }
        if (std::string(c.Pending) == "reread") {
            ASSERT_TRUE(WaitUntil([&] { return CountPrefix(m, "CC:<EA>" + mail) == 1; }));
            // The owner is sent the rights list at each change: first with the user's right, then
            // emptied once the reread is in.
            ASSERT_TRUE(owner.PumpUntil(
                [&] { return owner.LastPacket[ZELPacketRights].find("<ID>" + mail + "</ID>") != std::string::npos; },
                10000));
            ASSERT_EQ(Word({"frereadrights", noRights}).Code, 0);
            ASSERT_TRUE(owner.PumpUntil([&] { return owner.LastPacket[ZELPacketRights] == "\x07" "0\r\n"; }, 10000));
        } else if (*c.Pending != '\0') {
            ASSERT_TRUE(WaitUntil([&] { return CountPrefix(m, "CC:<EA>" + mail) == 1; }));
            ASSERT_TRUE(owner.Send(lines(c.Pending)));
            ASSERT_TRUE(modes(c.Modes));
        }
        open->store(true);
        if (std::string(c.Outcome) == "closed") {
            EXPECT_TRUE(user.PumpUntil([&] { return user.Ended; }, 10000));
        } else if (std::string(c.Outcome) == "member") {
            EXPECT_TRUE(listed("Full"));
            EXPECT_TRUE(user.Pump(0));
        } else {
            EXPECT_EQ(Outcome(user), c.Outcome);
        }
        if (c.Status != 0) {
            const auto entry = [&](char Status) {
                return std::string("<S>") + Status + "</S><M>0</M><NN>Land</NN><CT>Town</CT><BC>PC Only</BC><CL>2</CL><ON>" +
                       call + "</ON>";
            };
            EXPECT_TRUE(user.PumpUntil([&] { return user.Heard(entry('0')) || user.Heard(entry('5')); }, 10000));
            EXPECT_TRUE(user.Heard(entry(c.Status)));
        }
        ASSERT_TRUE(owner.Send("ENA:0\r\nTXR:0\r\n"));
        ASSERT_TRUE(modes("0|0"));
    }
}

}  // namespace
}  // namespace zel
