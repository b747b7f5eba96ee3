// What members and operators get from the real program: a block, mute or administrator given
// while a client is on its way in (in quarantine, or an old client holding back its KP line)
// reaches it; the last lines of a client that leaves act, and so do those it sent before it was
// a member; a network's own charset makes its 8-bit members' texts for the UTF-8 members;
// over-long 8-bit texts reach the others as a start of what was sent; a client's own texts reach
// the log escaped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clients/dmq_zel_svc_packets.hpp"
#include "foundation/dmq_ansi_unicode_converter.hpp"
#include "service/dmq_zel_cmd_proto.hpp"
#include "service/dmq_zel_utils.hpp"
#include "tests/support/client_packets.hpp"
#include "tests/support/large_lists.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/zel_client.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::TMember;
using test::TPkt;
using test::WaitUntil;

// A connect line of a client of version Version, with extension flags and a UTF-8 part of the
// same (ASCII) values when Cef asks for UTF-8.
struct TLogin {
    TLogin(std::string M, std::string C, std::string N, std::string Ci = "Town", std::string D = "",
           int V = 2014004, int E = 0)
        : Mail(std::move(M)), Call(std::move(C)), Net(std::move(N)), City(std::move(Ci)), Descr(std::move(D)),
          Version(V), Cef(E) {}
    std::string Mail, Call, Net, City, Descr;
    int Version, Cef;
    std::string U8City = "Town";  // the UTF-8 part's city
    std::string Line() const {
        std::string l = "CT:<VX>" + std::to_string(Version) + "</VX><EA>" + Mail + "</EA><PW>pw</PW><ON>" + Call +
                        "</ON><BC>PC Only</BC><CT>" + City + "</CT><NN>Land</NN><NT>" + Net + "</NT>";
        if (!Descr.empty()) l += "<DS>" + Descr + "</DS>";
        if (Cef != 0) l += "<CEF>" + std::to_string(Cef) + "</CEF>";
        if (Cef & 8) {
            std::string u8 = "2";
            for (const auto& [k, v] : std::vector<std::pair<char, std::string>>{
                     {'0', Mail}, {'1', "pw"}, {'2', Call}, {'3', "PC Only"}, {'6', U8City}})
                u8 += k + EncodeTlvLength(static_cast<int32_t>(v.size())) + v;
            l += "<U8TF>" + u8 + "</U8TF>";
        }
        return l + "\r\n";
    }
};

// Extension flags: UTF-8 with the difference list; UTF-8 with the count and the speaker texts;
// no member list; UTF-8 and no member list; short frames and no member list.
constexpr int kCefUtf8Diff = 0xB, kCefUtf8Speaker = 0x8A, kCefNoList = 1, kCefUtf8NoList = 9, kCefShort = 0x11;

class Members : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sd_.Ok()); }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            EXPECT_EQ(sd_.Wait(pid_, 20s), 0);
        }
    }
    // Runs the server on Networks and a configuration of ServerCharset with System and Server
    // lines, until both ports listen. Its clients send no keep-alives: the activity time-out
    // outlasts a test.
    void Start(const std::string& Networks, const std::string& ServerCharset = "UTF-8",
               const std::string& System = "", const std::string& Server = "") {
        sd_.Put("networks.cfg", Networks);
        cfg_ = sd_.Config("server.ini", true, "", System, "ClientActivityTimeout=300\n" + Server);
        std::string ini = test::ReadWholeFile(cfg_);
        const std::string key = "ServerCharsetName=UTF-8";
        ini.replace(ini.find(key), key.size(), "ServerCharsetName=" + ServerCharset);
        test::WriteWholeFile(cfg_, ini);
        std::filesystem::remove(sd_.Log());
        pid_ = sd_.Spawn({"run", cfg_}, "members");
        for (const char* port : {"Start listening: Command", "Start listening: Client"})
            ASSERT_TRUE(sd_.WaitForLog(port)) << sd_.Get("zel.log");
    }
    std::string Ask(const std::string& Line) { return test::CommandRequest(sd_.CommandPort, Line); }
    // The "list" word's output: the listed members of every network.
    std::string Listed() { return sd_.Run({"list", cfg_}, "list").Out; }
    // The network whose listed members hold Call ("" when none does).
    std::string NetOf(const std::string& Call) {
        std::string net;
        for (const std::string& l : test::SplitLines(Listed())) {
            if (!l.empty() && l[0] != ' ' && l.back() == ':') net = l.substr(0, l.size() - 1);
            else if (l.find(Call) != std::string::npos) return net;
        }
        return "";
    }
    // Joins M (its packets start after the login answer); the answer's access level.
    // Lines After go in the same write as the connect line.
    std::string Join(TMember& M, const TLogin& L, const std::string& After = "") {
        return JoinLine(M, L.Mail, L.Line() + After);
    }
    // The same with the bytes of the connect line (and any lines after it) as given.
    std::string JoinLine(TMember& M, const std::string& Mail, const std::string& Bytes) {
        M.Mail = Mail;
        if (!M.C.Connect(sd_.ClientPort) || !M.C.Send(Bytes) || !M.C.WaitLoginAnswer()) return "";
        const std::string& r = M.C.Received;
        const size_t a = r.find("\r\n");
        M.Parsed = r.find("\r\n", a + 2) + 2;
        const size_t al = r.find("<AL>"), ale = r.find("</AL>");
        return al < ale && ale < M.Parsed ? r.substr(al + 4, ale - al - 4) : "";
    }
    // The command port's list answer for Net, its lines without their CR LF: a line end inside a
    // text would show as a control byte in a line, or as a line too many.
    std::vector<std::string> PortList(const std::string& Net) {
        // Whole once the lines that the count line announces have come.
        const std::string in = test::CommandExchange(sd_.CommandPort, MakeCmdListNetwork(Net), [](const std::string& In) {
            const size_t first = In.find("\r\n");
            if (first == std::string::npos) return false;
            size_t lines = 0;
            for (size_t p = first; p != std::string::npos; p = In.find("\r\n", p + 2)) ++lines;
            return In[0] != '+' || lines >= size_t(std::atoi(In.c_str() + 1)) + 1;
        }, 5000);
        std::vector<std::string> lines;
        for (size_t at = 0, e; (e = in.find("\r\n", at)) != std::string::npos; at = e + 2)
            lines.push_back(in.substr(at, e - at));
        return lines;
    }
    // Whether the command port lists a client of Net with Id.
    bool ListsId(const std::string& Net, const std::string& Id) {
        const std::vector<std::string> lines = PortList(Net);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(Id) != std::string::npos; });
    }
    // The first line of data file Name that names Id.
    std::string EntryOf(const std::string& Name, const std::string& Id) {
        std::string line;
        WaitUntil([&] {
            if (Ask(std::string(ZELCmdLineFlushData)) != "+OK\r\n") return false;
            for (const std::string& l : test::SplitLines(sd_.Get(Name)))
                if (l.find("|" + Id + "|") != std::string::npos) line = l;
            return !line.empty();
        });
        return line;
    }

    test::TServerDir sd_;
    std::string cfg_;
    pid_t pid_ = -1;
};

bool Contains(const std::string& S, const std::string& Part) { return S.find(Part) != std::string::npos; }

// The data files keep a client's texts in hexadecimal.
std::string Hex(const std::string& S) {
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : S) h += {digits[c >> 4], digits[c & 15]};
    return h;
}

// A UTF-8 text in Charset, as its converter gives it.
std::string InCharset(const std::string& Charset, const std::string& Utf8) {
    TAnsiUnicodeConverter conv;
    conv.SetCharset(WidenStrU(Charset));
    return conv.FromUnicode(DecodeUtf8U(Utf8));
}

std::string Utf8OfCp1251(const std::string& Bytes) {
    TAnsiUnicodeConverter conv;
    conv.SetCharset(u"CP1251");
    return UnicodeToUtf8A(conv.ToUnicode(Bytes));
}

