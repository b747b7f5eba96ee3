#include "service/dmq_zel_svc_timer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/dmq_types.hpp"
#include "net/dmq_sock.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Records the tick of every OnTimer call and the error texts; the tests wait on it with limits.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> calls;
    std::vector<UnicodeString> errors;
    // Per call number (1-based): whether the handler stalls (for stallMs) or raises; when each
    // stall ended.
    std::vector<int> stallAt;
    int stallMs = 0;
    int throwAt = 0;
    std::vector<uint32_t> stallEnds;

    void Hook(TZELTimer& t) {
        t.OnTimer = [this] {
            int n;
            {
                std::lock_guard<std::mutex> l(m);
                calls.push_back(GetTickMs());
                n = int(calls.size());
            }
            cv.notify_all();
            if (std::find(stallAt.begin(), stallAt.end(), n) != stallAt.end()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
                std::lock_guard<std::mutex> l(m);
                stallEnds.push_back(GetTickMs());
            }
            if (n == throwAt) throw EConvertError("boom");
        };
        t.OnError = [this](const UnicodeString& s) {
            std::lock_guard<std::mutex> l(m);
            errors.push_back(s);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> l(m);
        return calls.size();
    }
    bool WaitCount(size_t n, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return calls.size() >= n; });
    }
    std::vector<uint32_t> Calls() {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
};

