// The list files of the real program under an operator's mistakes: a networks file that is not
// read in full never costs the entries of the networks it lacks, whatever is reread, flushed or
// changed meanwhile; a networks file read in full that drops a network drops its entries; no file
// that never ends, never opens or grows while read holds the server (rereads are answered, starts
// go on, stops end); no line end an editor writes (CR alone, a CR among LF lines) costs a network
// or an entry; and no command peer flooding list changes or rereads stalls the clients or holds
// the stop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dmq_fileutils.hpp"
#include "foundation/dmq_hex.hpp"
#include "service/dmq_zel_cmd_proto.hpp"
#include "service/dmq_zel_svc_datafile.hpp"
#include "service/dmq_zel_utils.hpp"
#include "tests/support/large_lists.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/zel_client.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

struct TAnswer {
    std::string Text;  // up to and with its first CR LF; empty when none came
    std::chrono::milliseconds Took{0};
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif
// A login right after a start or reread of a large list: the network installs the list first.
constexpr int kLargeListLoginMs = kSanitizedBuild ? 60000 : 20000;

class ListFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sd_.Ok()); }

    // Runs the server in the foreground on Cfg until its command and client ports listen (within
    // Limit); its process id.
    pid_t Start(const std::string& Cfg, const std::string& Tag, std::chrono::milliseconds Limit = 10s) {
        std::filesystem::remove(sd_.Log());
        const pid_t p = sd_.Spawn({"run", Cfg}, Tag);
        for (const char* port : {"Start listening: Command", "Start listening: Client"})
            EXPECT_TRUE(sd_.WaitForLog(port, Limit)) << test::ReadWholeFile(sd_.Log());
        return p;
    }
    // SIGTERM ends it with 0 within Limit.
    bool Stop(pid_t P, std::chrono::milliseconds Limit = kSanitizedBuild ? 60s : 20s) {
        ::kill(P, SIGTERM);
        return sd_.Wait(P, Limit) == 0;
    }
    // One request line over the command port, and its answer within LimitMs.
    TAnswer Ask(const std::string& Line, int LimitMs = 3000) {
        const auto start = Clock::now();
        TAnswer a;
        a.Text = test::CommandRequest(sd_.CommandPort, Line, LimitMs);
        a.Took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return a;
    }
    std::string Get(const std::string& Name) const { return sd_.Get(Name); }
    bool Holds(const std::string& Name, const std::string& Text) const {
        return Get(Name).find(Text) != std::string::npos;
    }

    test::TServerDir sd_;
};

const std::string kHeader = "# This file was created automaticly.";


// Each way to run networks that are not a whole networks file's: the entries of the network the
// server does not run stay in the files through rereads, flushes and changes on another network,
// and once the networks file is mended they are that network's again.
TEST_F(ListFiles, EntriesOfNetworksNotInServiceOutliveEverySave) {
    const std::string now = std::to_string(::time(nullptr));
    const std::string adminMail = "k1adm@example.org";
    const std::string admin = CalcSourceId(adminMail);
    const std::string muted = CalcSourceId("k1mut@example.org");
    const std::string other = CalcSourceId("k1oth@example.org");
    const std::string lobbyMute = "Lobby|" + muted + "||||||2|u" + now;
    const std::string lobbyAdmin = "Lobby|" + admin + "|||||2|u" + now;
    const struct {
        const char* What;
        const char* Networks;  // nullptr: no networks file; "/": a directory in its place
        std::vector<std::string> Rereads;  // request lines before the change, each answered "+OK"
    } rows[] = {
        {"a rejected line", "Lobby|CharsetName=NOSUCH-XX\nNet01|ParrotEnable=yes\n", {}},
        {"a missing file", nullptr, {}},
        {"an unreadable file and DREREADMUTES", "/", {MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, "")}},
        // The reread of mutes is answered once it is done, and after the reread of all: the change
        // that follows is not undone by their installs.
        {"an unreadable file and DREREADALL", "/",
         {std::string(ZELCmdLineRereadAll), MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, "")}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        std::filesystem::remove_all(sd_.Path("networks.cfg"));
        if (r.Networks == nullptr) {
        } else if (std::string(r.Networks) == "/") {
            std::filesystem::create_directory(sd_.Path("networks.cfg"));
        } else {
            sd_.Put("networks.cfg", r.Networks);
        }
        sd_.Put("mutes.dat", lobbyMute + "\n");
        sd_.Put("admins.dat", lobbyAdmin + "\n");
        const std::string cfg = sd_.Config();
        pid_t p = Start(cfg, "kept");
        EXPECT_TRUE(sd_.LogHas("network \"Lobby\" is not in service: its entries are kept, not dropped"))
            << Get("zel.log");
        for (const std::string& line : r.Rereads) EXPECT_EQ(Ask(line).Text, "+OK\r\n");
        // A change on the network in service, and a flush of every list.
        EXPECT_EQ(Ask(MakeCmdMute("Net01", 0, other, true)).Text, "+OK\r\n");
        EXPECT_EQ(Ask(std::string(ZELCmdLineFlushData)).Text, "+OK\r\n");
        EXPECT_TRUE(WaitUntil([&] { return Holds("mutes.dat", "Net01|" + other); }, 5s)) << Get("mutes.dat");
        EXPECT_TRUE(Holds("mutes.dat", lobbyMute + "\r\n")) << Get("mutes.dat");
        EXPECT_TRUE(Holds("admins.dat", kHeader)) << Get("admins.dat");
        EXPECT_TRUE(Holds("admins.dat", lobbyAdmin + "\r\n")) << Get("admins.dat");
        EXPECT_TRUE(Stop(p));

        // The networks file mended: the entries are Lobby's again.
        std::filesystem::remove_all(sd_.Path("networks.cfg"));
        sd_.Put("networks.cfg", "Lobby\nNet01\n");
        p = Start(cfg, "mended");
        EXPECT_FALSE(sd_.LogHas("\"Lobby\" is not")) << Get("zel.log");
        test::TZelClient c;
        ASSERT_TRUE(c.Connect(sd_.ClientPort));
        EXPECT_EQ(c.Login(test::ConnectLine(adminMail, "K1ADM", "Lobby")), "ADMIN") << c.Answer;
        c.Close();
        EXPECT_EQ(Ask(std::string(ZELCmdLineFlushData)).Text, "+OK\r\n");
        EXPECT_TRUE(Holds("mutes.dat", "\nLobby|" + muted + "|")) << Get("mutes.dat");
        EXPECT_TRUE(Stop(p));
    }
}

