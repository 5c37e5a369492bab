// Whole programs using the engine's I/O services through the Fiber, Event and
// Timers modules and a few test builtins that call the reactor and the worker
// pool the way the stream builtins do: reads and writes over a pipe and a
// loopback socket while another fiber works, a script's signal handler, and
// ten thousand pool jobs with four workers and with the pool off.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/compile.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/string.h"
#include "vm/io_pool.h"
#include "vm/io_service.h"
#include "vm/program.h"
#include "vm/reactor.h"
#include "vm/signals.h"
#include "../../vm/vm_test_support.h"
#include "../../vm/loaded_source_options.h"

namespace pelkor {
namespace {

// --- the test builtins: the caller protocol of the stream builtins ---

Fiber* Self() { return g_rt.currentFiber; }

// Every path returns nil to the script. A nonzero ok also parks the calling fiber in
// FIBER_STATUS_WAIT_IO, so the awaited value comes from the completed operation; a zero ok leaves
// the fiber running with nil as its result.
Value Armed(int ok) {
    if (ok) Self()->status = FIBER_STATUS_WAIT_IO;
    return NilValue();
}

// ReadAsync(fd, n): a Block of n bytes (fewer at the end of the stream).
Value ReadAsync(Value* args, int) {
    IoOperation* op = AllocIoOperation(Self());
    return Armed(
        StartReadOperation(op, int(ValueToInt(args[0])), 0, ValueToInt(args[1]), 0, VALUE_NONE));
}

Value ReadLineAsync(Value* args, int) {
    IoOperation* op = AllocIoOperation(Self());
    return Armed(StartReadLineOperation(op, int(ValueToInt(args[0])), 0, 0, VALUE_NONE));
}

// WriteAsync(fd, text): the count written.
Value WriteAsync(Value* args, int) {
    IoOperation* op = AllocIoOperation(Self());
    // The operation gets args[1] as its last argument next to the bytes, so it knows the value
    // those bytes came from. The two reads have no such value and pass VALUE_NONE.
    const Cell* s = AsCell(args[1]);
    return Armed(StartWriteOperation(op, int(ValueToInt(args[0])), 0, StringBytes(s),
                                     StringLength(s), 0, args[1]));
}

// The length comes from the Block and not from a terminating zero, so a zero byte does not cut the
// text short. Anything but a Block gives nil.
Value BlockText(Value* args, int) {
    if (!IsBlock(args[0])) return NilValue();
    const Cell* c = AsCell(args[0]);
    return NewStringLazyHash(static_cast<const char*>(c->payloadA.p), uint32_t(BlockByteSize(c)));
}

// Records that Job has allocated and FinishJob has not yet freed. It must be back at 0 once a run
// has finished its jobs.
std::atomic<int> g_jobRecords{0};
struct JobRecord {
    int64_t n;
};
// With the pool on, this runs on a worker thread, so it touches only the record and no Value. The
// same pointer goes out as the result, which passes the record on to FinishJob.
long DoubleWork(void* arg, void** result) {
    static_cast<JobRecord*>(arg)->n *= 2;
    *result = arg;
    return 0;
}
// Takes ownership of the record, so n is read before the delete. Job(7) stores 7, DoubleWork makes
// it 14, and the 14 returned here is what the script's await yields.
Value FinishJob(void* result) {
    auto* record = static_cast<JobRecord*>(result);
    const int64_t n = record->n;
    delete record;
    g_jobRecords--;
    return MakeInt(n);
}

// Job(n): 2n, computed by the pool.
Value Job(Value* args, int) {
    auto* record = new JobRecord{ValueToInt(args[0])};
    g_jobRecords++;
    // The wait status and the pending count are set before the submit, because the job may already
    // have run by the time SubmitIoJob returns.
    Self()->status = FIBER_STATUS_WAIT_IO;
    (*GetPendingIoCount())++;
    SubmitIoJob(DoubleWork, FinishJob, record, int32_t(Self()->id));
    return NilValue();
}

Value OnSignalBuiltin(Value* args, int) {
    return MakeBool(SetSignalHandler(int(ValueToInt(args[0])), args[1]));
}

// raise() returns only after an installed C handler has run, so the signal is already noted when
// the script goes on. The script's own handler runs later, in a fiber.
Value RaiseSignal(Value* args, int) {
    raise(int(ValueToInt(args[0])));
    return NilValue();
}

void Define(const char* name, BuiltinHandler h, int required) {
    DefineInScope(g_rootScope, HashName(name),
                  NewBuiltinFunction(reinterpret_cast<void*>(h), required, 0));
}

// Each test calls Start itself instead of relying on SetUp, since the pool, the worker count and
// the signal handling differ from test to test.
struct IoServicesTest : ::testing::Test {
    Vm* vm = nullptr;
    // An ioPool of -1 switches the pool off, and 0 leaves it on with the given number of threads.
    // For signals, 1 installs the handlers and -1 leaves the process's actions alone.
    void Start(int32_t ioPool, uint32_t threads = 0, int32_t signals = -1) {
        // The modules' own tables, not their placeholders.
        ASSERT_EQ(g_builtinModules[MOD_FIBER], &kFiberModule);
        ASSERT_EQ(g_builtinModules[MOD_EVENT], &kEventModule);
        ASSERT_EQ(g_builtinModules[MOD_TIMERS], &kTimersModule);
        ASSERT_EQ(g_builtinModules[MOD_CONSOLE], &kConsoleModule);
        ServiceHooks services = {};
        services.io = &kIoHooks;
        // The hooks are in place before the VM starts, and TearDown clears them only after it has
        // stopped, so the VM has its I/O services for its whole life.
        InstallServiceHooks(services);
        VmConfig c = {};
        c.installSignals = signals;
        c.ioPool = ioPool;
        c.ioThreads = threads;
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
        Define("ReadAsync", ReadAsync, 2);
        Define("ReadLineAsync", ReadLineAsync, 1);
        Define("WriteAsync", WriteAsync, 2);
        Define("BlockText", BlockText, 1);
        Define("Job", Job, 1);
        Define("OnSignal", OnSignalBuiltin, 2);
        Define("RaiseSignal", RaiseSignal, 1);
    }
    void SetInt(const char* name, int64_t n) {
        DefineInScope(g_rootScope, HashName(name), MakeInt(n));
    }
    // vm is null here when the test has stopped the VM itself, or has started it only in the child
    // process of an exit test.
    void TearDown() override {
        test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
    }
    // Returns what the program wrote to standard output. The exit code is stored only if the
    // caller passes a place for it and the source compiled.
    std::string Run(const char* source, int* code = nullptr) {
        // The programs name test builtins that exist only at run time.
        Chunk* chunk = test::CompileUnchecked(source, "io.pk", COMPILE_MODULE);
        EXPECT_NE(chunk, nullptr) << source;
        if (!chunk) return "<no chunk>";
        int r = 0;
        std::string out = test::CaptureStdout([&] { r = RunProgram(chunk, MAIN_NAME_HASH); });
        if (code) *code = r;
        return out;
    }
};

// The reader waits on the pipe while the worker runs slices; the worker's
// write is what completes the read.
const char* kPipeProgram = R"(
global steps = 0;
fn Worker() {
    for (var i = 0; i < 5; i++) {
        steps = steps + 1;
        if (i == 2) Console.WriteLine("wrote ", await WriteAsync(pipeWrite, "ping\nrest"));
        Fiber.Sleep(1);
    }
}
fn Main() {
    Fiber.Run(Worker);
    let line = await ReadLineAsync(pipeRead);
    Console.WriteLine("line ", line, " after ", steps >= 3);
    let rest = await ReadAsync(pipeRead, 4);
    Console.WriteLine("rest ", BlockText(rest));
    Fiber.Sleep(20);
    Console.WriteLine("steps ", steps);
    return 0;
}
)";

TEST_F(IoServicesTest, PipeReadsAndWritesInterleaveWithAnotherFibersWork) {
    Start(-1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SetInt("pipeRead", fds[0]);
    SetInt("pipeWrite", fds[1]);
    // The 9 bytes are "ping", the newline and "rest". The line read returns "ping" without its
    // newline and must leave "rest" for the next read, even if all 9 bytes arrived together. The
    // write happens at i == 2, when steps is already 3.
    EXPECT_EQ(Run(kPipeProgram), "wrote 9\nline ping after true\nrest rest\nsteps 5\n");
    close(fds[0]);
    close(fds[1]);
}

// Two fibers echo 64 KiB through a loopback TCP connection, taking turns.
const char* kSocketProgram = R"(
global echoed = 0;
fn Echo() {
    while (echoed < 65536) {
        let part = await ReadAsync(server, 4096);
        let text = BlockText(part);
        await WriteAsync(server, text);
        echoed = echoed + 4096;
    }
}
fn Main() {
    Fiber.Run(Echo);
    // 4096 bytes.
    var chunk = "0123456789abcdef";
    for (var i = 0; i < 8; i++) chunk = chunk + chunk;
    var back = 0;
    for (var k = 0; k < 16; k++) {
        await WriteAsync(client, chunk);
        let got = await ReadAsync(client, 4096);
        if (BlockText(got) == chunk) back = back + 4096;
    }
    Console.WriteLine("echoed ", back, " by ", echoed);
    return 0;
}
)";

TEST_F(IoServicesTest, ALoopbackSocketEchoesBetweenTwoFibers) {
    Start(-1);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    // The address was bound with port 0, so the kernel chose a free port; it is read back here for
    // the connect below.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection through the listen backlog, so connect returns before
    // accept is called and one thread can do both.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    SetInt("client", client);
    SetInt("server", server);
    // The 16-byte text doubled 8 times is 4096 bytes, and 16 rounds of it make 65536. back grows
    // only when the echoed text equals the chunk, so a damaged or short round would show in the
    // first number.
    EXPECT_EQ(Run(kSocketProgram), "echoed 65536 by 65536\n");
    close(client);
    close(server);
    close(listener);
}

// On Linux 2 is SIGINT and 10 is usually SIGUSR1. The sleep ends Main's slice so that the handler
// fibers run before nil replaces the handlers.
const char* kSignalProgram = R"(
fn Handler(n) { Console.WriteLine("handled ", n, " in fiber ", Fiber.Id() > 0); }
fn Main() {
    OnSignal(10, Handler);
    OnSignal(2, Handler);
    RaiseSignal(10);
    Console.WriteLine("raised");
    RaiseSignal(2);
    RaiseSignal(2);
    Fiber.Sleep(5);
    OnSignal(10, nil);
    OnSignal(2, nil);
    return 0;
}
)";

