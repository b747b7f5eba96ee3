#pragma once
// TZELScriptRunner: starts external programs (ExecProgram) one after another on a thread of its
// own, from a bounded queue, so that whoever asks for a start (a System Manager link, once per
// accepted login) never waits for the forks. A start asked for while Limit starts wait is refused
// at once, and the caller logs the skip. At the end of the thread the starts still waiting are
// dropped and counted: no program starts after its owner has stopped.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/dmq_fifo_ts.hpp"
#include "foundation/dmq_thread.hpp"
#include "foundation/dmq_types.hpp"
#include "net/dmq_waiter2_socket.hpp"

namespace zel {

// The most arguments a program gets (ExecProgram's bound).
constexpr int32_t ZELScriptMaxArgs = 13;

// One start: the program and its first Count arguments.
struct TZELScriptJob {
    UnicodeString Program;
    int32_t Count = 0;
    std::array<UnicodeString, ZELScriptMaxArgs> Args;
};

// The command line of a start for the log: the program and each argument quoted where it holds a
// blank (StrBldUAddParam), separated by blanks.
UnicodeString ScriptCommandLine(const TZELScriptJob& Job);

class TZELScriptRunner : public TThread {
public:
    // After each start, on the runner's thread: the job, and whether the program started.
    using TStartedEvent = std::function<void(const TZELScriptJob& Job, bool Started)>;
    // An exception in the runner's loop, as "ClassName: message".
    using TErrorEvent = std::function<void(const UnicodeString& Text)>;

    // Created stopped: Start() runs the thread. Limit (at least 1): the starts that may wait.
    TZELScriptRunner(int32_t Limit, TStartedEvent OnStarted, TErrorEvent OnError);
    // Terminates and joins the thread; the starts still waiting are dropped.
    ~TZELScriptRunner() override;

    // Any thread: takes Job over and queues the start; false, Job left with the caller, when
    // Limit starts wait already or the thread has been told to end.
    bool Push(std::unique_ptr<TZELScriptJob>& Job);
    // The starts waiting now.
    int32_t Waiting() const noexcept { return Waiting_.load(std::memory_order_acquire); }
    // The starts dropped unstarted at the end of the thread (read once it has ended).
    int32_t Dropped() const noexcept { return Dropped_.load(std::memory_order_acquire); }

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    void Run(const TZELScriptJob& Job);

    const int32_t Limit_;
    const TStartedEvent OnStarted_;
    const TErrorEvent OnError_;
    TFifoThreadSafe<TZELScriptJob> Jobs_;
    // Counted apart from the queue, so that the bound holds for any number of posting threads.
    std::atomic<int32_t> Waiting_{0};
    std::atomic<int32_t> Dropped_{0};
    TWaiter2Socket Waiter_;
};

}  // namespace zel