// A networks file read in full that no longer names a network: the operator removed it, and its
// entries go with it, from the files too.
TEST_F(ListFiles, NetworkRemovedFromAWholeNetworksFileLosesItsEntries) {
    const std::string now = std::to_string(::time(nullptr));
    const std::string gone = "Lobby|" + CalcSourceId("k1mut@example.org") + "||||||2|u" + now;
    const std::string kept = "Net01|" + CalcSourceId("k2mut@example.org") + "||||||2|u" + now;
    sd_.Put("networks.cfg", "Net01\n");
    sd_.Put("mutes.dat", gone + "\n" + kept + "\n");
    const pid_t p = Start(sd_.Config(), "removed");
    EXPECT_TRUE(sd_.LogHas("network \"Lobby\" is not in the networks file: its entries are dropped"))
        << Get("zel.log");
    EXPECT_TRUE(WaitUntil([&] { return Holds("mutes.dat", kHeader); }, 5s)) << Get("mutes.dat");
    EXPECT_FALSE(Holds("mutes.dat", gone)) << Get("mutes.dat");
    EXPECT_TRUE(Holds("mutes.dat", kept)) << Get("mutes.dat");
    EXPECT_TRUE(Stop(p));
}

// A save that fails for want of descriptors leaves no staging directory behind, and a stop that
// comes before its retry still writes it: the server under a small open-files limit, every
// descriptor held by a peer, a mute from a member; the peers go and a SIGTERM comes within the
// retry's pause.
TEST_F(ListFiles, SaveWaitingForItsRetryIsWrittenAtTheStop) {
    // The sanitizers' build checks a caught exception's type through a pipe of its own, which a
    // server out of descriptors cannot open: it would abort on the failed save's exception.
    if (kSanitizedBuild) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    const std::string adminMail = "k3adm@example.org";
    const std::string muted = CalcSourceId("k3mut@example.org");
    sd_.Put("networks.cfg", "Net01\n");
    sd_.Put("admins.dat", "Net01|" + CalcSourceId(adminMail) + "|||||2|u" + std::to_string(::time(nullptr)) + "\n");
    const pid_t p = Start(sd_.Config("server.ini", true, "", "", "ClientHandshakeTimeout=20\n"), "nofile");
    test::TZelClient admin;
    ASSERT_TRUE(admin.Connect(sd_.ClientPort));
    ASSERT_EQ(admin.Login(test::ConnectLine(adminMail, "K3ADM", "Net01")), "ADMIN") << admin.Answer;
    // A member once it is in the member list.
    ASSERT_TRUE(admin.PumpUntil([&] { return admin.Heard("<ON>K3ADM</ON>"); }, 5000));

    rlimit lim{};
    ASSERT_EQ(::prlimit(p, RLIMIT_NOFILE, nullptr, &lim), 0);
    const int limit = test::OpenDescriptorCount(p) + 16;
    lim.rlim_cur = rlim_t(limit);
    ASSERT_EQ(::prlimit(p, RLIMIT_NOFILE, &lim, nullptr), 0);
    std::vector<int> peers;
    for (int i = 1; i <= 64 && test::OpenDescriptorCount(p) < limit; ++i) {
        const int before = test::OpenDescriptorCount(p);
        const int fd = test::ConnectLoopback(sd_.ClientPort, ("127.0.9." + std::to_string(i)).c_str());
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        WaitUntil([&] { return test::OpenDescriptorCount(p) > before; }, 2s);
    }
    ASSERT_GE(test::OpenDescriptorCount(p), limit);

    ASSERT_TRUE(admin.Send("MC:<IP>" + muted + "</IP>\r\n"));
    EXPECT_TRUE(sd_.WaitForLog("ERROR: Saving list of muted clients: ")) << Get("zel.log");
    const auto leftovers = [&] {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(sd_.Dir()))
            if (e.path().filename().string().find(DataFileMoverPrefix) != std::string::npos)
                found.push_back(e.path().filename().string());
        return found;
    };
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    for (int fd : peers) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return test::OpenDescriptorCount(p) < limit - 8; }, 5s));
    EXPECT_TRUE(Stop(p)) << Get("nofile.err");
    EXPECT_TRUE(Holds("mutes.dat", "Net01|" + muted + "|")) << Get("mutes.dat");
    EXPECT_FALSE(sd_.LogHas("Changes not saved")) << Get("zel.log");
}