// Block, mute and administrator, from the command port and from an owner, on a client in
// quarantine and on an old client that holds back its KP line: the block drops it, the mute keeps
// it off the floor once it is a member, the administrator comes back with its role; the entries
// carry the client's callsign and city.
TEST_F(Members, ActionsReachAClientOnItsWayIn) {
    Start("Quar|QuarantineTime=4000;OwnerEMail=boss@example.org\nTest|OwnerEMail=boss@example.org\n");
    // The owner of each network, a member (the quarantine is served once, here).
    TMember boss[2];
    const char* nets[2] = {"Quar", "Test"};
    for (int n = 0; n < 2; ++n) ASSERT_EQ(Join(boss[n], {"boss@example.org", "BOSS", nets[n]}), "NETOWNER");
    ASSERT_TRUE(WaitUntil([&] { return Contains(Listed(), "Quar:\n    BOSS"); }, 15s)) << Listed();
    enum class Act { Block, Mute, Admin };
    int row = 0;
    for (const bool port : {true, false})
        for (const bool quarantine : {true, false})
            for (const Act act : {Act::Block, Act::Mute, Act::Admin}) {
                ++row;
                const std::string n = std::to_string(row), call = "K" + n + "NEW", mail = "k" + n + "@example.org";
                const std::string id = CalcSourceId(mail);
                const char* what = act == Act::Block ? "block" : act == Act::Mute ? "mute" : "admin";
                SCOPED_TRACE(std::string(port ? "command port " : "owner ") + what +
                             (quarantine ? " in quarantine" : " before the KP line"));
                TMember& owner = boss[quarantine ? 0 : 1];
                const std::string net = quarantine ? "Quar" : "Test";
                TLogin l{mail, call, net, "Cityof" + n};
                if (!quarantine) l.Version = 2010001;
                TMember t;
                ASSERT_EQ(Join(t, l), "OK");
                const auto window = std::chrono::steady_clock::now();
                if (port) {
                    const std::string line = act == Act::Block ? MakeCmdBlock(net, 0, id, true)
                                             : act == Act::Mute ? MakeCmdMute(net, 0, id, true)
                                                                : MakeCmdAdmin(net, id, true);
                    ASSERT_EQ(Ask(line), "+OK\r\n");
                } else {
                    const char* prefix = act == Act::Block ? "BC:" : act == Act::Mute ? "MC:" : "AA:";
                    ASSERT_TRUE(owner.C.Send(std::string(prefix) + "<IP>" + id + "</IP>\r\n"));
                }
                const std::string entry =
                    EntryOf(act == Act::Block ? "blocks.dat" : act == Act::Mute ? "mutes.dat" : "admins.dat", id);
                EXPECT_TRUE(Contains(entry, "|" + Hex(call) + "|")) << entry;
                EXPECT_TRUE(Contains(entry, "|" + Hex(l.City) + "|")) << entry;
                // Still on its way in when the entry was made.
                if (quarantine) {
                    EXPECT_LT(std::chrono::steady_clock::now() - window, 3500ms);
                }
                EXPECT_FALSE(Contains(Listed(), call));
                switch (act) {
                    case Act::Block:
                        EXPECT_TRUE(t.C.WaitClosed(5000));
                        break;
                    case Act::Admin: {
                        EXPECT_TRUE(t.C.WaitClosed(5000));
                        TMember again;
                        EXPECT_EQ(Join(again, l), "ADMIN");
                        break;
                    }
                    case Act::Mute: {
                        if (!quarantine) {
                            ASSERT_TRUE(t.C.Send("KP\r\n"));
                        }
                        ASSERT_TRUE(WaitUntil([&] { return Contains(Listed(), call); }, 15s)) << Listed();
                        // Its request, then a text: once the owner has the text, the request was
                        // served, and the floor is still free for the owner.
                        const size_t mark = owner.P.size();
                        ASSERT_TRUE(t.C.Send("TX0\r\nTM:<MS>after" + n + "</MS>\r\n"));
                        const auto text = [&](const TPkt& p) {
                            return p.Type == ZELPacketText && Contains(p.Bytes, "after" + n);
                        };
                        ASSERT_GE(owner.WaitFor(text, mark), 0);
                        const size_t grant = owner.P.size();
                        ASSERT_TRUE(owner.C.Send("TX0\r\n"));
                        EXPECT_GE(owner.WaitFor([](const TPkt& p) { return p.Type == ZELPacketFloorGrant; }, grant), 0);
                        ASSERT_TRUE(owner.C.Send("RX0\r\n"));
                        t.Pump(0);
                        EXPECT_FALSE(t.Has([](const TPkt& p) { return p.Type == ZELPacketFloorGrant; }));
                        break;
                    }
                }
            }
}

// The last lines of a client that leaves take effect: sent with the close in one write, or with
// a pause before the close; and so do the lines before one the server refuses, in the same write.
// A text reaches the other member, a mute or block its file (made from the member online: its
// callsign is in the entry), a blocked member is dropped, a move moves.
TEST_F(Members, LinesBeforeTheCloseTakeEffect) {
    enum class Act { Text, Mute, Block, MuteThenRefused, Move };
    const Act acts[] = {Act::Text, Act::Mute, Act::Block, Act::MuteThenRefused, Act::Move};
    // An owner of its own in every row: the one before may still be leaving.
    std::string owners;
    for (int i = 1; i <= 2 * int(std::size(acts)); ++i) owners += "o" + std::to_string(i) + "@example.org,";
    Start("Test|OwnerEMail=" + owners + "\nOther\n");
    int row = 0;
    for (const bool pause : {false, true})
        for (const Act act : acts) {
            const std::string n = std::to_string(++row);
            const char* what = act == Act::Text                ? "text"
                               : act == Act::Mute            ? "mute"
                               : act == Act::Block           ? "block"
                               : act == Act::MuteThenRefused ? "mute and a refused line"
                                                             : "move";
            SCOPED_TRACE(std::string(what) + (pause ? ", a pause, the close (or the refused line)"
                                                    : " and the close (or the refused line) at once"));
            TMember o, w, x;
            // The owner may move clients (0x400, granted with UTF-8) and takes no member list.
            ASSERT_EQ(Join(o, {"o" + n + "@example.org", "O" + n, "Test", "Town", "", 2014004, 0x409}), "NETOWNER");
            ASSERT_EQ(Join(w, {"w" + n + "@example.org", "W" + n, "Test"}), "OK");
            ASSERT_EQ(Join(x, {"x" + n + "@example.org", "X" + n, "Test"}), "OK");
            ASSERT_TRUE(WaitUntil([&] {
                const std::string l = Listed();
                return Contains(l, "O" + n) && Contains(l, "W" + n) && Contains(l, "X" + n);
            }, 15s)) << Listed();
            const std::string xid = CalcSourceId("x" + n + "@example.org");
            std::string lines;
            switch (act) {
                case Act::Text: lines = "TM:<MS>bye now " + n + "</MS>\r\n"; break;
                case Act::Mute: lines = "MC:<IP>" + xid + "</IP>\r\n"; break;
                case Act::Block: lines = "BC:<IP>" + xid + "</IP>\r\n"; break;
                case Act::MuteThenRefused: lines = "MC:<IP>" + xid + "</IP>\r\n"; break;
                case Act::Move: lines = "MVU:" + EncodeTlvLength(24) + xid + EncodeTlvLength(5) + "Other00\r\n"; break;
            }
            const std::string refused = "XX:junk\r\n";
            if (act == Act::MuteThenRefused && !pause) lines += refused;
            ASSERT_TRUE(o.C.Send(lines));
            // The client's own pause: a line that has been read alone before the end comes.
            if (pause) std::this_thread::sleep_for(10ms);
            if (act == Act::MuteThenRefused) {
                if (pause) {
                    ASSERT_TRUE(o.C.Send(refused));
                }
                EXPECT_TRUE(o.C.WaitClosed(5000)) << "the refused line closes the owner";
            } else {
                o.C.Close();
            }
            switch (act) {
                case Act::Text:
                    EXPECT_GE(w.WaitFor([&](const TPkt& p) {
                        return p.Type == ZELPacketText && Contains(p.Bytes, "bye now " + n);
                    }), 0);
                    break;
                case Act::Mute:
                case Act::MuteThenRefused:
                    EXPECT_TRUE(Contains(EntryOf("mutes.dat", xid), "|" + Hex("X" + n) + "|"));
                    break;
                case Act::Block:
                    EXPECT_TRUE(Contains(EntryOf("blocks.dat", xid), "|" + Hex("X" + n) + "|"));
                    EXPECT_TRUE(x.C.WaitClosed(5000));
                    break;
                case Act::Move:
                    EXPECT_TRUE(WaitUntil([&] { return Contains(Listed(), "Other:\n    X" + n); }, 15s)) << Listed();
                    break;
            }
        }
}

