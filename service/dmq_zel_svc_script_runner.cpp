/*
 * Starts queued programs on the runner's own thread. Push counts a job in Waiting_, queues it and
 * wakes the waiter. Execute pops each job, uncounts it and hands it to Run, which calls
 * ExecProgram and reports through OnStarted_. Once the thread is terminated, the jobs left in the
 * queue are popped, uncounted and counted as dropped.
 */
#include "service/dmq_zel_svc_script_runner.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/dmq_zel_classes.hpp"

namespace zel {

UnicodeString ScriptCommandLine(const TZELScriptJob& Job) {
    TStringBldU line;
    StrBldUInit(line, 300);
    StrBldUAddParam(line, Job.Program);
    // The count is clamped to 0 through 13. A negative count gives the program alone, and a count
    // of 20 gives all 13 arguments.
    const int32_t count = std::clamp(Job.Count, 0, ZELScriptMaxArgs);
    for (int32_t i = 0; i < count; ++i) {
        StrBldUAddSpace(line);
        StrBldUAddParam(line, Job.Args[size_t(i)]);
    }
    return StrBldUToStr(line);
}

TZELScriptRunner::TZELScriptRunner(int32_t Limit, TStartedEvent OnStarted, TErrorEvent OnError)
    : Limit_(std::max(Limit, 1)),
      OnStarted_(std::move(OnStarted)),
      OnError_(std::move(OnError)),
      Jobs_(128),
      Waiter_(0) {}

TZELScriptRunner::~TZELScriptRunner() { TerminateAndWait(); }

void TZELScriptRunner::TerminatedSet() { Waiter_.Interrupt(); }

bool TZELScriptRunner::Push(std::unique_ptr<TZELScriptJob>& Job) {
    if (Terminated()) return false;
    // The counter is raised before the bound is checked, so two pushers cannot both take the last
    // slot. With Limit 1 and one job waiting, fetch_add returns 1 and the increment is undone.
    if (Waiting_.fetch_add(1, std::memory_order_acq_rel) >= Limit_) {
        Waiting_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    try {
        Jobs_.Push(std::move(Job));
    } catch (...) {
        // The slot is given back before the exception leaves.
        Waiting_.fetch_sub(1, std::memory_order_acq_rel);
        throw;
    }
    Waiter_.Interrupt();
    return true;
}

void TZELScriptRunner::Run(const TZELScriptJob& Job) {
    std::array<UnicodeView, ZELScriptMaxArgs> a;
    // The arguments are copied into views so that all 13 can be passed as separate parameters.
    std::copy(Job.Args.begin(), Job.Args.end(), a.begin());
    const int32_t r = ExecProgram(Job.Program, std::clamp(Job.Count, 0, ZELScriptMaxArgs), a[0], a[1], a[2], a[3],
                                  a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]);
    if (OnStarted_) OnStarted_(Job, r == 0);
}

void TZELScriptRunner::Execute() {
    const auto report = [this](const char* ClassName, const std::string& Message) {
        if (OnError_) OnError_(DecodeUtf8U(ClassName) + u": " + DecodeUtf8U(Message));
    };
    std::unique_ptr<TZELScriptJob> job;
    while (!Terminated()) {
        if (!Jobs_.Pop(job)) {
            // A push after the empty pop has woken the waiter already: the wait returns at once.
            Waiter_.WaitForInterrupt(WAITER_INFINITE);
            continue;
        }
        // A job is uncounted as soon as it leaves the queue, so its slot frees before the program
        // starts.
        Waiting_.fetch_sub(1, std::memory_order_acq_rel);
        // A fault that repeats (no memory) must not spin the thread.
        if (!GuardedCall([&] { Run(*job); }, report) && !Terminated()) Waiter_.WaitForInterrupt(100);
    }
    int32_t dropped = 0;
    while (Jobs_.Pop(job)) {
        Waiting_.fetch_sub(1, std::memory_order_acq_rel);
        ++dropped;
    }
    Dropped_.store(dropped, std::memory_order_release);
}

}  // namespace zel