// Files that never end, never open, are no file or are too large: a reread of one is answered
// "-ERROR" at once, a start with one as a list file (or as the networks file) logs it and runs, a
// configuration that is a FIFO ends the program; every stop afterwards ends as usual.
TEST_F(ListFiles, FilesThatAreNoListsNeverHoldTheServer) {
    const std::string fifo = sd_.Path("fifo"), dir = sd_.Path("dir"), big = sd_.Path("big.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, ReadFileSizeCap + 1), 0);  // sparse
        ::close(fd);
    }
    const std::vector<std::string> paths = {"/dev/zero", fifo, dir, big};
    sd_.Put("networks.cfg", "Lobby\n");

    pid_t p = Start(sd_.Config(), "rereads");
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const TAnswer a = Ask(MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, path));
        EXPECT_EQ(a.Text, "-ERROR\r\n");
        EXPECT_LT(a.Took, 1000ms);
    }
    EXPECT_TRUE(Stop(p, 5s));

    // At start: each as a list file, the FIFO also as the networks file.
    const std::string cfg =
        sd_.Config("server.ini", true, "",
                   "MutesFileName=/dev/zero\nBlocksFileName=" + fifo + "\nAdminsFileName=" + dir +
                       "\nRightsFileName=" + big + "\n");
    std::string ini = test::ReadWholeFile(cfg);
    const std::string networksKey = "NetworksFileName=" + sd_.Path("networks.cfg");
    ASSERT_NE(ini.find(networksKey), std::string::npos);
    ini.replace(ini.find(networksKey), networksKey.size(), "NetworksFileName=" + fifo);
    test::WriteWholeFile(cfg, ini);
    p = Start(cfg, "start");
    for (const std::string& line : {std::string("ERROR: Networks: "), std::string("ERROR: Read mutes: /dev/zero: "),
                                    "ERROR: Read blocks: " + fifo, "ERROR: Read admins: " + dir,
                                    "ERROR: Read rights: " + big})
        EXPECT_TRUE(sd_.LogHas(line)) << line << "\n" << Get("zel.log");
    EXPECT_TRUE(sd_.LogHas("not a regular file")) << Get("zel.log");
    EXPECT_TRUE(Stop(p, 5s));

    // A configuration that is a FIFO: the program ends with its error instead of waiting.
    const test::TProgramRun r = sd_.Run({"run", fifo}, "fifo-config");
    EXPECT_NE(r.Code, -1);
    EXPECT_NE(r.Code, 0) << r.Out;
}

// Files that grow while they are read or give more than their size: the server's own log (each
// warning of the read lands in it), the server's page map (size 0, without end) and a file another
// process keeps appending to. Each reread is answered "-ERROR" promptly, the log stays small, and
// the stop afterwards ends as usual. Whether a file grows while it is read is up to the scheduler
// (on a busy machine the appender or the log writer may not run during a read of a few
// milliseconds): a reread that saw no growth is answered "+OK" and tried again.
TEST_F(ListFiles, FilesThatGrowWhileReadAreRefused) {
    const std::string growing = sd_.Path("growing.dat");
    {
        std::string start;
        while (start.size() < (size_t(256) << 10)) start += "Lobby|not an id|appended line\n";
        sd_.Put("growing.dat", start);
    }
    std::atomic<bool> stop{false};
    std::thread appender([&] {
        const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;
        const std::string line = "Lobby|not an id|appended line\n";
        for (int i = 0; !stop && i < 200000; ++i) {
            if (::write(fd, line.data(), line.size()) < 0) break;
            std::this_thread::sleep_for(100us);
        }
        ::close(fd);
    });
    sd_.Put("networks.cfg", "Lobby\n");
    const pid_t p = Start(sd_.Config(), "growing");
    for (const std::string& path : {sd_.Log(), std::string("/proc/self/pagemap"), growing}) {
        SCOPED_TRACE(path);
        // Each try logs at most a few lines: twenty keep the log small.
        TAnswer a;
        for (int i = 0; i < 20 && (i == 0 || a.Text == "+OK\r\n"); ++i) {
            a = Ask(MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, path), 10000);
            // A reader that followed the growth would never answer; a prompt refusal takes
            // milliseconds.
            EXPECT_LT(a.Took, 5000ms);
        }
        EXPECT_EQ(a.Text, "-ERROR\r\n");
    }
    stop = true;
    appender.join();
    EXPECT_TRUE(sd_.WaitForLog("more lines refused")) << Get("zel.log");
    EXPECT_LT(std::filesystem::file_size(sd_.Log()), 64u * 1024) << Get("zel.log");
    const auto stopStart = Clock::now();
    EXPECT_TRUE(Stop(p, 5s));
    EXPECT_LT(Clock::now() - stopStart, 5s);
}