// Lines sent with the connect line, or at once after the login answer, act once the client is a
// member: a text reaches the other member after the new member's list entry, an owner's mute
// lands in the file made from the member online. Sent once it is listed, they act as well.
TEST_F(Members, EarlyLinesTakeEffect) {
    std::string owners;
    for (int i = 1; i <= 6; ++i) owners += "o" + std::to_string(i) + "@example.org,";
    Start("Test|OwnerEMail=" + owners + "\n");
    enum class When { WithConnectLine, AfterAnswer, AfterListed };
    int row = 0;
    for (const When when : {When::WithConnectLine, When::AfterAnswer, When::AfterListed})
        for (const bool text : {true, false}) {
            const std::string n = std::to_string(++row);
            SCOPED_TRACE(std::string(text ? "text" : "mute") +
                         (when == When::WithConnectLine ? " with the connect line"
                          : when == When::AfterAnswer   ? " at once after the login answer"
                                                        : " once listed"));
            TMember w, x, a;
            ASSERT_EQ(Join(w, {"w" + n + "@example.org", "W" + n, "Test"}), "OK");
            ASSERT_EQ(Join(x, {"x" + n + "@example.org", "X" + n, "Test"}), "OK");
            ASSERT_TRUE(WaitUntil([&] {
                const std::string l = Listed();
                return Contains(l, "W" + n) && Contains(l, "X" + n);
            }, 15s)) << Listed();
            const std::string xid = CalcSourceId("x" + n + "@example.org");
            const std::string call = text ? "A" + n + "TXT" : "O" + n;
            const std::string lines =
                text ? "TM:<MS>early " + n + "</MS>\r\n" : "MC:<IP>" + xid + "</IP>\r\n";
            const TLogin l{text ? "a" + n + "@example.org" : "o" + n + "@example.org", call, "Test"};
            ASSERT_EQ(Join(a, l, when == When::WithConnectLine ? lines : ""), text ? "OK" : "NETOWNER");
            if (when == When::AfterListed) {
                ASSERT_TRUE(WaitUntil([&] { return Contains(Listed(), call); }, 15s)) << Listed();
            }
            if (when != When::WithConnectLine) {
                ASSERT_TRUE(a.C.Send(lines));
            }
            if (text) {
                const int got = w.WaitFor([&](const TPkt& p) {
                    return p.Type == ZELPacketText && Contains(p.Bytes, "early " + n);
                });
                EXPECT_GE(got, 0) << "the text reaches the other member";
                if (got >= 0) {
                    const int entry = w.WaitFor([&](const TPkt& p) {
                        return p.Type != ZELPacketText && Contains(p.Bytes, call);
                    }, 0, 0);
                    EXPECT_TRUE(entry >= 0 && entry < got) << "the sender's list entry comes first";
                }
            } else {
                EXPECT_TRUE(Contains(EntryOf("mutes.dat", xid), "|" + Hex("X" + n) + "|"));
            }
        }
}

// ---- A client's line acts only in the network it was read in, with the rights that admitted it.

// The move of client Id into Net, as an owner's line.
std::string MoveLine(const std::string& Id, const std::string& Net) {
    return "MVU:" + EncodeTlvLength(24) + Id + EncodeTlvLength(int32_t(Net.size())) + Net + "00\r\n";
}

// A list file after a flush: whether a line of network Net names Id (Id empty: any line of Net).
bool InFile(test::TServerDir& Sd, const std::string& File, const std::string& Net, const std::string& Id) {
    if (test::CommandRequest(Sd.CommandPort, std::string(ZELCmdLineFlushData)) != "+OK\r\n") return true;
    for (const std::string& l : test::SplitLines(Sd.Get(File)))
        if (l.rfind(Net + "|", 0) == 0 && (Id.empty() || Contains(l, "|" + Id + "|"))) return true;
    return false;
}

// The log line of the client on Port that holds Text has come (within the bound).
bool ClientLogs(test::TServerDir& Sd, const TMember& M, const std::string& Text) {
    const std::string head = "Client: 127.0.0.1 " + std::to_string(M.C.LocalPort) + " ";
    return WaitUntil([&] {
        for (const std::string& l : test::SplitLines(Sd.Get("zel.log")))
            if (Contains(l, head) && Contains(l, Text)) return true;
        return false;
    });
}

// What a line read before its sender's network changed must come to: dropped with the sender's
// log line, or (read after the change) refused as the line of a client without the rights.
bool DroppedOrRefused(test::TServerDir& Sd, const TMember& M) {
    return ClientLogs(Sd, M, "LINES_DROPPED Count=1 (read before its network or its role changed)") ||
           ClientLogs(Sd, M, "DISCONNECT_PRIVILEGE_VIOLATION");
}

constexpr int kCefMoveNoList = 0x409;  // UTF-8, no member list, moves

// An owner's line in one write with its own move into a network where it is a plain user acts
// nowhere: no administrator there, no switch, no block, and the member there stays. The same line
// without the move acts in its own network.
TEST_F(Members, OwnersLinesAfterItsOwnMoveActNowhere) {
    std::string owners;
    for (int i = 1; i <= 6; ++i) owners += "mo" + std::to_string(i) + "@example.org,";
    Start("Home|OwnerEMail=" + owners + "\nAway\n");
    const struct {
        const char* Line;  // the owner's line; <T> stands for the target's id
        const char* File;
        bool Switch;  // the line turns the connect-listed-only switch on (the target, without a right, leaves)
    } rows[] = {{"AA:<IP><T></IP>\r\n", "admins.dat", false},
                {"BC:<IP><T></IP>\r\n", "blocks.dat", false},
                {"ENA:1\r\n", "modes.dat", true}};
    int n = 0;
    for (const auto& r : rows)
        for (const bool move : {true, false}) {
            const std::string k = std::to_string(++n), call = "MO" + k;
            SCOPED_TRACE(std::string(r.Line) + (move ? " after the owner's own move" : " at home"));
            TMember o, t;
            ASSERT_EQ(Join(o, {"mo" + k + "@example.org", call, "Home", "Town", "", 2014004, kCefMoveNoList}),
                      "NETOWNER");
            const std::string net = move ? "Away" : "Home";
            ASSERT_EQ(Join(t, {"t" + k + "@example.org", "T" + k, net, "Town", "", 2014004, kCefNoList}), "OK");
            ASSERT_TRUE(WaitUntil([&] { return NetOf(call) == "Home" && NetOf("T" + k) == net; }, 15s)) << Listed();
            const std::string tid = CalcSourceId("t" + k + "@example.org");
            std::string line = r.Line;
            if (line.find("<T>") != std::string::npos) line.replace(line.find("<T>"), 3, tid);
            const std::string entryId = r.Switch ? "" : tid;
            if (!move) {
                ASSERT_TRUE(o.C.Send(line));
                EXPECT_TRUE(t.C.WaitClosed(5000));
                EXPECT_TRUE(WaitUntil([&] { return InFile(sd_, r.File, r.Switch ? "Home|1" : "Home", entryId); }));
                continue;
            }
            ASSERT_TRUE(o.C.Send(MoveLine(CalcSourceId("mo" + k + "@example.org"), "Away") + line));
            // Moved, and a member there; or refused for the line read there as a user's.
            ASSERT_TRUE(WaitUntil([&] {
                o.Pump(0);
                return o.C.Closed || NetOf(call) == "Away";
            }, 15s)) << Listed();
            EXPECT_TRUE(DroppedOrRefused(sd_, o));
            EXPECT_FALSE(InFile(sd_, r.File, r.Switch ? "Away|1" : "Away", entryId)) << sd_.Get(r.File);
            t.Pump(200);
            EXPECT_FALSE(t.C.Closed) << "the member there stays";
        }
}