// "raised" comes first because no handler interrupts the running slice. Signal 2 is handled before
// 10 although 10 was raised first, so handlers do not run in the order of the raises.
TEST_F(IoServicesTest, AScriptHandlesSignalsSentToItsOwnProcess) {
    Start(-1, 0, 1);
    // The handler runs as a new fiber after the slice; SIGINT twice runs it once.
    EXPECT_EQ(Run(kSignalProgram), "raised\nhandled 2 in fiber true\nhandled 10 in fiber true\n");
}

// The block runs in a child process, so the signal does not touch the test runner. The code 143 is
// 128 + 15, SIGTERM's number, and ExitedWithCode accepts only a normal exit, not death by the
// signal.
TEST_F(IoServicesTest, AHandledSignalWithoutAScriptHandlerEndsTheProcess) {
    EXPECT_EXIT(
        {
            Start(-1, 0, 1);
            raise(SIGTERM);
        },
        ::testing::ExitedWithCode(143), "");
}

TEST_F(IoServicesTest, NoHandlersAreInstalledWhenSignalsAreOff) {
    struct sigaction before = {};
    // With a null new action, sigaction only reads the current one, so neither query changes what
    // is compared.
    sigaction(SIGUSR1, nullptr, &before);
    Start(-1, 0, -1);
    struct sigaction now = {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before.sa_handler);
}