// The time a daemon takes to do something, by the clock of this test.
template <class Fn>
std::chrono::milliseconds Timed(Fn F) {
    const auto start = Clock::now();
    F();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A list of 300,000 mutes (about 42 MB, within the read cap): read in time that grows as n log n,
// a daemon starts with it and answers within a few seconds, a reread of it (and of a file whose
// 300,000 entries are all others) is answered within a few seconds, and SIGTERM during a reread
// ends the server promptly (the reread given up, as the log says), the file as it was. Under the
// sanitizers every step is several times slower (the test takes about 20 s there). A step takes
// 2 to 3 s here and a stop about 1 s, up to 8 s and 2.8 s with five test suites at once: the
// bounds hold on a machine three times slower and still catch a reread that grew quadratically
// (minutes) or a stop that hangs.
TEST_F(ListFiles, LargeListStartsRereadsAndStopsInTime) {
    const int lines = 300000;
    const std::chrono::milliseconds step = kSanitizedBuild ? 60s : 25s, stop = kSanitizedBuild ? 30s : 10s;
    const std::string mutes = test::LargeMutesFile("Lobby", lines, "big");
    const std::string others = test::LargeMutesFile("Lobby", lines, "other");
    ASSERT_LT(mutes.size(), size_t(ReadFileSizeCap));
    sd_.Put("networks.cfg", "Lobby\n");
    sd_.Put("mutes.dat", mutes);
    sd_.Put("others.dat", others);
    const std::string cfg = sd_.Config();

    test::TProgramRun started;
    const auto startTook = Timed([&] { started = sd_.Run({"daemon", cfg}, "daemon"); });
    ASSERT_EQ(started.Code, 0) << started.Out << started.Err;
    EXPECT_LT(startTook, step);
    const pid_t p = sd_.DaemonPid();
    ASSERT_GT(p, 0);
    TAnswer a = Ask(std::string(ZELCmdLinePid), int(step.count()));
    EXPECT_EQ(a.Text, "+1\r\n");
    EXPECT_LT(a.Took, step);

    for (const std::string& file : {std::string(), sd_.Path("others.dat"), std::string()}) {
        SCOPED_TRACE(file.empty() ? "the configured file" : file);
        a = Ask(MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, file), int(step.count()));
        EXPECT_EQ(a.Text, "+OK\r\n");
        EXPECT_LT(a.Took, step);
    }

    // The network has installed the last list (its own requests wait behind the install).
    a = Ask(MakeCmdListNetwork("Lobby"), int(step.count()));
    EXPECT_FALSE(a.Text.empty());
    // A reread running when SIGTERM comes: given up (or done, should it have been quicker).
    const int fd = test::ConnectLoopback(sd_.CommandPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, sd_.Path("others.dat"))));
    // The log has a line for each reread of that file as it begins: the second is this one.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string log = Get("zel.log"), line = "Reread mutes from: " + sd_.Path("others.dat");
            return log.find(line) != log.rfind(line);
        },
        step));
    const auto stopTook = Timed([&] {
        ::kill(p, SIGTERM);
        EXPECT_TRUE(WaitUntil([&] { return !test::ProcessAlive(p); }, stop));
    });
    EXPECT_LT(stopTook, stop);
    std::string answer;
    char buf[64];
    while (zeltest::PollFor(fd, POLLIN, 0)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    EXPECT_TRUE(sd_.LogHas("WARNING: Reread mutes: " + sd_.Path("others.dat") + ": reading given up at the stop") ||
                answer.find("+OK\r\n") != std::string::npos)
        << answer << Get("zel.log").substr(0, 4000);
    EXPECT_TRUE(Get("mutes.dat") == mutes) << "mutes.dat changed";
    EXPECT_TRUE(Get("others.dat") == others);
    std::printf("start %lld ms, stop during a reread %lld ms (%s)\n", static_cast<long long>(startTook.count()),
                static_cast<long long>(stopTook.count()), sd_.LogHas("given up at the stop") ? "given up" : "done first");
}