void StartThread(TZELTimer& t) {
    t.Start();
    for (int i = 0; i < 250 && !t.ExecuteStarted(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(t.ExecuteStarted());
}

// How far a tick is behind the last point of the 100 ms grid of ref, in 0..99 ms; either may come
// first (a difference taken modulo 2^32 is no multiple of a step).
uint32_t Behind(uint32_t tick, uint32_t ref) {
    const int32_t step = int32_t(TZELTimer::kTickMs), d = int32_t(tick - ref) % step;
    return uint32_t(d < 0 ? d + step : d);
}

// Phase of a tick on the 100 ms grid of ref, in -49..50 ms.
int32_t Phase(uint32_t tick, uint32_t ref) {
    const int32_t p = int32_t(Behind(tick, ref));
    return p > 50 ? p - int32_t(TZELTimer::kTickMs) : p;
}

// A tick on the grid of ticks: ticks only ever come late, so the least late one marks the grid.
// It is the tick on whose grid the fewest ticks are more than 30 ms late (and of those, the one
// from which the others are the least behind): a tick that came more than half a step late on a
// busy machine does not take the grid with it.
uint32_t GridRef(const std::vector<uint32_t>& ticks) {
    uint32_t best = ticks[0];
    std::pair<size_t, uint64_t> bestScore{SIZE_MAX, 0};
    for (uint32_t c : ticks) {
        std::pair<size_t, uint64_t> score{0, 0};
        for (uint32_t t : ticks) {
            const uint32_t behind = Behind(t, c);
            if (behind > 30) ++score.first;
            score.second += behind;
        }
        if (score < bestScore) {
            best = c;
            bestScore = score;
        }
    }
    return best;
}

// Whether two runs of ticks keep one grid: a tick of one and a tick of the other lie within 30 ms
// of each other on it. A grid shifted between them (by a slow handler or a wake, half a step here)
// moves every later tick by the shift; a busy machine only delays single ticks, and of a few ticks
// in each run some come about as late as some of the other.
bool SameGrid(const std::vector<uint32_t>& before, const std::vector<uint32_t>& after) {
    for (uint32_t b : before)
        for (uint32_t a : after)
            if (std::abs(Phase(a, b)) <= 30) return true;
    return false;
}

// The ticks in ms after the first, for a failure's message.
std::string Ticks(const std::vector<uint32_t>& ticks) {
    std::string out;
    for (uint32_t t : ticks) out += " " + std::to_string(t - ticks[0]);
    return out;
}

std::vector<uint32_t> Slice(const std::vector<uint32_t>& ticks, size_t from, size_t to) {
    return {ticks.begin() + long(from), ticks.begin() + long(std::min(to, ticks.size()))};
}

TEST(ZELTimer, NoTickBeforeStartEvenWhenWoken) {
    Recorder r;
    TZELTimer t;
    r.Hook(t);
    StartThread(t);
    for (int i = 0; i < 5; ++i) {
        t.Wake();
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.Count(), 0u);
    EXPECT_FALSE(t.Running());
}

TEST(ZELTimer, TicksOnGridStopsAndRestartsFromNewGrid) {
    Recorder r;
    TZELTimer t;
    r.Hook(t);
    StartThread(t);
    const uint32_t started = GetTickMs();
    t.StartStop(true);
    ASSERT_TRUE(r.WaitCount(6));
    const uint32_t elapsed = GetTickMs() - started;
    // Six ticks of 100 ms: about 600 ms.
    EXPECT_GE(elapsed, 500u);
    EXPECT_LT(elapsed, 1500u);
    const auto ticks = r.Calls();
    EXPECT_TRUE(SameGrid(Slice(ticks, 0, 3), Slice(ticks, 3, 6))) << "the grid drifted:" << Ticks(ticks);

    // Stop right after a tick, restart in the middle of the old step: the first tick comes a
    // whole step after the restart, not at the old grid's next point.
    size_t n = r.Count();
    ASSERT_TRUE(r.WaitCount(n + 1));
    const uint32_t last = r.Calls().back();
    t.StartStop(false);
    std::this_thread::sleep_for(300ms);
    n = r.Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.Count(), n) << "ticks after a stop request";
    EXPECT_FALSE(t.Running());

    for (int i = 0; i < 200 && std::abs(Phase(GetTickMs(), last)) < 40; ++i) std::this_thread::sleep_for(1ms);
    const uint32_t restart = GetTickMs();
    t.StartStop(true);
    ASSERT_TRUE(r.WaitCount(n + 1));
    const uint32_t first = r.Calls()[n];
    EXPECT_GE(first - restart, 75u);
    EXPECT_LT(first - restart, 300u);
}

TEST(ZELTimer, SlowHandlerAndWakeKeepTheGrid) {
    Recorder r;
    r.stallAt = {4, 7};
    r.stallMs = 250;
    TZELTimer t;
    r.Hook(t);
    StartThread(t);
    t.StartStop(true);
    ASSERT_TRUE(r.WaitCount(11));
    auto calls = r.Calls();
    // After a stall the next tick comes at the next grid point (50 ms later for a stall of
    // exactly 250 ms), not a whole step after the handler returned. A busy machine may delay
    // one tick by as much: of two stalls, one must be followed in time.
    std::vector<uint32_t> stallEnds;
    {
        std::lock_guard<std::mutex> l(r.m);
        stallEnds = r.stallEnds;
    }
    ASSERT_EQ(stallEnds.size(), 2u);
    EXPECT_LT(std::min(calls[4] - stallEnds[0], calls[7] - stallEnds[1]), 100u);
    // Each stall would shift a grid by half a step: the ticks after either stay on the first grid.
    EXPECT_TRUE(SameGrid(Slice(calls, 0, 4), Slice(calls, 4, 7))) << "the first stall shifted the grid:" << Ticks(calls);
    EXPECT_TRUE(SameGrid(Slice(calls, 0, 4), Slice(calls, 7, 11))) << "the second stall shifted the grid:" << Ticks(calls);

    // A wake in the middle of a step ticks at once, and the ticks after it stay on the grid. A
    // tick that ignored the wake would come at the grid point 50 ms after it; a busy machine may
    // delay one tick as long, so the wake is tried in three steps and one must tick at once. A
    // wake that shifted the grid would shift it by half a step each time: the grid ticks after
    // each wake are checked on their own.
    const std::vector<uint32_t> grid = Slice(calls, 0, 4);
    const uint32_t ref = GridRef(grid);
    uint32_t soonest = UINT32_MAX;
    for (int w = 0; w < 3; ++w) {
        SCOPED_TRACE(w);
        for (int i = 0; i < 200 && std::abs(Phase(GetTickMs(), ref) - 50) > 5; ++i)
            std::this_thread::sleep_for(1ms);
        const uint32_t woke = GetTickMs();
        const size_t n = r.Count();
        t.Wake();
        ASSERT_TRUE(r.WaitCount(n + 4));
        calls = r.Calls();
        soonest = std::min(soonest, calls[n] - woke);
        EXPECT_TRUE(SameGrid(grid, Slice(calls, n + 1, n + 4))) << "a wake shifted the grid:" << Ticks(calls);
    }
    EXPECT_LT(soonest, 40u) << "no wake ticked at once";
}

TEST(ZELTimer, HandlerExceptionIsReportedAndSurvived) {
    Recorder r;
    r.throwAt = 2;
    TZELTimer t;
    r.Hook(t);
    StartThread(t);
    t.StartStop(true);
    ASSERT_TRUE(r.WaitCount(4));
    std::lock_guard<std::mutex> l(r.m);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], u"Work loop: EConvertError: boom");
}

TEST(ZELTimer, EndsPromptlyInEveryState) {
    // Never started, idle, and ticking with a handler that keeps waking the timer.
    { TZELTimer t; }
    {
        TZELTimer t;
        StartThread(t);
    }
    Recorder r;
    const uint32_t before = GetTickMs();
    {
        TZELTimer t;
        r.Hook(t);
        StartThread(t);
        t.StartStop(true);
        ASSERT_TRUE(r.WaitCount(2));
        for (int i = 0; i < 50; ++i) t.Wake();
    }
    EXPECT_LT(GetTickMs() - before, 2000u);
}

}  // namespace
}  // namespace zel