TEST_F(IoServicesTest, ShutdownPutsThePreviousActionsBack) {
    struct sigaction mine = {};
    // SIG_IGN serves as a recognisable earlier action: Start must replace it and StopVm must bring
    // it back.
    mine.sa_handler = SIG_IGN;
    struct sigaction saved = {};
    sigaction(SIGHUP, &mine, &saved);
    Start(-1, 0, 1);
    struct sigaction during = {};
    sigaction(SIGHUP, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_IGN);
    test::StopVm(vm);
    // Keeps TearDown from stopping the same VM a second time.
    vm = nullptr;
    struct sigaction after = {};
    sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    // Restores the action the process had before the test, so that later tests do not run with
    // SIGHUP ignored.
    sigaction(SIGHUP, &saved, nullptr);
}

// 100 fibers each await 100 jobs: 10,000 jobs in all.
const char* kJobsProgram = R"(
global total = 0;
global done = 0;
fn Jobs(base) {
    for (var i = 0; i < 100; i++) {
        let doubled = await Job(base + i);
        total = total + doubled;
    }
    done = done + 1;
}
fn Main() {
    for (var f = 0; f < 100; f++) {
        let base = f * 100;
        Fiber.Run(fn() { Jobs(base); });
    }
    while (done < 100) Fiber.Sleep(1);
    Console.WriteLine(done, " fibers, total ", total);
    return 0;
}
)";