// A LF, a CR and a CR LF each end a line of the networks file and of the list files: a networks
// file whose lines end in CR alone, or one whose CR joins two LF lines, runs every network it
// names, and after the start and a flush every list entry of every network is still in its file.
TEST_F(ListFiles, EveryLineEndKeepsEveryNetworkAndEntry) {
    const std::string now = std::to_string(::time(nullptr));
    const std::vector<std::string> nets = {"Main", "Net2", "Net3"};
    const struct {
        const char* What;
        std::string Networks;
        std::string Eol;  // of the list files
    } rows[] = {
        {"CR alone", "Main|\rNet2|MaxClients=10\rNet3|\r", "\r"},
        {"a CR joining two LF lines", "Main|\nNet2|MaxClients=10\rNet3|\n", "\n"},
        {"CR LF", "Main|\r\nNet2|MaxClients=10\r\nNet3|\r\n", "\r\n"},
        {"LF", "Main|\nNet2|MaxClients=10\nNet3|\n", "\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        sd_.Put("networks.cfg", r.Networks);
        std::string blocks = "# by hand" + r.Eol, admins, modes;
        for (size_t i = 0; i < nets.size(); ++i) {
            blocks += nets[i] + "|" + CalcSourceId("k6blk" + nets[i] + "@example.org") + "||||||2|u" + now + r.Eol;
            admins += nets[i] + "|" + CalcSourceId("k6adm" + nets[i] + "@example.org") + "|||||2|u" + now + r.Eol;
            modes += nets[i] + (i == 1 ? "|0|1" : "|1|0") + r.Eol;
        }
        sd_.Put("blocks.dat", blocks);
        sd_.Put("admins.dat", admins);
        sd_.Put("modes.dat", modes);
        const pid_t p = Start(sd_.Config(), "lineends");
        for (const std::string& n : nets) EXPECT_TRUE(sd_.LogHas(" Net: \"" + n + "\"")) << Get("zel.log");
        EXPECT_TRUE(sd_.LogHas(" Net: \"Net2\", options: MaxClients=10")) << Get("zel.log");
        EXPECT_FALSE(sd_.LogHas("its entries are dropped")) << Get("zel.log");
        EXPECT_EQ(Ask(std::string(ZELCmdLineFlushData)).Text, "+OK\r\n");
        for (const char* file : {"blocks.dat", "admins.dat", "modes.dat"})
            EXPECT_TRUE(WaitUntil([&] { return Holds(file, kHeader); }, 5s)) << file << ": " << Get(file);
        for (size_t i = 0; i < nets.size(); ++i) {
            EXPECT_TRUE(Holds("blocks.dat", "\n" + nets[i] + "|" + CalcSourceId("k6blk" + nets[i] + "@example.org") + "|"))
                << Get("blocks.dat");
            EXPECT_TRUE(Holds("admins.dat", "\n" + nets[i] + "|" + CalcSourceId("k6adm" + nets[i] + "@example.org") + "|"))
                << Get("admins.dat");
            EXPECT_TRUE(Holds("modes.dat", "\n" + nets[i] + (i == 1 ? "|0|1\r\n" : "|1|0\r\n"))) << Get("modes.dat");
        }
        EXPECT_TRUE(Stop(p));
    }
}

// A reread of blocks.dat as an operator's editor leaves it: whatever its lines end with, the blocks
// it holds are in force after the "+OK" (a blocked client stays blocked, a block added by hand
// holds), and a flush then writes every entry back; a file without the blocks lifts them.
TEST_F(ListFiles, RereadOfEveryLineEndKeepsTheBlocksItHolds) {
    const std::string now = std::to_string(::time(nullptr));
    const std::string aMail = "k7blk@example.org", bMail = "k7new@example.org";
    const std::string a = "Lobby|" + CalcSourceId(aMail) + "||||||2|u" + now;
    const std::string b = "Lobby|" + CalcSourceId(bMail) + "||||||2|u" + now;
    sd_.Put("networks.cfg", "Lobby\n");
    sd_.Put("blocks.dat", a + "\n");
    const pid_t p = Start(sd_.Config(), "reread");
    const auto login = [&](const std::string& Mail) {
        test::TZelClient c;
        if (!c.Connect(sd_.ClientPort)) return std::string("no connection");
        return c.Login(test::ConnectLine(Mail, "K7", "Lobby"));
    };
    EXPECT_EQ(login(aMail), "BLOCK");
    const struct {
        const char* What;
        std::string File;
        const char* A;  // the logins' answers after the reread
        const char* B;
    } rows[] = {
        {"CR alone", kHeader + "\r#\r\r" + a + "\r" + b + "\r", "BLOCK", "BLOCK"},
        {"CR and a final CR LF", kHeader + "\r#\r\r" + a + "\r\n", "BLOCK", "OK"},
        {"LF, no blocks", kHeader + "\n", "OK", "OK"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        sd_.Put("blocks.dat", r.File);
        EXPECT_EQ(Ask(MakeCmdReread(TZELCmdRereadList::fcrl_Blocks, "")).Text, "+OK\r\n");
        EXPECT_EQ(login(aMail), r.A);
        EXPECT_EQ(login(bMail), r.B);
        EXPECT_EQ(Ask(std::string(ZELCmdLineFlushData)).Text, "+OK\r\n");
        EXPECT_TRUE(WaitUntil([&] { return Holds("blocks.dat", kHeader + "\r\n"); }, 5s)) << Get("blocks.dat");
        EXPECT_EQ(Holds("blocks.dat", "\r\n" + a + "|"), std::string(r.A) == "BLOCK") << Get("blocks.dat");
        EXPECT_EQ(Holds("blocks.dat", "\r\n" + b + "|"), std::string(r.B) == "BLOCK") << Get("blocks.dat");
        EXPECT_FALSE(sd_.LogHas("WARNING: Reread blocks")) << Get("zel.log");
    }
    EXPECT_TRUE(Stop(p));
}

// A command peer that pipelines requests answered at once and reads its answers: 100,000 mutes
// of distinct clients, or 20,000 rereads of all lists with a mutes file of 10,000 lines. It queues
// no more than a request's work ahead of everyone else: meanwhile a text between two clients and
// another connection's process id come within a second, and SIGTERM ends the server within 3 s.
TEST_F(ListFiles, CommandFloodsNeitherStallClientsNorHoldTheStop) {
    const std::string now = std::to_string(::time(nullptr));
    std::string mutes, rereads;
    for (int i = 0; i < 100000; ++i)
        mutes += MakeCmdMute("Lobby", 0, CalcSourceId("flood" + std::to_string(i) + "@example.org"), true);
    std::string mutesFile;
    for (int i = 0; i < 10000; ++i)
        mutesFile += "Lobby|" + CalcSourceId("muted" + std::to_string(i) + "@example.org") + "||||||2|u" + now + "\n";
    for (int i = 0; i < 20000; ++i) rereads += std::string(ZELCmdLineRereadAll);
    const struct {
        const char* What;
        const std::string& Flood;
        const std::string& MutesFile;
        size_t Answers;  // taken before the probes
    } rows[] = {{"mutes", mutes, "", 2000}, {"rereads of all lists", rereads, mutesFile, 3}};
    sd_.Put("networks.cfg", "Lobby\n");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        sd_.Put("mutes.dat", r.MutesFile);
        const pid_t p = Start(sd_.Config(), "flood");
        test::TZelClient a, b;
        ASSERT_TRUE(a.Connect(sd_.ClientPort) && b.Connect(sd_.ClientPort));
        ASSERT_EQ(a.Login(test::ConnectLine("k1aaa@example.org", "K1AAA", "Lobby")), "OK") << a.Answer;
        ASSERT_EQ(b.Login(test::ConnectLine("k1bbb@example.org", "K1BBB", "Lobby")), "OK") << b.Answer;
        // Both members once their joins are done: a text goes through.
        ASSERT_TRUE(WaitUntil([&] { return a.Send("TM:<MS>ready</MS>\r\n") && b.PumpUntil([&] { return b.Heard("ready"); }, 100); }, 5s));

        const int fd = test::ConnectLoopback(sd_.CommandPort);
        ASSERT_GE(fd, 0);
        std::atomic<size_t> answered{0};
        std::thread sender([&] { (void)test::SendAll(fd, r.Flood); });
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                answered += size_t(n);
            }
        });
        EXPECT_TRUE(WaitUntil([&] { return answered.load() >= 5 * r.Answers; }, 10s));
        for (int probe = 0; probe < 3; ++probe) {
            const std::string mark = "probe" + std::to_string(probe);
            const auto start = Clock::now();
            ASSERT_TRUE(a.Send("TM:<MS>" + mark + "</MS>\r\n"));
            EXPECT_TRUE(b.PumpUntil([&] { return b.Heard(mark); }, 1000)) << mark;
            EXPECT_LT(Clock::now() - start, 1000ms);
            const TAnswer pid = Ask(std::string(ZELCmdLinePid), 1000);
            EXPECT_EQ(pid.Text, "+1\r\n");
            EXPECT_LT(pid.Took, 1000ms);
        }
        const auto stopStart = Clock::now();
        EXPECT_TRUE(Stop(p, 3s));
        EXPECT_LT(Clock::now() - stopStart, 3s);
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        reader.join();
        ::close(fd);
    }
}

