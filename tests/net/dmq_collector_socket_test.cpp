/*
 * Exercises the collector socket over a loopback TCP pair, run once for IPv4 and once for IPv6.
 * Each test arms a read on the collector (a fixed count of bytes, a line, or an idle probe), sends
 * from the peer end, and calls Collect until it reports something other than nothing yet. SetUp
 * makes a fresh pair for each test and makes only the collector's end non-blocking, and it skips
 * the test when the address family is not available. The last test uses a handle of -1 to check
 * that a read error is reported.
 */
#include "net/dmq_collector_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/dmq_sock.hpp"
#include "tests/support/loopback.hpp"

using namespace zel;
using namespace zeltest;
using R = TCollectResult;

namespace {

// Collects until something other than "nothing yet" comes, waiting for input between passes.
R CollectFor(TCollectorSocket& c, int ms) {
    // Each pass waits at most 10 ms for input, so ms/10 passes bound the wait: 2000 gives 200
    // passes, and an ms below 10 gives no pass and returns nothing at once.
    for (int i = 0; i < ms / 10; ++i) {
        R r = c.Collect(GetTickMs());
        if (r != R::colres_Nothing) return r;
        PollFor(c.Handle, POLLIN, 10);
    }
    return R::colres_Nothing;
}

class CollectorSocket : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!MakeTcpPair(GetParam(), p)) GTEST_SKIP() << FamilyName(GetParam()) << " not available";
        // The peer end p.b stays blocking, so Send writes the whole string or the assertion fails.
        SetNonBlocking(p.a);
    }
    void Send(const std::string& s) { ASSERT_EQ(send(p.b, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    TcpPair p;
};

TEST_P(CollectorSocket, PrefixThenLinesThenABlock) {
    TCollectorSocket c(2048, p.a);
    char prefix[3];
    c.StartReadBytesNoTimeout(prefix, 3);
    // The peer has sent nothing yet, so the armed three-byte read cannot complete.
    EXPECT_EQ(c.Collect(GetTickMs()), R::colres_Nothing);
    Send("CT:hello\r\nTX1");
    ASSERT_EQ(CollectFor(c, 2000), R::colres_Complete);
    EXPECT_EQ(std::string(prefix, 3), "CT:");
    TStringBldA line;
    c.StartReadLineNoTimeout(line, 4096);
    ASSERT_EQ(CollectFor(c, 2000), R::colres_Complete);
    EXPECT_EQ(StrBldAToStr(line), "hello");
    c.StartReadLineNoTimeout(line, 4096);
    // "TX1" came with the first send but has no line feed yet, so the line stays open.
    ASSERT_EQ(CollectFor(c, 100), R::colres_Nothing) << "no line feed yet";
    Send("\n" + std::string(325, 'v'));
    ASSERT_EQ(CollectFor(c, 2000), R::colres_Complete);
    EXPECT_EQ(StrBldAToStr(line), "TX1");
    std::string block(325, 0);
    c.StartReadBytesNoTimeout(block.data(), 325);
    ASSERT_EQ(CollectFor(c, 2000), R::colres_Complete);
    EXPECT_EQ(block, std::string(325, 'v'));
    // Traced count: 3 for "CT:", 7 for "hello\r\n", 4 for "TX1\n" and 325 for the block.
    EXPECT_EQ(c.BytesReceived, 3u + 7u + 4u + 325u);
}

TEST_P(CollectorSocket, PeerClosingCutsNothingIntoAWholeBlock) {
    struct Case {
        const char* name;
        bool reset;
    };
    for (Case k : {Case{"FIN", false}, Case{"RST", true}}) {
        SCOPED_TRACE(k.name);
        TcpPair t;
        ASSERT_TRUE(MakeTcpPair(GetParam(), t));
        SetNonBlocking(t.a);
        TCollectorSocket c(2048, t.a);
        c.DropPartialAtEnd = true;
        c.Reset();  // the owner's setting outlives a reset
        std::string block(325, 0);
        c.StartReadBytesNoTimeout(block.data(), 325);
        ASSERT_EQ(send(t.b, "half", 4, MSG_NOSIGNAL), 4);
        ASSERT_TRUE(PollFor(t.a, POLLIN, 1000));
        // Only 4 of the 325 bytes have arrived, so the block is not complete.
        EXPECT_EQ(c.Collect(GetTickMs()), R::colres_Nothing);
        if (k.reset)
            CloseWithReset(t.b);
        else
            shutdown(t.b, SHUT_WR);
        // Both a clean close (FIN) and a reset end the stream. With DropPartialAtEnd set, the 4
        // bytes are not handed over as a block, but LastCount still shows them.
        EXPECT_EQ(CollectFor(c, 2000), R::colres_EndOfStream);
        EXPECT_EQ(c.LastCount(), 4u);
        EXPECT_TRUE(c.EndSeen());
    }
}

TEST_P(CollectorSocket, IdleProbeEndsOnInputOrClose) {
    TCollectorSocket c(128, p.a);
    c.StartIdleNow();
    EXPECT_EQ(c.Collect(GetTickMs()), R::colres_Nothing) << "a quiet socket";
    Send("x");
    ASSERT_TRUE(PollFor(p.a, POLLIN, 1000));
    EXPECT_EQ(c.Collect(GetTickMs()), R::colres_EndOfStream);
    EXPECT_EQ(c.TimeoutLength, 0u);

    TcpPair t;
    ASSERT_TRUE(MakeTcpPair(GetParam(), t));
    TCollectorSocket quiet(128, t.a);
    // A collector with no read armed reports nothing on a quiet socket, and end of stream once the
    // peer shuts its write side.
    EXPECT_EQ(quiet.Collect(GetTickMs()), R::colres_Nothing);
    shutdown(t.b, SHUT_WR);
    ASSERT_TRUE(PollFor(t.a, POLLIN, 1000));
    EXPECT_EQ(quiet.Collect(GetTickMs()), R::colres_EndOfStream);
    EXPECT_TRUE(quiet.EndSeen());
}

// A peer that streams one line without a line feed as fast as it can: each call stops at its
// read budget, so the owner's time-out fires while the flood goes on.
TEST_P(CollectorSocket, EndlessLineReturnsWithinTheCallBudget) {
    using namespace std::chrono;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string chunk(65536, 'x');
        const auto end = steady_clock::now() + seconds(3);
        while (!stop && steady_clock::now() < end)
            if (PollFor(p.b, POLLOUT, 50)) send(p.b, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    TCollectorSocket c(4096, p.a);
    // The checks below treat this as a 300 ms time-out, armed by StartReadLine from the tick
    // passed to it.
    c.ArmLength = 300;
    TStringBldA line;
    c.StartReadLine(line, 4096, GetTickMs());
    const auto t0 = steady_clock::now();
    R r = R::colres_Nothing;
    uint64_t mostPerCall = 0;
    auto longest = steady_clock::duration::zero();
    while (r == R::colres_Nothing && steady_clock::now() - t0 < seconds(3)) {
        PollFor(p.a, POLLIN, 50);
        const uint64_t before = c.BytesReceived;
        const auto c0 = steady_clock::now();
        r = c.Collect(GetTickMs());
        longest = std::max(longest, steady_clock::now() - c0);
        mostPerCall = std::max(mostPerCall, c.BytesReceived - before);
        // A call that read its whole budget and still returned nothing must report that more input
        // is waiting.
        if (r == R::colres_Nothing && c.BytesReceived - before >= COLLECTOR_BYTES_PER_CALL) {
            EXPECT_TRUE(c.MoreWaiting());
        }
    }
    const auto total = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    stop = true;
    flood.join();
    EXPECT_EQ(r, R::colres_Timeout);
    EXPECT_TRUE(c.TooLong());
    // The line stops at its 4096-byte cap, and TooLong reports that.
    EXPECT_EQ(line.Len(), 4096);
    EXPECT_GT(c.BytesReceived, 0u);
    // One call may go past its budget by at most one buffer's worth of bytes.
    EXPECT_LE(mostPerCall, COLLECTOR_BYTES_PER_CALL + c.BufferSize());
    // A call that read on past its budget would last as long as the flood (3 s); a busy machine
    // may stop a call that keeps to it for a tenth of a second or more.
    EXPECT_LT(duration_cast<milliseconds>(longest).count(), 1000);
    EXPECT_GE(total, 290);
    EXPECT_LT(total, 1500);
}

INSTANTIATE_TEST_SUITE_P(Loopback, CollectorSocket, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET6 ? "IPv6" : "IPv4"; });

TEST(CollectorSocketErrors, ReadErrorKeepsCodeAndText) {
    // Handle -1 makes the read fail with EBADF, and the collector keeps both that code and a text
    // for it.
    TCollectorSocket c(128, -1);
    std::string s;
    c.StartReadLineStrNoTimeout(s, 10);
    EXPECT_EQ(c.Collect(GetTickMs()), R::colres_ReadError);
    EXPECT_EQ(c.ErrorCode(), EBADF);
    EXPECT_FALSE(c.ErrorText().empty());
}

}  // namespace
