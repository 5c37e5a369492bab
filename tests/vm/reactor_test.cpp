// The I/O reactor on real pipes: short reads, timeouts with partial data,
// line reads, arming rules, descriptors closed behind its back, descriptors
// above 1023, cancellation, the write budget per service, and the references
// a waiting fiber holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/object.h"
#include "core/string.h"
#include "run_test_support.h"
#include "vm/io_service.h"
#include "vm/ready_queue.h"
#include "vm/reactor.h"
#include "vm/scheduler.h"
#include "vm/timers.h"

namespace pelkor {
namespace {

struct ReactorTest : ::testing::Test {
    Vm* vm = nullptr;
    Value fn = VALUE_NONE;
    Value fiber = VALUE_NONE;
    Fiber* f = nullptr;
    int fds[2] = {-1, -1};
    void SetUp() override {
        ServiceHooks services = {};
        services.io = &kIoHooks;
        InstallServiceHooks(services);
        VmConfig c = test::QuietConfig();
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
        fn = test::Function("waits", 0, {OP_RETURN_NONE});
        fiber = NewFiber(fn);
        f = FiberOf(fiber);
        ASSERT_EQ(pipe(fds), 0);
    }
    void TearDown() override {
        DrainReadyQueue();
        for (int fd : fds)
            if (fd >= 0) close(fd);
        Value r = f->resumeValue;
        f->resumeValue = VALUE_NONE;
        ReleaseValue(r);
        ReleaseValue(fiber);
        ReleaseValue(fn);
        test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
    }
    // The fiber waits for I/O as a builtin leaves it: WaitIO, the slice's
    // reference kept for the wait.
    IoOperation* Wait() {
        f->status = FIBER_STATUS_WAIT_IO;
        RetainValue(fiber);
        return AllocIoOperation(f);
    }
    // Pumps until the fiber has its value (at most about two seconds).
    bool Pump(int ms = 20) {
        for (int i = 0; i < 100 && f->resumeValue == VALUE_NONE; i++) PumpIo(ms);
        return f->resumeValue != VALUE_NONE;
    }
    std::string BlockText(Value b) {
        if (!IsBlock(b)) return "<not a block>";
        const Cell* c = AsCell(b);
        return std::string(static_cast<const char*>(c->payloadA.p), size_t(BlockByteSize(c)));
    }
    void Send(const char* bytes) {
        ASSERT_EQ(write(fds[1], bytes, strlen(bytes)), ssize_t(strlen(bytes)));
    }
    void CloseWriter() {
        close(fds[1]);
        fds[1] = -1;
    }
};

TEST_F(ReactorTest, AShortStreamGivesWhatItHadThenTheCompletionQueuesTheFiber) {
    IoOperation* op = Wait();
    ASSERT_EQ(StartReadOperation(op, fds[0], 0, 10, 0, VALUE_NONE), 1);
    Send("abcd");
    CloseWriter();
    const int32_t before = AsCell(fiber)->refCount;
    ASSERT_TRUE(Pump());
    EXPECT_EQ(BlockText(f->resumeValue), "abcd");
    EXPECT_EQ(f->ioStatus, IO_OK);
    EXPECT_TRUE(f->flags & FIBER_QUEUED);
    // The queue took a reference and the wait's was released.
    EXPECT_EQ(AsCell(fiber)->refCount, before);
    EXPECT_EQ(*GetPendingIoCount(), 0u);
    // The pipe went back to blocking mode.
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
}

TEST_F(ReactorTest, ATimedOutReadDeliversItsPartialBlock) {
    IoOperation* op = Wait();
    ASSERT_EQ(StartReadOperation(op, fds[0], 0, 10, 100, VALUE_NONE), 1);
    Send("xyz");
    const double start = GetMonotonicMs();
    ASSERT_TRUE(Pump());
    EXPECT_GE(GetMonotonicMs() - start, 99);
    EXPECT_EQ(BlockText(f->resumeValue), "xyz");
    EXPECT_EQ(f->ioStatus, IO_TIMED_OUT);
}

TEST_F(ReactorTest, LineReads) {
    struct Case {
        const char* bytes;
        bool close;
        int32_t timeout;
        const char* line;  // NULL: nil
        uint8_t status;
    };
    const Case cases[] = {
        {"abc\r\nrest", false, 0, "abc", IO_OK},
        {"abc", true, 0, "abc", IO_OK},
        {"", true, 0, nullptr, IO_OK},
        {"ab", false, 30, nullptr, IO_TIMED_OUT},
    };
    for (const Case& c : cases) {
        Value r = f->resumeValue;
        f->resumeValue = VALUE_NONE;
        ReleaseValue(r);
        DrainReadyQueue();
        if (fds[1] < 0) {
            close(fds[0]);
            ASSERT_EQ(pipe(fds), 0);
        }
        IoOperation* op = Wait();
        ASSERT_EQ(StartReadLineOperation(op, fds[0], 0, c.timeout, VALUE_NONE), 1);
        Send(c.bytes);
        if (c.close) CloseWriter();
        ASSERT_TRUE(Pump()) << c.bytes;
        if (c.line) {
            ASSERT_TRUE(IsString(f->resumeValue)) << c.bytes;
            EXPECT_EQ(std::string(StringBytes(AsCell(f->resumeValue))), c.line);
        } else {
            EXPECT_TRUE(IsNil(f->resumeValue)) << c.bytes;
        }
        EXPECT_EQ(f->ioStatus, c.status) << c.bytes;
        if (!c.close) {
            // Drain the pipe for the next case.
            close(fds[0]);
            close(fds[1]);
            ASSERT_EQ(pipe(fds), 0);
        }
    }
}

TEST_F(ReactorTest, ArmingRules) {
    Value runner = NewBareFiber(8, 64);
    Fiber* rf = FiberOf(runner);
    g_rt.currentFiber = rf;
    InstallOperandStack(rf);
    IoOperation* op = AllocIoOperation(f);
    ASSERT_EQ(StartWaitReadyOperation(op, fds[0], 0, 0, VALUE_NONE), 1);
    EXPECT_EQ(StartWaitReadyOperation(op, fds[0], 0, 0, VALUE_NONE), 0);
    EXPECT_EQ(test::PendingCode(rf), ERR_RUNTIME);
    FreeIoOperation(op);
    EXPECT_EQ(*GetPendingIoCount(), 0u);
    Value e = rf->exception;
    rf->exception = VALUE_NONE;
    rf->flags = 0;
    ReleaseValue(e);
    op = AllocIoOperation(f);
    EXPECT_EQ(StartReadOperation(op, fds[0], 0, -1, 0, VALUE_NONE), 0);
    EXPECT_EQ(test::PendingCode(rf), ERR_INVALID_ARGUMENTS);
    EXPECT_EQ(*GetPendingIoCount(), 0u) << "a refused read frees its slot";
    e = rf->exception;
    rf->exception = VALUE_NONE;
    rf->flags = 0;
    ReleaseValue(e);
    // All 512 slots in use: OutOfMemory.
    for (int i = 0; i < IO_OPERATION_SLOTS; i++) ASSERT_NE(AllocIoOperation(nullptr), nullptr);
    EXPECT_EQ(AllocIoOperation(nullptr), nullptr);
    EXPECT_EQ(test::PendingCode(rf), ERR_OUT_OF_MEMORY);
    for (IoOperation& slot : CurrentIoContext()->operations) FreeIoOperation(&slot);
    e = rf->exception;
    rf->exception = VALUE_NONE;
    rf->flags = 0;
    ReleaseValue(e);
    g_rt.currentFiber = nullptr;
    g_rt.stack = {nullptr, 0, 0};
    ReleaseValue(runner);
}

TEST_F(ReactorTest, ADescriptorClosedBehindTheReactorsBackFails) {
    IoOperation* op = Wait();
    const int fd = dup(fds[0]);
    ASSERT_EQ(StartReadOperation(op, fd, 0, 4, 0, VALUE_NONE), 1);
    close(fd);
    ASSERT_TRUE(Pump());
    EXPECT_TRUE(IsNil(f->resumeValue));
    EXPECT_EQ(f->ioStatus, IO_BAD_DESCRIPTOR);
}

TEST_F(ReactorTest, ADescriptorAbove1023IsPolled) {
    const int high = dup2(fds[0], 1500);
    ASSERT_EQ(high, 1500);
    IoOperation* op = Wait();
    ASSERT_EQ(StartReadOperation(op, high, 0, 3, 0, VALUE_NONE), 1);
    EXPECT_EQ(CurrentIoContext()->highDescriptors, 1);
    Send("hi!");
    ASSERT_TRUE(Pump());
    EXPECT_EQ(BlockText(f->resumeValue), "hi!");
    EXPECT_EQ(CurrentIoContext()->highDescriptors, 0);
    close(high);
}

TEST_F(ReactorTest, CancellingResumesOnceWithNil) {
    IoOperation* a = Wait();
    ASSERT_EQ(StartReadOperation(a, fds[0], 0, 4, 0, VALUE_NONE), 1);
    IoOperation* b = AllocIoOperation(f);
    ASSERT_EQ(StartWaitReadyOperation(b, fds[0], 0, 0, VALUE_NONE), 1);
    const int32_t before = AsCell(fiber)->refCount;
    EXPECT_EQ(CancelFiberIo(int32_t(f->id)), 2);
    EXPECT_TRUE(IsNil(f->resumeValue));
    EXPECT_EQ(f->ioStatus, IO_CANCELLED);
    EXPECT_EQ(AsCell(fiber)->refCount, before) << "queued once, the wait's reference released once";
    EXPECT_EQ(*GetPendingIoCount(), 0u);
}

TEST_F(ReactorTest, AMegabyteWriteTakesFourServices) {
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    const size_t size = 1 << 20;
    Value data = NewBlock(uint32_t(size), 1);
    std::memset(AsCell(data)->payloadA.p, 'w', size);
    IoOperation* op = Wait();
    ASSERT_EQ(StartWriteOperation(op, fds[1], 0, nullptr, size, 0, data), 1);
    ReleaseValue(data);  // the operation keeps its own reference
    int services = 0;
    while (f->resumeValue == VALUE_NONE && services < 20) {
        PumpIo(20);
        services++;
    }
    EXPECT_GE(services, 4);
    EXPECT_EQ(ValueToInt(f->resumeValue), int64_t(size));
    EXPECT_EQ(CurrentIoContext()->bytesWritten, size);
}

// A completion callable runs on the fiber that armed the operation, so that it
// keeps that fiber's policy; the fiber itself resumes with nil.
Fiber* g_calledOn = nullptr;
Value g_calledWith = VALUE_NONE;
Value RecordCompletion(Value* args, int) {
    g_calledOn = g_rt.currentFiber;
    g_calledWith = args[0];
    RetainValue(g_calledWith);
    return NilValue();
}

TEST_F(ReactorTest, ACompletionCallableRunsOnTheFiberThatArmedIt) {
    Value callable = NewBuiltinFunction(reinterpret_cast<void*>(&RecordCompletion), 1, 0);
    f->policy = {uint64_t(1) << 3, 0, 0};
    f->depth = 1;  // parked inside its first frame, as a waiting fiber is
    f->frames[0].chunk = GetFunctionRecord(fn)->chunk;
    f->frames[0].globals = g_rootScope;
    IoOperation* op = Wait();
    ASSERT_EQ(StartReadOperation(op, fds[0], 0, 2, 0, callable), 1);
    ReleaseValue(callable);  // the operation holds its own
    Send("ok");
    ASSERT_TRUE(Pump());
    EXPECT_EQ(g_calledOn, f);
    EXPECT_EQ(BlockText(g_calledWith), "ok");
    EXPECT_TRUE(IsNil(f->resumeValue));
    EXPECT_EQ(g_rt.currentFiber, nullptr) << "nothing runs between slices afterwards";
    ReleaseValue(g_calledWith);
    g_calledWith = VALUE_NONE;
}

// The await that parked the fiber leaves its yield flag set; a script
// callable must still run its code on it (its error shows that it ran), and
// the flag is there again afterwards.
TEST_F(ReactorTest, AScriptCompletionCallableRunsOnAFiberParkedByAnAwait) {
    // Negating the Block it receives raises: proof that its code ran.
    Value callable = test::Function("completion", 1, {OP_GET_LOCAL0, OP_NEG, OP_RETURN});
    f->depth = 1;
    f->frames[0].chunk = GetFunctionRecord(fn)->chunk;
    f->frames[0].globals = g_rootScope;
    f->flags |= FIBER_YIELD;
    IoOperation* op = Wait();
    ASSERT_EQ(StartReadOperation(op, fds[0], 0, 2, 0, callable), 1);
    ReleaseValue(callable);
    Send("ok");
    bool resumed = false;
    const std::string err = test::CaptureStderr([&] { resumed = Pump(); });
    ASSERT_TRUE(resumed);
    EXPECT_NE(err.find("'I/O completion' callback raised"), std::string::npos) << err;
    EXPECT_TRUE(IsNil(f->resumeValue));
    EXPECT_TRUE(f->flags & FIBER_YIELD);
    EXPECT_EQ(f->depth, 1) << "the callable's frames are gone";
}

// A fiber that starts a read and finishes without waiting for it: the slice
// released its reference when it finished, so the completion must not.
TEST_F(ReactorTest, ACompletionForAFiberThatNoLongerWaitsReleasesNothing) {
    IoOperation* op = AllocIoOperation(f);
    ASSERT_EQ(StartReadOperation(op, fds[0], 0, 2, 0, VALUE_NONE), 1);
    f->status = FIBER_STATUS_FINISHED;
    const int32_t before = AsCell(fiber)->refCount;
    Send("ok");
    for (int i = 0; i < 10 && *GetPendingIoCount() > 0; i++) PumpIo(20);
    EXPECT_EQ(*GetPendingIoCount(), 0u);
    EXPECT_EQ(AsCell(fiber)->refCount, before);
    EXPECT_EQ(f->resumeValue, VALUE_NONE);
}

TEST_F(ReactorTest, SleepAddsToTheIdleTime) {
    const double start = GetMonotonicMs();
    SleepMs(30);
    EXPECT_GE(GetMonotonicMs() - start, 29);
    EXPECT_EQ(CurrentIoContext()->idleMs, 30u);
    SleepMs(-5);
    EXPECT_EQ(CurrentIoContext()->idleMs, 30u);
}

// The run loop over the real services: a lone timer is one long sleep, and a
// lone I/O wait blocks in the poll until its data comes.
TEST_F(ReactorTest, TheRunLoopSleepsUntilATimerAndBlocksInThePollForIo) {
    const double start = GetMonotonicMs();
    ASSERT_EQ(AddTimer(fn, start + 60, 0), 1);
    RunToCompletion();
    const double took = GetMonotonicMs() - start;
    EXPECT_GE(took, 59);
    EXPECT_EQ(vm->activeTimers, 0);
    EXPECT_FALSE(HasPendingWork());
    EXPECT_GE(CurrentIoContext()->idleMs, 55u);
    EXPECT_LE(CurrentIoContext()->idleMs, uint32_t(took) + 1) << "slept, did not spin";

    // A fiber parked in an I/O wait, its data written 30 ms later by another thread.
    Value body = test::Function("reads", 0, {OP_NIL, OP_AWAIT, OP_RETURN});
    Value reader = test::FiberWithFrame(body);
    Fiber* r = FiberOf(reader);
    r->status = FIBER_STATUS_WAIT_IO;
    r->frames[0].ip = 2;  // just past the AWAIT that gave up the slice
    RetainValue(reader);  // the wait's reference
    ASSERT_EQ(StartReadOperation(AllocIoOperation(r), fds[0], 0, 3, 0, VALUE_NONE), 1);
    std::thread writer([this] {
        usleep(30000);
        Send("end");
    });
    const double before = GetMonotonicMs();
    RunToCompletion();
    writer.join();
    EXPECT_GE(GetMonotonicMs() - before, 29);
    EXPECT_EQ(r->status, FIBER_STATUS_FINISHED);
    EXPECT_EQ(BlockText(r->resumeValue), "end") << "the completion is the AWAIT's result";
    EXPECT_EQ(*GetPendingIoCount(), 0u);
    ReleaseValue(reader);
    ReleaseValue(body);
}

}  // namespace
}  // namespace pelkor