// A mute line of Network for Id in the server's own form, set at Start (Unix seconds) for Duration
// seconds (0: permanent).
std::string MuteLine(const std::string& Network, const std::string& Id, int64_t Start, int Duration = 0) {
    return Network + "|" + Id + "||||||2|u" + std::to_string(Start) + "||||||2||" +
           (Duration > 0 ? std::to_string(Duration) : std::string()) + "\r\n";
}

// The line of Id in a list file's text ("" when none).
std::string LineOf(const std::string& Text, const std::string& Id) {
    const size_t at = Text.find("|" + Id + "|");
    if (at == std::string::npos) return "";
    const size_t start = Text.rfind('\n', at), end = Text.find('\r', at);
    return Text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// An answer that has come on a command connection by now ("" when none).
std::string AnswerSoFar(int Fd) {
    std::string in;
    char buf[256];
    while (zeltest::PollFor(Fd, POLLIN, 0)) {
        const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
    }
    return in;
}

// A save of mutes fails (mutes.dat became a directory: no save can replace it, not even root's),
// the operator mends the file by hand and rereads it, and SIGTERM comes before the retry: the
// stop writes the list as it is, so the file holds what the operator wrote (and a change made
// after the reread), never the lines of the failed save. Likewise when every save held.
TEST_F(ListFiles, StopAfterARereadWritesWhatTheOperatorWrote) {
    const int64_t now = ::time(nullptr);
    const std::string a = CalcSourceId("k6aaa@example.org"), b = CalcSourceId("k6bbb@example.org"),
                      c = CalcSourceId("k6ccc@example.org"), d = CalcSourceId("k6ddd@example.org"),
                      e = CalcSourceId("k6eee@example.org");
    const struct {
        const char* What;
        bool SaveFails;
        bool ChangeAfter;  // a mute of e after the reread
    } rows[] = {{"failed save", true, false},
                {"failed save, a change after the reread", true, true},
                {"saves held", false, false},
                {"saves held, a change after the reread", false, true}};
    sd_.Put("networks.cfg", "Lobby\n");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        std::filesystem::remove_all(sd_.Path("mutes.dat"));
        sd_.Put("mutes.dat", MuteLine("Lobby", a, now) + MuteLine("Lobby", b, now));
        const pid_t p = Start(sd_.Config(), "mended");
        if (r.SaveFails) {
            std::filesystem::remove(sd_.Path("mutes.dat"));
            ASSERT_TRUE(std::filesystem::create_directory(sd_.Path("mutes.dat")));
            sd_.Put("mutes.dat/keep", "x");
        }
        // A change the server answers: saved, or its save fails.
        EXPECT_EQ(Ask(MakeCmdMute("Lobby", 0, c, true)).Text, "+OK\r\n");
        if (r.SaveFails)
            EXPECT_TRUE(sd_.WaitForLog("ERROR: Saving list of muted clients: ")) << Get("zel.log");
        else
            EXPECT_TRUE(WaitUntil([&] { return Holds("mutes.dat", "|" + c + "|"); }, 5s)) << Get("mutes.dat");

        // The operator's file: b and c gone, d added.
        std::filesystem::remove_all(sd_.Path("mutes.dat"));
        sd_.Put("mutes.dat", MuteLine("Lobby", a, now) + MuteLine("Lobby", d, now));
        EXPECT_EQ(Ask(MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, "")).Text, "+OK\r\n");
        if (r.ChangeAfter) {
            EXPECT_EQ(Ask(MakeCmdMute("Lobby", 0, e, true)).Text, "+OK\r\n");
            EXPECT_TRUE(WaitUntil([&] { return Holds("mutes.dat", "|" + e + "|"); }, 5s)) << Get("mutes.dat");
        }
        EXPECT_TRUE(Stop(p)) << Get("mended.err");
        const std::string file = Get("mutes.dat");
        for (const std::string& id : {a, d}) EXPECT_NE(LineOf(file, id), "") << id << "\n" << file;
        for (const std::string& id : {b, c}) EXPECT_EQ(LineOf(file, id), "") << id << "\n" << file;
        EXPECT_EQ(LineOf(file, e) != "", r.ChangeAfter) << file;
        EXPECT_FALSE(sd_.LogHas("Changes not saved")) << Get("zel.log");
    }
}