// An operator's move that overtakes an owner's line (read in its network, queued behind the
// move while the tick is held up by a large reread of a third network's list): the line does not
// act in the network the owner was moved to. Without the move, the line read in the same slow tick
// acts at home.
TEST_F(Members, OperatorsMoveOvertakingAnOwnersLine) {
    const int lines = 150000;
    sd_.Put("mutes.dat", test::LargeMutesFile("Big", lines, "one"));
    const std::string files[2] = {sd_.Path("two.dat"), sd_.Path("mutes.dat")};
    sd_.Put("two.dat", test::LargeMutesFile("Big", lines, "two"));
    std::string owners;
    for (int i = 1; i <= 8; ++i) owners += "ov" + std::to_string(i) + "@example.org,";
    Start("Home|OwnerEMail=" + owners + "\nAway\nBig\n");
    TMember probe;
    ASSERT_EQ(Join(probe, {"probe@example.org", "PROBE", "Big", "Town", "", 2014004, kCefNoList}), "OK");
    ASSERT_TRUE(WaitUntil([&] { return NetOf("PROBE") == "Big"; }, 15s)) << Listed();
    const std::string probeId = CalcSourceId("probe@example.org");
    int probes = 0, overtaken = 0;
    // On a busy machine a round can miss the moment (a probe late for another reason): up to 16
    // rounds, the eight owners' accounts taken in turn (a round's owner has left by the next).
    for (int round = 0; round < 16 && overtaken == 0; ++round) {
        const bool move = round > 0;
        const std::string k = std::to_string(round + 1), call = "OV" + k;
        const std::string mail = "ov" + std::to_string(round % 8 + 1) + "@example.org", oid = CalcSourceId(mail);
        SCOPED_TRACE(move ? "round " + k + ", moved" : std::string("at home"));
        TMember o, t;
        ASSERT_EQ(Join(o, {mail, call, "Home", "Town", "", 2014004, kCefNoList}), "NETOWNER");
        const std::string net = move ? "Away" : "Home";
        ASSERT_EQ(Join(t, {"vt" + k + "@example.org", "VT" + k, net, "Town", "", 2014004, kCefNoList}), "OK");
        ASSERT_TRUE(WaitUntil([&] { return NetOf(call) == "Home" && NetOf("VT" + k) == net; }, 15s)) << Listed();
        const std::string tid = CalcSourceId("vt" + k + "@example.org");
        // The reread, then a probe text to itself every few milliseconds until one is not back
        // within 150 ms: the tick is held up from then on. The operator's command connection is
        // made while the tick still runs (the tick takes it in) and made anew each second (a
        // request must come within 3 s): its request is read and posted while the tick is held.
        const int reread = test::ConnectLoopback(sd_.CommandPort);
        ASSERT_GE(reread, 0);
        ASSERT_TRUE(test::SendAll(reread, MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, files[round % 2])));
        int mover = -1;
        auto moverSince = std::chrono::steady_clock::now();
        bool held = false;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!held && std::chrono::steady_clock::now() < until) {
            if (move && (mover < 0 || std::chrono::steady_clock::now() - moverSince > 1s)) {
                if (mover >= 0) ::close(mover);
                mover = test::ConnectLoopback(sd_.CommandPort);
                ASSERT_GE(mover, 0);
                moverSince = std::chrono::steady_clock::now();
            }
            const std::string text = "probe" + std::to_string(++probes) + "#";
            ASSERT_TRUE(probe.C.Send("TM:<ID>" + probeId + "</ID><MS>" + text + "</MS>\r\n"));
            held = !probe.C.ReadUntil([&](const std::string& R) { return Contains(R, text); }, 150);
        }
        ASSERT_TRUE(held) << "the reread never held the tick up";
        if (move) {
            ASSERT_TRUE(test::SendAll(mover, MakeCmdMoveClient(oid, "Home", "Away", 0)));
            std::this_thread::sleep_for(30ms);
        }
        ASSERT_TRUE(o.C.Send("BC:<IP>" + tid + "</IP>\r\n"));
        for (const int fd : {reread, mover}) {
            if (fd < 0) continue;
            std::string answer;
            WaitUntil([&] {
                char buf[256];
                while (zeltest::PollFor(fd, POLLIN, 0)) {
                    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                    if (got <= 0) return true;
                    answer.append(buf, size_t(got));
                }
                return Contains(answer, "\r\n");
            }, 60s);
            ::close(fd);
            EXPECT_EQ(answer.substr(0, 1), "+") << answer;
        }
        if (!move) {
            EXPECT_TRUE(t.C.WaitClosed(5000));
            EXPECT_TRUE(WaitUntil([&] { return InFile(sd_, "blocks.dat", "Home", tid); }));
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] {
            o.Pump(0);
            return o.C.Closed || NetOf(call) == "Away";
        }, 15s)) << Listed();
        // Read before the move ran: the owner is still connected (read after it, its line was a
        // user's and closed it).
        if (!o.C.Closed) {
            ++overtaken;
            EXPECT_TRUE(ClientLogs(sd_, o, "LINES_DROPPED Count=1 (read before its network or its role changed)"))
                << sd_.Get("blocks.dat") << sd_.Get("zel.log");
        }
        EXPECT_FALSE(InFile(sd_, "blocks.dat", "Away", tid)) << sd_.Get("blocks.dat");
        t.Pump(200);
        EXPECT_FALSE(t.C.Closed) << "the member there stays";
    }
    EXPECT_EQ(overtaken, 1) << "no move overtook the owner's line";
}

// An owner moves its administrator into another network while the administrator mutes a member
// there, at the same moment: the member is not muted (the administrator's line was read with its
// rights at home). At home the same line mutes.
TEST_F(Members, AdministratorsLineWithItsMoveActsNowhere) {
    Start("Home|OwnerEMail=boss@example.org\nAway\n");
    TMember o;
    ASSERT_EQ(Join(o, {"boss@example.org", "BOSS", "Home", "Town", "", 2014004, kCefMoveNoList}), "NETOWNER");
    for (int n = 1; n <= 4; ++n) {
        const bool move = n < 4;
        const std::string k = std::to_string(n), call = "ADM" + k, xid = CalcSourceId("adm" + k + "@example.org");
        SCOPED_TRACE(move ? "moved, round " + k : std::string("at home"));
        ASSERT_EQ(Ask(MakeCmdAdmin("Home", xid, true)), "+OK\r\n");
        TMember x, m;
        ASSERT_TRUE(WaitUntil([&] { return InFile(sd_, "admins.dat", "Home", xid); }));
        ASSERT_EQ(Join(x, {"adm" + k + "@example.org", call, "Home", "Town", "", 2014004, kCefNoList}), "ADMIN");
        const std::string net = move ? "Away" : "Home";
        ASSERT_EQ(Join(m, {"mm" + k + "@example.org", "MM" + k, net, "Town", "", 2014004, kCefNoList}), "OK");
        ASSERT_TRUE(WaitUntil([&] { return NetOf(call) == "Home" && NetOf("MM" + k) == net; }, 15s)) << Listed();
        const std::string mid = CalcSourceId("mm" + k + "@example.org"), mute = "MC:<IP>" + mid + "</IP>\r\n";
        if (!move) {
            ASSERT_TRUE(x.C.Send(mute));
            EXPECT_TRUE(Contains(EntryOf("mutes.dat", mid), "|" + Hex("MM" + k) + "|"));
            continue;
        }
        ASSERT_TRUE(o.C.Send(MoveLine(xid, "Away")));
        ASSERT_TRUE(x.C.Send(mute));
        ASSERT_TRUE(WaitUntil([&] {
            x.Pump(0);
            return x.C.Closed || NetOf(call) == "Away";
        }, 15s)) << Listed();
        EXPECT_TRUE(DroppedOrRefused(sd_, x));
        EXPECT_FALSE(InFile(sd_, "mutes.dat", "Away", mid)) << sd_.Get("mutes.dat");
    }
}

// A block of one's own id: an owner's is refused whether it stays or sends its close with the
// line (a leaving owner is still an owner until it is gone), so no entry is made and it logs in
// again as an owner; an administrator's is made from the member it still is (its callsign in the
// entry) whether it stays or leaves.
TEST_F(Members, LeavingMemberIsFoundAndProtected) {
    Start("Test|OwnerEMail=lo1@example.org,lo2@example.org\n");
    int n = 0;
    for (const bool owner : {true, false})
        for (const bool leaves : {true, false}) {
            const std::string k = std::to_string(++n), call = (owner ? "LO" : "LA") + k;
            const std::string mail = (owner ? "lo" : "la") + k + "@example.org";
            const std::string id = CalcSourceId(mail);
            SCOPED_TRACE(std::string(owner ? "owner" : "administrator") + (leaves ? " with its close" : " that stays"));
            if (!owner) {
                ASSERT_EQ(Ask(MakeCmdAdmin("Test", id, true)), "+OK\r\n");
                ASSERT_TRUE(WaitUntil([&] { return InFile(sd_, "admins.dat", "Test", id); }));
            }
            TMember m;
            ASSERT_EQ(Join(m, {mail, call, "Test", "Town", "", 2014004, kCefNoList}), owner ? "NETOWNER" : "ADMIN");
            ASSERT_TRUE(WaitUntil([&] { return NetOf(call) == "Test"; }, 15s)) << Listed();
            ASSERT_TRUE(m.C.Send("BC:<IP>" + id + "</IP>\r\n"));
            if (leaves) {
                m.C.Close();
                // Its line runs before its disconnect, which takes it off the list.
                ASSERT_TRUE(WaitUntil([&] { return NetOf(call).empty(); }, 15s)) << Listed();
            } else if (owner) {
                // A text to itself after the line: back once the line has run.
                ASSERT_TRUE(m.C.Send("TM:<ID>" + id + "</ID><MS>after" + k + "</MS>\r\n"));
                ASSERT_TRUE(m.C.ReadUntil([&](const std::string& R) { return Contains(R, "after" + k); }, 5000));
            } else {
                EXPECT_TRUE(m.C.WaitClosed(5000));
            }
            if (owner) {
                EXPECT_FALSE(InFile(sd_, "blocks.dat", "Test", id)) << sd_.Get("blocks.dat");
                if (leaves) {
                    TMember again;
                    EXPECT_EQ(Join(again, {mail, call, "Test", "Town", "", 2014004, kCefNoList}), "NETOWNER");
                } else {
                    EXPECT_FALSE(m.C.Closed);
                }
            } else {
                EXPECT_TRUE(Contains(EntryOf("blocks.dat", id), "|" + Hex(call) + "|")) << sd_.Get("blocks.dat");
            }
        }
}

