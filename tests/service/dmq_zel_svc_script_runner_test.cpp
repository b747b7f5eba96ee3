#include "service/dmq_zel_svc_script_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dmq_syscharset.hpp"
#include "tests/support/temp_dir.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Polls Done every 5 ms until it holds or Limit passed.
template <class Fn>
bool Within(Fn Done, std::chrono::milliseconds Limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ScriptRunner : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Writes its arguments after the first, one a line, into the file named by the first.
        script_ = Path("mark.sh");
        Put(script_, "#!/bin/sh\nout=\"$1\"\nshift\nfor a in \"$@\"; do echo \"$a\"; done > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
        ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
    }
    std::unique_ptr<TZELScriptJob> Job(const std::string& Mark, std::vector<UnicodeString> Args = {}) {
        auto j = std::make_unique<TZELScriptJob>();
        j->Program = WidenStrU(script_);
        j->Args[0] = WidenStrU(Path(Mark));
        for (size_t i = 0; i < Args.size(); ++i) j->Args[i + 1] = Args[i];
        j->Count = int32_t(Args.size()) + 1;
        return j;
    }
    // What the runner told, in order: the first argument's file name and whether it started.
    struct TTold {
        std::string Mark;
        bool Started;
    };
    TZELScriptRunner::TStartedEvent Recorder() {
        return [this](const TZELScriptJob& J, bool Started) {
            std::lock_guard<std::mutex> g(mu_);
            told_.push_back({std::filesystem::path(UnicodeToUtf8A(J.Args[0])).filename().string(), Started});
        };
    }
    std::vector<TTold> Told() {
        std::lock_guard<std::mutex> g(mu_);
        return told_;
    }

    std::string script_;
    std::mutex mu_;
    std::vector<TTold> told_;
};

// At most Limit starts wait: one more is refused and stays with the caller. The waiting ones start
// in order, each program with its arguments (an empty one as one blank); a program that cannot
// start is told as such. The command line for the log quotes what holds a blank.
TEST_F(ScriptRunner, BoundedQueueStartsInOrder) {
    TZELScriptRunner r(3, Recorder(), nullptr);
    std::unique_ptr<TZELScriptJob> jobs[] = {Job("m1", {u"a b", u""}), Job("m2"), Job("m3"), Job("m4")};
    EXPECT_EQ(ScriptCommandLine(*jobs[0]), WidenStrU(script_ + " " + Path("m1") + " \"a b\" \"\""));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Push(jobs[i])) << i;
    EXPECT_EQ(r.Waiting(), 3);
    EXPECT_FALSE(r.Push(jobs[3]));
    ASSERT_NE(jobs[3], nullptr);
    EXPECT_EQ(ScriptCommandLine(*jobs[3]), WidenStrU(script_ + " " + Path("m4")));
    r.Start();
    ASSERT_TRUE(Within([&] { return Told().size() == 3; }));
    auto missing = std::make_unique<TZELScriptJob>();
    missing->Program = WidenStrU(Path("no-such-program"));
    // A place is free again.
    EXPECT_TRUE(r.Push(missing));
    ASSERT_TRUE(Within([&] { return Told().size() == 4; }));
    const auto told = Told();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(told[size_t(i)].Mark, "m" + std::to_string(i + 1));
        EXPECT_TRUE(told[size_t(i)].Started);
    }
    EXPECT_FALSE(told[3].Started);
    ASSERT_TRUE(Within([&] { return std::filesystem::exists(Path("m1")); }));
    EXPECT_EQ(Get(Path("m1")), "a b\n \n");
    EXPECT_EQ(r.Waiting(), 0);
}

// The end of the thread drops what still waits, counts it, and starts none of it; a push after
// the end is refused.
TEST_F(ScriptRunner, EndDropsWhatWaits) {
    std::atomic<bool> inFirst{false}, release{false};
    std::atomic<int> started{0};
    TZELScriptRunner r(
        10,
        [&](const TZELScriptJob&, bool) {
            ++started;
            inFirst = true;
            // Holds the runner in its first start until the test has told it to end.
            Within([&] { return release.load(); });
        },
        nullptr);
    std::unique_ptr<TZELScriptJob> jobs[] = {Job("e1"), Job("e2"), Job("e3"), Job("e4"), Job("e5")};
    for (auto& j : jobs) ASSERT_TRUE(r.Push(j));
    r.Start();
    ASSERT_TRUE(Within([&] { return inFirst.load(); }));
    r.Terminate();
    release = true;
    r.WaitFor();
    EXPECT_EQ(r.Dropped(), 4);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(r.Waiting(), 0);
    auto late = Job("late");
    EXPECT_FALSE(r.Push(late));
    EXPECT_NE(late, nullptr);
    ASSERT_TRUE(Within([&] { return std::filesystem::exists(Path("e1")); }));
    std::this_thread::sleep_for(200ms);
    for (const char* m : {"e2", "e3", "e4", "e5"}) EXPECT_FALSE(std::filesystem::exists(Path(m))) << m;
}

}  // namespace
}  // namespace zel