// SIGTERM while the start reads a list of 400,000 lines: the reads are given up and the start
// ends there; no client port ever takes a connection (a prober tries every millisecond) and
// none is opened. Its healthy neighbour: the same start without the signal opens the ports and a
// client logs in.
TEST_F(ListFiles, StopDuringTheStartsReadOpensNoPort) {
    sd_.Put("networks.cfg", "Lobby\n");
    sd_.Put("mutes.dat", test::LargeMutesFile("Lobby", 400000, "start"));
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "SIGTERM during the read" : "no signal");
        std::filesystem::remove(sd_.Log());
        const std::string cfg = sd_.Config();
        std::atomic<bool> probing{true};
        std::atomic<int> accepted{0};
        std::thread prober([&] {
            while (probing) {
                const int fd = test::ConnectLoopback(sd_.ClientPort);
                if (fd >= 0) {
                    ++accepted;
                    ::close(fd);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        const pid_t p = sd_.Spawn({"run", cfg}, "startstop");
        if (stop) {
            // The lists are read right after the networks.
            EXPECT_TRUE(sd_.WaitForLog("List of networks is loaded")) << Get("zel.log");
            ::kill(p, SIGTERM);
            EXPECT_EQ(sd_.Wait(p, 20s), 0) << Get("startstop.err");
            probing = false;
            prober.join();
            EXPECT_EQ(accepted.load(), 0);
            EXPECT_FALSE(sd_.LogHas("Start listening")) << Get("zel.log");
            EXPECT_TRUE(sd_.LogHas("reading given up at the stop")) << Get("zel.log");
        } else {
            EXPECT_TRUE(sd_.WaitForLog("Start listening: Client", kSanitizedBuild ? 60s : 20s)) << Get("zel.log");
            EXPECT_TRUE(WaitUntil([&] { return accepted.load() > 0; }, 5s));
            probing = false;
            prober.join();
            // From an address of its own: the prober's many connections count against theirs.
            test::TZelClient client;
            ASSERT_TRUE(client.Connect(sd_.ClientPort, "127.0.7.7"));
            // The network installs the large list at its first run: the answer may wait for it.
            EXPECT_EQ(client.Login(test::ConnectLine("k7usr@example.org", "K7USR", "Lobby"), kLargeListLoginMs), "OK")
                << client.Answer;
            client.Close();
            EXPECT_TRUE(Stop(p));
        }
    }
}

// An owner's 20 mutes (or 20 unmutes) sent 5 ms apart while a reread reads a list of 300,000
// lines: every one is kept by the reread's install and written by the flush after it, beside the
// operator's own change of the file (a mute of another client added before the reread). The same
// edits after the reread (of a small file): as ever.
TEST_F(ListFiles, OwnerEditsDuringARereadAreKept) {
    const int64_t now = ::time(nullptr);
    std::vector<std::string> targets;
    for (int i = 0; i < 20; ++i) targets.push_back(CalcSourceId("k8t" + std::to_string(i) + "@example.org"));
    const std::string byOperator = CalcSourceId("k8op@example.org");
    // The reads the edits come during are long; the others need no large file.
    const std::string big = test::LargeMutesFile("Lobby", 300000, "edits"), small = test::LargeMutesFile("Lobby", 10, "edits");
    std::string targetLines;
    for (const std::string& t : targets) targetLines += MuteLine("Net01", t, now);
    const std::chrono::milliseconds step = kSanitizedBuild ? 60s : 15s;
    const struct {
        const char* What;
        bool Unmute;
        bool During;
    } rows[] = {{"mutes during the read", false, true},
                {"unmutes during the read", true, true},
                {"mutes after the read", false, false},
                {"unmutes after the read", true, false}};
    sd_.Put("networks.cfg", "Lobby\nNet01\n");
    // One round: false when a "during" round's read ended before the edits were carried out (on a
    // busy machine the edits can lag the read): that round proved nothing and is tried again.
    const auto round = [&](const auto& r) -> bool {
        const std::string& lobby = r.During ? big : small;
        sd_.Put("mutes.dat", lobby + (r.Unmute ? targetLines : std::string()));
        const pid_t p = Start(sd_.Config(), "edits", step);
        test::TZelClient owner;
        EXPECT_TRUE(owner.Connect(sd_.ClientPort));
        EXPECT_EQ(owner.Login(test::ConnectLine(sd_.OwnerEMail, "K8OWN", "Net01"), kLargeListLoginMs), "OWNER")
            << owner.Answer;
        // The operator's change, then the reread of the file.
        sd_.Put("mutes.dat", lobby + (r.Unmute ? targetLines : std::string()) + MuteLine("Net01", byOperator, now));
        const int fd = test::ConnectLoopback(sd_.CommandPort);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(test::SendAll(fd, MakeCmdReread(TZELCmdRereadList::fcrl_Mutes, "")));
        std::string answer;
        const auto answered = [&] {
            answer += AnswerSoFar(fd);
            return answer.find("\r\n") != std::string::npos;
        };
        // The owner says something now and then while it waits, so that a slow read does not
        // outlast its activity time-out.
        const auto awaitAnswer = [&] {
            const auto end = Clock::now() + step;
            while (!answered() && Clock::now() < end) {
                owner.Send("TM:<MS>waiting</MS>\r\n");
                WaitUntil(answered, 1s);
                owner.Pump(0);
            }
            return answered();
        };
        if (r.During)
            EXPECT_TRUE(sd_.WaitForLog("Reread mutes: default: ")) << Get("zel.log");
        else
            EXPECT_TRUE(awaitAnswer());
        for (const std::string& t : targets) {
            EXPECT_TRUE(owner.Send((r.Unmute ? "UM:<IP>" : "MC:<IP>") + t + "</IP>\r\n"));
            std::this_thread::sleep_for(5ms);
        }
        // The owner is sent the list once the network has carried its edits out: the last edit's
        // count (one more with the operator's entry, once the reread is installed).
        const int last = r.Unmute ? 0 : 20;
        const auto heard = [&](int Count) {
            for (const char type : {'\x09', '\x87'})
                if (owner.Heard(std::string(1, type) + std::to_string(Count) + "\r\n")) return true;
            return false;
        };
        EXPECT_TRUE(owner.PumpUntil([&] { return heard(last) || heard(last + 1); }, int(step.count())));
        // The edits came while the reread read: its answer comes only now.
        const bool during = !r.During || !answered();
        if (r.During) {
            EXPECT_TRUE(awaitAnswer());
        }
        EXPECT_EQ(answer, "+OK\r\n");
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(Ask(std::string(ZELCmdLineFlushData), int(step.count())).Text, "+OK\r\n");
        const std::string file = Get("mutes.dat");
        int kept = 0;
        for (const std::string& t : targets) kept += LineOf(file, t).empty() ? 0 : 1;
        EXPECT_EQ(kept, r.Unmute ? 0 : 20);
        EXPECT_NE(LineOf(file, byOperator), "");
        EXPECT_NE(LineOf(file, CalcSourceId("edits0@example.org")), "");
        EXPECT_TRUE(Stop(p));
        return during;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        bool during = false;
        for (int attempt = 0; attempt < 4 && !during && !HasFailure(); ++attempt) during = round(r);
        EXPECT_TRUE(during) << "the read ended before the edits, four times";
    }
}

// A mute (or block) of a client just after its timed one ended, while the ended entry is still
// listed (the housekeeping takes it out within about a second): the new one holds (the member is
// muted, its floor request refused) and its entry is in the file after a flush. The healthy
// neighbour: the same once the housekeeping took the ended entry out.
TEST_F(ListFiles, MuteJustAfterATimedOneEndedHolds) {
    const struct {
        const char* What;
        bool Block;
        bool AfterHousekeeping;
    } rows[] = {{"mute before the housekeeping", false, false},
                {"block before the housekeeping", true, false},
                {"mute after the housekeeping", false, true}};
    sd_.Put("networks.cfg", "Lobby\n");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.What);
        sd_.Put("mutes.dat", "");
        sd_.Put("blocks.dat", "");
        const pid_t p = Start(sd_.Config(), "ended");
        const std::string mail = "k9mem@example.org", id = CalcSourceId(mail);
        const std::string list = r.Block ? "blocks.dat" : "mutes.dat";
        test::TZelClient member;
        if (!r.Block) {
            ASSERT_TRUE(member.Connect(sd_.ClientPort));
            ASSERT_EQ(member.Login(test::ConnectLine(mail, "K9MEM", "Lobby")), "OK") << member.Answer;
            // A member once granted the floor (the mute takes it back).
            EXPECT_TRUE(member.PumpUntil(
                [&] {
                    if (member.Grants == 0) member.Send("TX0\r\n");
                    return member.Grants > 0;
                },
                5000));
        }
        const auto timed = r.Block ? MakeCmdBlock("Lobby", 1, id, true) : MakeCmdMute("Lobby", 1, id, true);
        EXPECT_EQ(Ask(timed).Text, "+OK\r\n");
        std::string line;
        EXPECT_TRUE(WaitUntil([&] { return !(line = LineOf(Get(list), id)).empty(); }, 5s)) << Get(list);
        // Its end: Start (field 9, "u" and the seconds) and 1 s.
        const std::vector<std::string> fields = [&] {
            std::vector<std::string> f;
            size_t i = 0;
            for (size_t j; (j = line.find('|', i)) != std::string::npos; i = j + 1) f.push_back(line.substr(i, j - i));
            f.push_back(line.substr(i));
            return f;
        }();
        ASSERT_GT(fields.size(), 8u) << line;
        const int64_t end = std::atoll(fields[8].c_str() + 1) + 1;
        if (r.AfterHousekeeping) {
            EXPECT_TRUE(WaitUntil([&] { return LineOf(Get(list), id).empty(); }, 10s)) << Get(list);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return ::time(nullptr) >= end; }, 5s));
        }
        const auto again = r.Block ? MakeCmdBlock("Lobby", 0, id, true) : MakeCmdMute("Lobby", 0, id, true);
        EXPECT_EQ(Ask(again).Text, "+OK\r\n");
        if (!r.AfterHousekeeping) {
            EXPECT_LT(::time(nullptr), end + 1) << "too late: the housekeeping may have run";
        }
        // Past every housekeeping that could take the ended entry out.
        EXPECT_TRUE(WaitUntil([&] { return ::time(nullptr) >= end + 2; }, 5s));
        EXPECT_EQ(Ask(std::string(ZELCmdLineFlushData)).Text, "+OK\r\n");
        line = LineOf(Get(list), id);
        EXPECT_NE(line, "") << Get(list);
        EXPECT_TRUE(!line.empty() && line.back() == '|') << line;  // no duration: the new, permanent entry
        if (!r.Block) {
            const uint64_t grants = member.Grants;
            member.Send("TX0\r\n");
            member.Pump(1000);
            EXPECT_EQ(member.Grants, grants) << "the member may talk";
        }
        EXPECT_TRUE(Stop(p));
    }
}

// An owner file that cannot be read is told at start, as the other lists are.
TEST_F(ListFiles, UnreadableOwnerFileIsToldAtStart) {
    const std::string fifo = sd_.Path("owner-fifo"), dir = sd_.Path("owner-dir");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    sd_.Put("networks.cfg", "Lobby\n");
    for (const std::string& owner : {fifo, dir}) {
        SCOPED_TRACE(owner);
        const pid_t p = Start(sd_.Config("server.ini", true, "", "OwnerFileName=" + owner + "\n"), "owner");
        EXPECT_TRUE(sd_.LogHas("ERROR: Read owner: " + owner + ": ")) << Get("zel.log");
        EXPECT_TRUE(Stop(p, 5s));
    }
}

}  // namespace
}  // namespace zel