// A client moved into a network with a quarantine sends lines while it waits there: they do not
// act, and its log line counts them once it is a member; its lines from then on act.
TEST_F(Members, MovedClientsLinesBeforeItIsAMemberAreLogged) {
    Start("Home\nQuar|QuarantineTime=3000\n");
    TMember w, x;
    ASSERT_EQ(Join(w, {"w@example.org", "WATCH", "Quar", "Town", "", 2014004, kCefNoList}), "OK");
    ASSERT_EQ(Join(x, {"x@example.org", "MOVER", "Home", "Town", "", 2014004, kCefNoList}), "OK");
    ASSERT_TRUE(WaitUntil([&] { return NetOf("WATCH") == "Quar" && NetOf("MOVER") == "Home"; }, 15s)) << Listed();
    ASSERT_EQ(Ask(MakeCmdMoveClient(CalcSourceId("x@example.org"), "Home", "Quar", 0)).substr(0, 1), "+");
    ASSERT_TRUE(x.C.Send("TM:<MS>early1</MS>\r\nTM:<MS>early2</MS>\r\nTM:<MS>early3</MS>\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return NetOf("MOVER") == "Quar"; }, 15s)) << Listed();
    EXPECT_TRUE(ClientLogs(sd_, x, "LINES_DROPPED Count=3 (sent before it was a member)"));
    ASSERT_TRUE(x.C.Send("TM:<MS>late</MS>\r\n"));
    EXPECT_GE(w.WaitFor([](const TPkt& p) { return p.Type == ZELPacketText && Contains(p.Bytes, "late"); }), 0);
    EXPECT_FALSE(w.Has([](const TPkt& p) { return p.Type == ZELPacketText && Contains(p.Bytes, "early"); }));
}

// The 8-bit texts of a member of a CP1251 and of an ISO-8859-1 network on a UTF-8 server reach a
// UTF-8 member right: in the member list, the speaker text and the sender text.
TEST_F(Members, NetworkCharsetMakesTheTextsOfItsMembers) {
    Start("Cyr|CharsetName=CP1251\nLat|CharsetName=ISO-8859-1\n");
    const struct {
        const char* Net;
        std::string City, CityUtf8;
    } rows[] = {
        {"Cyr", "\xCC\xEE\xF1\xEA\xE2\xE0", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // Москва
        {"Lat", "M\xFCnchen", "M\xC3\xBCnchen"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Net);
        TMember diff, speaker, talker;
        ASSERT_NE(Join(diff, {std::string("d@") + r.Net, "DIFF", r.Net, "Town", "", 2014004, kCefUtf8Diff}), "");
        ASSERT_NE(Join(speaker, {std::string("s@") + r.Net, "SPK", r.Net, "Town", "", 2014004, kCefUtf8Speaker}), "");
        ASSERT_NE(Join(talker, {std::string("t@") + r.Net, "TALK", r.Net, r.City}), "");
        const auto typed = [&](uint8_t Type, const std::string& Text) {
            return [Type, &Text](const TPkt& p) { return p.Type == Type && Contains(p.Bytes, Text); };
        };
        EXPECT_GE(diff.WaitFor([&](const TPkt& p) { return Contains(p.Bytes, r.CityUtf8); }), 0) << "the member list";
        ASSERT_TRUE(WaitUntil([&] { return Contains(Listed(), "TALK"); }));
        ASSERT_TRUE(talker.C.Send("TX0\r\n"));
        ASSERT_GE(talker.WaitFor([](const TPkt& p) { return p.Type == ZELPacketFloorGrant; }), 0);
        ASSERT_TRUE(talker.C.Send("TX1\r\n" + std::string(325, 'v') + "RX0\r\nTM:<MS>hi</MS>\r\n"));
        EXPECT_GE(speaker.WaitFor(typed(uint8_t(ZELPacketSpeaker), r.CityUtf8)), 0) << "the speaker text";
        EXPECT_GE(speaker.WaitFor(typed(uint8_t(ZELPacketMessageSender), r.CityUtf8)), 0) << "the sender text";
    }
}

// A member moved by the command port into a network of another charset, for good or for a time,
// and back, keeps its texts: the UTF-8 members there read them in the member list, the speaker
// text and the sender text; the 8-bit members get them in that network's charset (a letter the
// set lacks as "?"). Back home, its own network's members get them as at its login.
TEST_F(Members, MovedMemberKeepsItsTexts) {
    // Twelve watchers and a mover from one address.
    Start("Cyr|CharsetName=CP1251\nKoi|CharsetName=KOI8-R\nLat|CharsetName=ISO-8859-1\nUni\n", "UTF-8", "",
          "MaxConnectionsPerAddress=0\n");
    struct TWatched {
        const char* Name;
        const char* Charset;
        TMember Diff, Speaker, Ansi;  // UTF-8 with differences, UTF-8 with speaker texts, 8-bit
        size_t DiffAt = 0, SpeakerAt = 0, AnsiAt = 0;  // where the packets of the present check start
    } nets[] = {{"Cyr", "CP1251", {}, {}, {}},
                {"Koi", "KOI8-R", {}, {}, {}},
                {"Lat", "ISO-8859-1", {}, {}, {}},
                {"Uni", "UTF-8", {}, {}, {}}};
    for (TWatched& n : nets) {
        const std::string net = n.Name;
        ASSERT_NE(Join(n.Diff, {"d@" + net, "DIFF" + net, net, "Town", "", 2014004, kCefUtf8Diff}), "");
        ASSERT_NE(Join(n.Speaker, {"s@" + net, "SPK" + net, net, "Town", "", 2014004, kCefUtf8Speaker}), "");
        ASSERT_NE(Join(n.Ansi, {"a@" + net, "ANSI" + net, net}), "");
    }
    const auto watched = [&](const std::string& Name) -> TWatched& {
        for (TWatched& n : nets)
            if (Name == n.Name) return n;
        return nets[0];
    };
    const std::string moskva = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", zhuk = "\xD0\x96\xD1\x83\xD0\xBA";
    const struct {
        const char* What;
        bool Utf8Part;  // the UTF-8 part gives the city; else only the 8-bit field, in Home's set
        const char* Home;
        const char* Away;
        uint32_t Seconds;  // 0: for good, then moved back
    } rows[] = {
        {"8-bit, for good and back", false, "Cyr", "Koi", 0},
        {"8-bit, into a set without its letters and back", false, "Cyr", "Lat", 0},
        {"8-bit, for a time into UTF-8", false, "Cyr", "Uni", 5},
        {"8-bit of a UTF-8 network, for a time", false, "Uni", "Koi", 5},
        {"UTF-8 part, for good and back", true, "Cyr", "Koi", 0},
        {"UTF-8 part, for a time into UTF-8", true, "Koi", "Uni", 5},
    };
    const auto holds = [](uint8_t Type, const std::string& Text) {
        return [Type, Text](const TPkt& p) { return p.Type == Type && Contains(p.Bytes, Text); };
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        const std::string n = std::to_string(++row), call = "MOVER" + n, mail = "m" + n + "@example.org";
        const std::string& city = r.Utf8Part ? zhuk : moskva;
        TLogin l{mail, call, r.Home, InCharset(watched(r.Home).Charset, city), "", 2014004,
                 r.Utf8Part ? kCefUtf8NoList : kCefNoList};
        l.U8City = city;
        TMember mover;
        const auto entry8 = [&](const TWatched& W) {
            return "<CT>" + InCharset(W.Charset, city) + "</CT><BC>PC Only</BC><CL>2</CL><ON>" + call + "</ON>";
        };
        const auto mark = [&](TWatched& W) {
            W.DiffAt = W.Diff.P.size();
            W.AnsiAt = W.Ansi.P.size();
            W.SpeakerAt = W.Speaker.P.size();
        };
        TWatched& home = watched(r.Home);
        mark(home);
        ASSERT_NE(Join(mover, l), "");
        // The lists that tell a network of the mover's return start after those of its login.
        const int joined = home.Diff.WaitFor([&](const TPkt& p) { return Contains(p.Bytes, call); }, home.DiffAt);
        ASSERT_GE(joined, 0);
        EXPECT_TRUE(Contains(home.Diff.P[size_t(joined)].Bytes, city));
        ASSERT_GE(home.Ansi.WaitFor(holds(uint8_t(ZELPacketMemberList), entry8(home)), home.AnsiAt), 0);
        mark(home);
        // What the members of Net get once the mover is there and has spoken (before a timed
        // move ends).
        const auto arrives = [&](const char* Net, const std::function<void()>& Move) {
            SCOPED_TRACE(Net);
            TWatched& w = watched(Net);
            const size_t own = mover.P.size();
            Move();
            // A member there once the difference list names it.
            const int listed = w.Diff.WaitFor(holds(uint8_t(ZELPacketMemberDiff), call), w.DiffAt, 15000);
            ASSERT_GE(listed, 0);
            EXPECT_TRUE(Contains(w.Diff.P[size_t(listed)].Bytes, city)) << "the UTF-8 list";
            ASSERT_TRUE(mover.C.Send("TX0\r\n"));
            ASSERT_GE(mover.WaitFor([](const TPkt& p) { return p.Type == ZELPacketFloorGrant; }, own), 0);
            ASSERT_TRUE(mover.C.Send("TX1\r\n" + std::string(325, 'v') + "RX0\r\nTM:<MS>hi</MS>\r\n"));
            EXPECT_GE(w.Ansi.WaitFor(holds(uint8_t(ZELPacketMemberList), entry8(w)), w.AnsiAt), 0) << "the 8-bit list";
            // The mover's texts, not an earlier mover's of the same city.
            const auto its = [&](uint8_t Type) {
                return [Type, &call, &city](const TPkt& p) {
                    return p.Type == Type && Contains(p.Bytes, call) && Contains(p.Bytes, city);
                };
            };
            EXPECT_GE(w.Speaker.WaitFor(its(uint8_t(ZELPacketSpeaker)), w.SpeakerAt), 0) << "the speaker text";
            EXPECT_GE(w.Speaker.WaitFor(its(uint8_t(ZELPacketMessageSender)), w.SpeakerAt), 0) << "the sender text";
        };
        const std::string id = CalcSourceId(mail);
        TWatched& away = watched(r.Away);
        mark(away);
        arrives(r.Away, [&] { EXPECT_EQ(Ask(MakeCmdMoveClient(id, r.Home, r.Away, r.Seconds)).substr(0, 1), "+"); });
        arrives(r.Home, [&] {
            if (r.Seconds == 0) {
                EXPECT_EQ(Ask(MakeCmdMoveClient(id, r.Away, r.Home, 0)).substr(0, 1), "+");
            }
        });
    }
}

// An item of a compact entry or of a command-port client line: key, hex length, bytes.
std::string Item(char Key, const std::string& Value) {
    return Key + EncodeTlvLength(int32_t(Value.size())) + Value;
}

const std::string kSimonov = "\xD0\xA1\xD0\xB8\xD0\xBC\xD0\xBE\xD0\xBD\xD0\xBE\xD0\xB2 \xD0\x8A";  // Симонов Њ
const std::string kMoskva = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";                   // Москва

// A member moved by the command port into a network of another set has its texts made anew
// there: into "BIN" a letter above U+00FF reaches the 8-bit members' list entries and the
// command port's list as "?", never as its low byte (markup, a line end), a Latin-1 letter as
// its byte; into KOI8-R as KOI8-R bytes; the UTF-8 members read the texts as sent. A notice set
// by the command port on the BIN network the same.
TEST_F(Members, MoveIntoABinNetworkKeepsEveryTextClean) {
    Start("Cyr|CharsetName=CP1251\nLat|CharsetName=ISO-8859-1\nKoi|CharsetName=KOI8-R\n"
          "Bin|CharsetName=BIN;OwnerEMail=own@example.org\n");
    // In each target: an 8-bit member of the full list, a UTF-8 one of the difference list.
    struct TWatchers {
        TMember Full, Diff;
    } bin, koi;
    for (auto& [w, net] : {std::pair<TWatchers*, std::string>{&bin, "Bin"}, {&koi, "Koi"}}) {
        ASSERT_EQ(Join(w->Full, {"f@" + net, "FULL" + net, net, "Town", "", 2014004, 0}), "OK");
        ASSERT_EQ(Join(w->Diff, {"d@" + net, "DIFF" + net, net, "Town", "", 2014004, kCefUtf8Diff}), "OK");
    }
    TMember owner;
    ASSERT_EQ(Join(owner, {"own@example.org", "OWN", "Bin", "Town", "", 2014004, kCefNoList}), "NETOWNER");
    const struct {
        const char* What;
        const char* Home;
        const char* HomeCharset;
        std::string Call, City;  // UTF-8
        const char* Away;
        std::string Call8, City8;  // what the target's 8-bit members get
    } rows[] = {
        {"Cyrillic into BIN", "Cyr", "CP1251", kSimonov, kMoskva, "Bin", "??????? ?", "??????"},
        {"Latin-1 into BIN", "Lat", "ISO-8859-1", "M\xC3\xBCller", "M\xC3\xBCnchen", "Bin", "M\xFCller", "M\xFCnchen"},
        {"Cyrillic into KOI8-R", "Cyr", "CP1251", kSimonov, kMoskva, "Koi", InCharset("KOI8-R", kSimonov),
         InCharset("KOI8-R", kMoskva)},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        const std::string mail = "mv" + std::to_string(++row) + "@example.org", id = CalcSourceId(mail);
        TMember mover;
        ASSERT_EQ(Join(mover, {mail, InCharset(r.HomeCharset, r.Call), r.Home, InCharset(r.HomeCharset, r.City), "",
                               2014004, kCefNoList}),
                  "OK");
        ASSERT_TRUE(WaitUntil([&] { return ListsId(r.Home, id); }));
        TWatchers& w = std::string(r.Away) == "Bin" ? bin : koi;
        const size_t full = w.Full.P.size(), diff = w.Diff.P.size();
        ASSERT_EQ(Ask(MakeCmdMoveClient(id, r.Home, r.Away, 0)), "+OK\r\n");
        EXPECT_GE(w.Full.WaitFor([&](const TPkt& p) {
            return p.Type == ZELPacketMemberList && Contains(p.Bytes, "<CT>" + r.City8 + "</CT>") &&
                   Contains(p.Bytes, "<ON>" + r.Call8 + "</ON><ID>" + id + "</ID>");
        }, full), 0) << "the full list";
        EXPECT_GE(w.Diff.WaitFor([&](const TPkt& p) {
            return p.Type == uint8_t(ZELPacketMemberDiff) && Contains(p.Bytes, Item('6', r.City)) &&
                   Contains(p.Bytes, Item('2', r.Call) + Item('8', id));
        }, diff), 0) << "the UTF-8 difference list";
        const std::vector<std::string> lines = PortList(r.Away);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "+" + std::to_string(lines.size() - 1)) << "the command port's line count";
        for (const std::string& l : lines)
            EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](char c) { return uint8_t(c) < 32; })) << l;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return Contains(l, Item('6', r.City8)) && Contains(l, Item('2', r.Call8) + Item('8', id));
        })) << "the command port's list";
    }
    for (const auto& [notice, notice8] : {std::pair<std::string, std::string>{kSimonov, "??????? ?"},
                                          {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xFC\xDF" "e"}}) {
        SCOPED_TRACE("notice " + notice);
        const size_t at = owner.P.size();
        ASSERT_EQ(Ask(MakeCmdNoticeSet("Bin", notice)), "+OK\r\n");
        EXPECT_GE(owner.WaitFor([&, n8 = notice8](const TPkt& p) {
            return p.Bytes == std::string(1, ZELPacketNotice) + "1\r\n" + n8 + "\r\n";
        }, at), 0);
    }
}

// A move onto a callsign that is taken in the target's set (KOI8-R, UniqCallsign) is refused
// with -DENIED, for good or for a time, and the member stays where it was, connected; a
// callsign whose bytes in its own set equal a taken one but whose KOI8-R bytes do not is moved,
// and so is a free one.
TEST_F(Members, MoveOntoACallsignTakenInTheTargetsSetIsDenied) {
    Start("Cyr|CharsetName=CP1251\nLat|CharsetName=ISO-8859-1\nKoi|CharsetName=KOI8-R;UniqCallsign=1\n");
    const std::string ivan = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", oleg = "\xD0\x9E\xD0\xBB\xD0\xB5\xD0\xB3",
                      petr = "\xD0\x9F\xD1\x91\xD1\x82\xD1\x80";  // Иван, Олег, Пётр
    TMember ivanThere, marksThere;
    ASSERT_EQ(Join(ivanThere, {"ik@example.org", InCharset("KOI8-R", ivan), "Koi"}), "OK");
    ASSERT_EQ(Join(marksThere, {"qk@example.org", "????", "Koi"}), "OK");
    const struct {
        const char* What;
        const char* Home;
        std::string Call8;    // the 8-bit callsign (in the home network's set)
        std::string U8Call;   // the UTF-8 part's (empty: none)
        uint32_t Seconds;     // 0: for good
        bool Moves;
    } rows[] = {
        {"taken, for good", "Cyr", InCharset("CP1251", ivan), "", 0, false},
        {"taken, for a time", "Cyr", InCharset("CP1251", ivan), "", 5, false},
        {"free", "Cyr", InCharset("CP1251", petr), "", 0, true},
        {"its bytes taken, its text free", "Lat", "????", oleg, 0, true},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        const std::string mail = "mv" + std::to_string(++row) + "@example.org", id = CalcSourceId(mail);
        TLogin l{mail, r.Call8, r.Home, "Town", "", 2014004, r.U8Call.empty() ? kCefNoList : kCefUtf8NoList};
        std::string line = l.Line();
        if (!r.U8Call.empty()) {
            const std::string item = Item('2', r.Call8);
            line.replace(line.find(item), item.size(), Item('2', r.U8Call));
        }
        TMember mover;
        ASSERT_EQ(JoinLine(mover, mail, line), "OK");
        ASSERT_TRUE(WaitUntil([&] { return ListsId(r.Home, id); }));
        EXPECT_EQ(Ask(MakeCmdMoveClient(id, r.Home, "Koi", r.Seconds)), r.Moves ? "+OK\r\n" : "-DENIED\r\n");
        EXPECT_TRUE(WaitUntil([&] { return ListsId(r.Moves ? "Koi" : r.Home, id); }));
        EXPECT_FALSE(mover.C.WaitClosed(1000)) << "still connected";
        EXPECT_FALSE(ivanThere.C.Closed);
    }
}

// A client that names no country (an empty NN, none, or an empty country item of its UTF-8
// part) on a UTF-8 server with a default country: the members of a CP1251 network read it in
// CP1251 (8-bit) and in UTF-8 (UTF-8 members); those of a UTF-8 network as configured.
TEST_F(Members, DefaultCountryIsWrittenInTheNetworksSet) {
    const std::string rossiya = "\xD0\xA0\xD0\xBE\xD1\x81\xD1\x81\xD0\xB8\xD1\x8F";  // Россия
    Start("Cyr|CharsetName=CP1251\nUni\n", "UTF-8", "", "DefaultCountry=" + rossiya + "\n");
    struct TWatchers {
        TMember Full, Utf8;
    } cyr, uni;
    for (auto& [w, net] : {std::pair<TWatchers*, std::string>{&cyr, "Cyr"}, {&uni, "Uni"}}) {
        ASSERT_NE(Join(w->Full, {"f@" + net, "FULL" + net, net, "Town", "", 2014004, 0}), "");
        ASSERT_NE(Join(w->Utf8, {"u@" + net, "UTF" + net, net, "Town", "", 2014004, kCefUtf8Diff}), "");
    }
    enum class How { EmptyNN, NoNN, EmptyItem };
    const struct {
        const char* What;
        const char* Net;
        const char* Charset;
        How Country;
    } rows[] = {
        {"an empty NN", "Cyr", "CP1251", How::EmptyNN},
        {"no NN", "Cyr", "CP1251", How::NoNN},
        {"an empty country item", "Cyr", "CP1251", How::EmptyItem},
        {"an empty NN on a UTF-8 network", "Uni", "UTF-8", How::EmptyNN},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        const std::string call = "NOWHERE" + std::to_string(++row);
        TLogin l{call + "@example.org", call, r.Net, "Town", "", 2014004,
                 r.Country == How::EmptyItem ? kCefUtf8NoList : kCefNoList};
        std::string line = l.Line();
        const std::string nn = "<NN>Land</NN>";
        line.replace(line.find(nn), nn.size(), r.Country == How::NoNN ? "" : "<NN></NN>");
        if (r.Country == How::EmptyItem) line.replace(line.find("</U8TF>"), 0, Item('5', ""));
        TWatchers& w = std::string(r.Net) == "Cyr" ? cyr : uni;
        const size_t full = w.Full.P.size(), utf8 = w.Utf8.P.size();
        TMember m;
        ASSERT_EQ(JoinLine(m, l.Mail, line), "OK");
        EXPECT_GE(w.Full.WaitFor([&](const TPkt& p) {
            return p.Type == ZELPacketMemberList &&
                   Contains(p.Bytes, "<NN>" + InCharset(r.Charset, rossiya) + "</NN><CT>Town</CT><BC>PC Only</BC><CL>2</CL><ON>" +
                                         call + "</ON>");
        }, full), 0) << "the 8-bit list";
        EXPECT_GE(w.Utf8.WaitFor([&](const TPkt& p) {
            return Contains(p.Bytes, Item('5', rossiya) + Item('6', "Town") + Item('3', "PC Only") + Item('2', call));
        }, utf8), 0) << "the UTF-8 list";
    }
}

// Owner addresses that are not plain ASCII, on a UTF-8 server and on a Latin-1 network: the
// owner typing its address in its network's set is the owner, other bytes of it are not; ASCII
// owners as ever. The server owner's id as the Latin-1 network's clients type it is not blocked
// there while it is offline.
TEST_F(Members, OwnersAreKnownInTheirNetworksSet) {
    const std::string owner = "\xC3\xB6wner@example.org", jorg = "j\xC3\xB6rg@example.org";  // öwner, jörg
    const std::string owner1 = InCharset("ISO-8859-1", owner), jorg1 = InCharset("ISO-8859-1", jorg);
    sd_.OwnerEMail = owner;
    Start("Uni|OwnerEMail=boss@example.org\nLat|CharsetName=ISO-8859-1;OwnerEMail=" + jorg + ",boss@example.org\n");
    const struct {
        const char* What;
        const char* Net;
        std::string Mail;  // the bytes typed
        const char* Answer;
    } rows[] = {
        {"the server owner in UTF-8", "Uni", owner, "OWNER"},
        {"its Latin-1 bytes on UTF-8", "Uni", owner1, "OK"},
        {"the network owner in Latin-1", "Lat", jorg1, "NETOWNER"},
        {"its UTF-8 bytes on Latin-1", "Lat", jorg, "OK"},
        {"the server owner in Latin-1", "Lat", owner1, "OWNER"},
        {"its UTF-8 bytes on Latin-1", "Lat", owner, "OK"},
        {"an ASCII owner", "Uni", "boss@example.org", "NETOWNER"},
        {"an ASCII owner on Latin-1", "Lat", "boss@example.org", "NETOWNER"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        TMember m;
        EXPECT_EQ(Join(m, {r.Mail, "CALL", r.Net}), r.Answer);
    }
    TMember netOwner;
    ASSERT_EQ(Join(netOwner, {jorg1, "JORG", "Lat"}), "NETOWNER");
    const std::string ownerId = CalcSourceId(owner1), plainId = CalcSourceId("plain@example.org");
    ASSERT_TRUE(netOwner.C.Send("BC:<IP>" + ownerId + "</IP>\r\nBC:<IP>" + plainId + "</IP>\r\n"));
    ASSERT_FALSE(EntryOf("blocks.dat", plainId).empty());
    EXPECT_FALSE(Contains(sd_.Get("blocks.dat"), "|" + ownerId + "|")) << sd_.Get("blocks.dat");
}

// A move into a network whose connection switch is on decides with the role the member will have
// there: the Latin-1 network's owner, logged in elsewhere with its address typed in UTF-8, is
// moved in as its owner; the owner of the network it leaves and a plain user are refused with
// -DENIED and stay where they are, connected.
TEST_F(Members, AMoveDecidesWithTheRoleInTheTarget) {
    const std::string jorg = "j\xC3\xB6rg@example.org";
    Start("Uni|OwnerEMail=boss@example.org\nLat|CharsetName=ISO-8859-1;OwnerEMail=" + jorg + "\n");
    ASSERT_EQ(Ask(MakeCmdConnMode("Lat", '1')), "+OK\r\n");
    const struct {
        const char* What;
        std::string Mail;
        const char* Role;  // its answer in Uni
        bool Moves;
    } rows[] = {
        {"the target's owner", jorg, "OK", true},
        {"the origin's owner", "boss@example.org", "NETOWNER", false},
        {"a user", "user@example.org", "OK", false},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        const std::string id = CalcSourceId(r.Mail);
        TMember m;
        ASSERT_EQ(Join(m, {r.Mail, "MOVER" + std::to_string(++row), "Uni"}), r.Role);
        ASSERT_TRUE(WaitUntil([&] { return ListsId("Uni", id); }));
        EXPECT_EQ(Ask(MakeCmdMoveClient(id, "Uni", "Lat", 0)), r.Moves ? "+OK\r\n" : "-DENIED\r\n");
        const std::string net = r.Moves ? "Lat" : "Uni";
        EXPECT_TRUE(WaitUntil([&] { return ListsId(net, id); }));
        EXPECT_FALSE(m.C.WaitClosed(1000)) << "still connected";
        if (!r.Moves) continue;
        bool owner = false;
        for (const std::string& l : PortList(net)) {
            TZELCmdMemberLine member;
            if (ReadCmdMemberLine(l, member) && member.EMail == r.Mail)
                owner = member.Privilege == TZELClientPrivilege::clpr_NETOWNER;
        }
        EXPECT_TRUE(owner) << "its owner there";
    }
}

// A client naming a CP1251 network of 31 bytes, plus one more letter in the server's UTF-8, is
// a member of that network (the 32-byte cut in the network's set ends inside the letter and names
// no network), its texts read in CP1251; the name alone leads there too.
TEST_F(Members, NetworkNamedNearItsCapIsTheOneJoined) {
    const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
    Start("Main\n" + longName + "|CharsetName=CP1251\n");
    TMember diff;
    ASSERT_NE(Join(diff, {"d@example.org", "DIFF", longName, "Town", "", 2014004, kCefUtf8Diff}), "");
    const std::string moskva = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";
    const struct {
        const char* What;
        std::string Named;
    } rows[] = {{"the name", longName}, {"the name and a letter", longName + "\xD0\x96"}};
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        const std::string call = "NEAR" + std::to_string(++row);
        const size_t mark = diff.P.size();
        TMember m;
        ASSERT_NE(Join(m, {call + "@example.org", call, r.Named, InCharset("CP1251", moskva), "", 2014004, kCefNoList}),
                  "");
        ASSERT_TRUE(WaitUntil([&] { return NetOf(call) != ""; })) << Listed();
        EXPECT_EQ(NetOf(call), longName);
        EXPECT_GE(diff.WaitFor([&](const TPkt& p) { return Contains(p.Bytes, call) && Contains(p.Bytes, moskva); },
                               mark),
                  0);
    }
}

// A talker's short frame, then a pause past the floor housekeeping's silence, then a voice
// block: a member without short frames hears the frame (padded to a voice packet) before the
// silence, once; a member with short frames hears it as it came, before its short silence.
TEST_F(Members, ShortFrameBeforeAPauseIsHeardBeforeItsSilence) {
    Start("Test\n");
    TMember talker, plain, shorts;
    ASSERT_NE(Join(talker, {"t@example.org", "TALK", "Test", "Town", "", 2014004, kCefShort}), "");
    ASSERT_NE(Join(plain, {"p@example.org", "PLAIN", "Test", "Town", "", 2014004, kCefNoList}), "");
    ASSERT_NE(Join(shorts, {"s@example.org", "SHORT", "Test", "Town", "", 2014004, kCefShort}), "");
    ASSERT_TRUE(WaitUntil([&] { return Contains(Listed(), "SHORT"); })) << Listed();
    ASSERT_TRUE(talker.C.Send("TX0\r\n"));
    ASSERT_GE(talker.WaitFor([](const TPkt& p) { return p.Type == ZELPacketFloorGrant; }), 0);
    const std::string frame(65, 'F'), voice(325, 'V');
    const size_t p0 = plain.P.size(), s0 = shorts.P.size();
    ASSERT_TRUE(talker.C.Send("TX8\r\n" + frame));
    // The pause: until the silence has reached both (the voice packets to the plain member are
    // the padded frame and the silence, in some order).
    const auto silence = [&](uint8_t Type) {
        return [Type, &frame](const TPkt& p) { return p.Type == Type && !Contains(p.Bytes, frame.substr(0, 8)); };
    };
    ASSERT_GE(shorts.WaitFor(silence(uint8_t(ZELPacketShortBlock)), s0), 0);
    ASSERT_GE(plain.WaitFor(silence(uint8_t(ZELPacketVoice)), p0), 0);
    ASSERT_TRUE(talker.C.Send("TX1\r\n" + voice + "RX0\r\n"));
    ASSERT_GE(plain.WaitFor([&](const TPkt& p) { return p.Type == ZELPacketVoice && Contains(p.Bytes, voice); }, p0), 0);
    std::vector<std::string> heard;  // the plain member's voice packets: F frame, S silence, V voice
    for (size_t i = p0; i < plain.P.size(); ++i) {
        const std::string& b = plain.P[i].Bytes;
        if (plain.P[i].Type != ZELPacketVoice) continue;
        heard.push_back(Contains(b, voice) ? "V" : Contains(b, frame) ? "F" : "S");
        if (heard.back() == "F") {
            EXPECT_EQ(b.substr(3, 65), frame);
        }
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "F");
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "F"), 1);
    EXPECT_EQ(heard.back(), "V");
    const int first = shorts.WaitFor([&](const TPkt& p) { return p.Type == uint8_t(ZELPacketShortBlock); }, s0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(shorts.P[size_t(first)].Bytes.substr(3), frame);
}