TEST_F(IoServicesTest, TenThousandJobsThroughFourWorkers) {
    Start(0, 4);
    EXPECT_EQ(GetIoWorkerCount(), 4);
    // The inline count runs on across the tests of one process, so only its change during this run
    // is compared.
    const uint64_t inlineBefore = GetInlineJobCount();
    // The sum of 2i for i below 10,000.
    EXPECT_EQ(Run(kJobsProgram), "100 fibers, total 99990000\n");
    // Each fiber awaits its job before it submits the next, so at most 100 jobs are outstanding at
    // any time.
    EXPECT_EQ(GetInlineJobCount(), inlineBefore) << "100 jobs at a time never fill the ring";
    EXPECT_EQ(g_jobRecords.load(), 0);
    // Job raises this count once per call, so 0 after 10,000 calls means that each completion
    // lowered it again.
    EXPECT_EQ(*GetPendingIoCount(), 0u);
}

TEST_F(IoServicesTest, TenThousandJobsInlineWithThePoolOff) {
    Start(-1);
    const uint64_t inlineBefore = GetInlineJobCount();
    std::string out;
    const std::string warnings = test::CaptureStderr([&] { out = Run(kJobsProgram); });
    EXPECT_EQ(out, "100 fibers, total 99990000\n");
    EXPECT_EQ(GetInlineJobCount() - inlineBefore, 10000u);
    EXPECT_EQ(g_jobRecords.load(), 0);
    // The warning is given once per process. If an earlier test has already run jobs inline it may
    // be spent, so its text is checked only when the count started at 0.
    if (inlineBefore == 0) {
        EXPECT_NE(warnings.find("I/O pool saturated (256 queued)"), std::string::npos) << warnings;
        EXPECT_NE(warnings.find("--io-threads"), std::string::npos);
        // The first and the last match are at the same place only if the word occurs once.
        EXPECT_EQ(warnings.find("saturated"), warnings.rfind("saturated")) << "warned once";
    }
}

// A fiber that starts a job and ends without waiting for it.
TEST_F(IoServicesTest, AFiberEndingWithoutAwaitingItsJobIsReleasedOnce) {
    Start(0, 2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte is already in the pipe, so the second fiber's read has data to complete with
    // although nobody awaits it. Main's sleep keeps the run going while both completions arrive.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    SetInt("pipeless", fds[0]);
    EXPECT_EQ(Run(R"(
fn Main() {
    Fiber.Run(fn() { Job(1); });
    Fiber.Run(fn() { ReadAsync(pipeless, 1); });
    Fiber.Sleep(20);
    Console.WriteLine("done");
    return 0;
}
)"),
              "done\n");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace pelkor
