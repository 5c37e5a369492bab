// The worker pool: its default size, a full job ring running jobs inline, a
// finish that gives nothing, the stop that runs what is queued and finishes
// what the workers left in the completion ring, and workers that never take
// the handled signals.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "run_test_support.h"
#include "vm/io_pool.h"
#include "vm/io_service.h"
#include "vm/reactor.h"

namespace pelkor {
namespace {

std::atomic<int> g_worked{0};
std::atomic<int> g_finished{0};
std::atomic<int> g_records{0};
std::atomic<bool> g_release{false};
std::atomic<bool> g_holding{false};
std::atomic<int> g_usr1Blocked{-1};

struct Record {
    int n;
};

long CountWork(void* arg, void** result) {
    g_worked++;
    *result = arg;
    return 0;
}

// The first job holds its worker until released.
long HoldWork(void* arg, void** result) {
    g_holding = true;
    while (!g_release) usleep(1000);
    return CountWork(arg, result);
}

long SignalMaskWork(void* arg, void** result) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    g_usr1Blocked = sigismember(&mask, SIGUSR1);
    return CountWork(arg, result);
}

Value FinishRecord(void* result) {
    delete static_cast<Record*>(result);
    g_records--;
    g_finished++;
    return VALUE_NONE;  // nil for the fiber
}

void* NewRecord() {
    g_records++;
    return new Record{1};
}

struct IoPoolTest : ::testing::Test {
    Vm* vm = nullptr;
    void SetUp() override {
        g_worked = g_finished = 0;
        g_release = g_holding = false;
        ServiceHooks services = {};
        services.io = &kIoHooks;
        InstallServiceHooks(services);
        VmConfig c = test::QuietConfig();
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
    }
    void TearDown() override {
        StopIoPool();
        test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
        EXPECT_EQ(g_records.load(), 0) << "every job record was finished";
    }
    void Submit(IoWorkFn work) {
        (*GetPendingIoCount())++;
        SubmitIoJob(work, FinishRecord, NewRecord(), -1);
    }
};

TEST_F(IoPoolTest, TheDefaultSizeIsHalfTheProcessorsBetween4And16) {
    StartIoPool(0);
    const long c = sysconf(_SC_NPROCESSORS_ONLN);
    const int expected = std::min(16, std::max(4, int(c < 2 ? 1 : std::min(c, 1024L)) / 2));
    EXPECT_EQ(GetIoWorkerCount(), expected);
    StartIoPool(2);  // running already: nothing changes
    EXPECT_EQ(GetIoWorkerCount(), expected);
    StopIoPool();
    StartIoPool(40);
    EXPECT_EQ(GetIoWorkerCount(), IO_POOL_MAX_THREADS);
}

TEST_F(IoPoolTest, AFullJobRingRunsTheRestInline) {
    StartIoPool(1);
    Submit(HoldWork);
    while (!g_holding) usleep(1000);
    const uint64_t inlineBefore = GetInlineJobCount();
    for (int i = 0; i < 299; i++) Submit(CountWork);
    // 256 wait in the ring behind the held job; the other 43 ran at once.
    EXPECT_EQ(GetInlineJobCount() - inlineBefore, 43u);
    EXPECT_EQ(g_finished.load(), 43);
    EXPECT_EQ(GetOutstandingJobCount(), 257u);
    g_release = true;
    while (*GetPendingIoCount() > 0) PumpIo(20);
    EXPECT_EQ(g_finished.load(), 300);
    EXPECT_EQ(GetOutstandingJobCount(), 0u);
}

TEST_F(IoPoolTest, StoppingRunsQueuedJobsAndFinishesWhatTheWorkersLeft) {
    StartIoPool(2);
    for (int i = 0; i < 40; i++) Submit(CountWork);
    // Nothing drains them: the stop itself must run and finish all 40.
    StopIoPool();
    EXPECT_EQ(g_worked.load(), 40);
    EXPECT_EQ(g_finished.load(), 40);
    EXPECT_EQ(GetWakePipeFd(), -1);
    EXPECT_EQ(*GetPendingIoCount(), 0u);
}

TEST_F(IoPoolTest, WorkersNeverTakeTheHandledSignals) {
    StartIoPool(1);
    Submit(SignalMaskWork);
    while (*GetPendingIoCount() > 0) PumpIo(20);
    EXPECT_EQ(g_usr1Blocked.load(), 1);
}

}  // namespace
}  // namespace pelkor