// A 600-byte CP1251 message and an 80-byte CP1251 description, on a CP1251 network of a UTF-8
// server and on a CP1251 server: the members receive a start of what was sent, in their form.
TEST_F(Members, OverLongTextsAreCutInTheirOwnCharset) {
    std::string cyr;  // "Привет, мир! " in CP1251
    for (const char* w : {"\xCF\xF0\xE8\xE2\xE5\xF2", ", ", "\xEC\xE8\xF0", "! "}) cyr += w;
    std::string message, descr;
    while (message.size() < 600) message += cyr;
    message.resize(600);
    descr = message.substr(0, 80);
    const struct {
        const char* What;
        const char* ServerCharset;
        const char* Networks;
    } rows[] = {{"a CP1251 network", "UTF-8", "Cyr|CharsetName=CP1251\n"}, {"a CP1251 server", "CP1251", "Cyr\n"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        Start(r.Networks, r.ServerCharset);
        TMember ansi, utf8, talker;
        ASSERT_NE(Join(ansi, {"a@example.org", "ANSI", "Cyr", "Town", "", 2014004, 1}), "");
        ASSERT_NE(Join(utf8, {"u@example.org", "UTF", "Cyr", "Town", "", 2014004, kCefUtf8Diff}), "");
        ASSERT_NE(Join(talker, {"t@example.org", "TALK", "Cyr", "Town", descr}), "");
        // The description, cut to 70 characters, in the UTF-8 member's list.
        const std::string cut70 = Utf8OfCp1251(descr.substr(0, 70)), cut71 = Utf8OfCp1251(descr.substr(0, 71));
        const int list = utf8.WaitFor([&](const TPkt& p) { return Contains(p.Bytes, "TALK"); });
        ASSERT_GE(list, 0);
        EXPECT_TRUE(Contains(utf8.P[size_t(list)].Bytes, cut70)) << utf8.P[size_t(list)].Bytes;
        EXPECT_FALSE(Contains(utf8.P[size_t(list)].Bytes, cut71));
        ASSERT_TRUE(WaitUntil([&] { return Contains(Listed(), "TALK"); }));
        ASSERT_TRUE(talker.C.Send("TM:<MS>" + message + "</MS>\r\n"));
        for (TMember* m : {&ansi, &utf8}) {
            const int i = m->WaitFor([](const TPkt& p) { return p.Type == ZELPacketText; });
            ASSERT_GE(i, 0);
            const std::string& p = m->P[size_t(i)].Bytes;
            const size_t at = p.find("\r\n", p.find("\r\n") + 2) + 2;
            const std::string text = p.substr(at, p.size() - at - 5);
            EXPECT_EQ(text, message.substr(0, 500));
        }
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(sd_.Wait(pid_, 20s), 0);
        pid_ = -1;
    }
}

// C1 controls and DEL of a client's description reach the LOGIN line escaped.
TEST_F(Members, LoginLineEscapesTheClientsTexts) {
    Start("Test\n", "UTF-8", "LogClientLevel=4\n");
    TMember m;
    ASSERT_EQ(Join(m, {"c1@example.org", "CTRL", "Test", "Town", "a\xC2\x85" "b\x7F" "c"}), "OK");
    ASSERT_TRUE(sd_.WaitForLog(" LOGIN")) << sd_.Get("zel.log");
    std::string login;
    for (const std::string& l : test::SplitLines(sd_.Get("zel.log")))
        if (Contains(l, " LOGIN")) login = l;
    EXPECT_TRUE(Contains(login, "Descr=`a\\x85b\\x7Fc`")) << login;
    EXPECT_FALSE(Contains(login, "\x7F")) << login;
    EXPECT_FALSE(Contains(login, "\xC2\x85")) << login;
}

}  // namespace
}  // namespace zel
