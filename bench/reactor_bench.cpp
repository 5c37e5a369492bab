// The reactor and the timers under load: a loopback TCP echo of 100 MB
// between two fibers, and 10,000 timers due within one second (at most 64
// active at once) with how late each one fired.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "compiler/compile.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "vm/fiber.h"
#include "vm/io_service.h"
#include "vm/program.h"
#include "vm/reactor.h"
#include "vm/timers.h"
#include "vm/vm.h"

// The programs name host functions the benchmark defines at run time.
#include "../tests/vm/loaded_source_options.h"

namespace {

using namespace pelkor;

// Runs small scripts against host functions placed in the root scope. In the echo, two fibers hold
// the two ends of one loopback connection and pass 64 KiB pieces back and forth, parked by
// ReadAsync and WriteAsync while their I/O is pending. In the timer test, StartTimers arms a first
// group and each call of Fired records a delay and arms one more. The globals carry those delays
// out of the script, to be read after the VM has stopped. A VM must be started and its names
// defined before a script runs.
Value ReadAsync(Value* args, int) {
    IoOperation* op = AllocIoOperation(g_rt.currentFiber);
    if (StartReadOperation(op, int(ValueToInt(args[0])), 0, ValueToInt(args[1]), 0, VALUE_NONE))
        g_rt.currentFiber->status = FIBER_STATUS_WAIT_IO;
    return NilValue();
}

Value WriteAsync(Value* args, int) {
    IoOperation* op = AllocIoOperation(g_rt.currentFiber);
    const Cell* c = AsCell(args[1]);
    // The script writes both kinds: its own chunk is a string, while the data it gets from a read
    // is a block. Pointer and length must come from the same kind.
    const char* bytes = IsBlock(args[1]) ? static_cast<const char*>(c->payloadA.p) : StringBytes(c);
    const uint64_t n = IsBlock(args[1]) ? BlockByteSize(c) : StringLength(c);
    // The bytes point into the memory of args[1], so the value itself is handed over with them.
    // The fiber is marked as waiting only if the start call returns true.
    if (StartWriteOperation(op, int(ValueToInt(args[0])), 0, bytes, n, 0, args[1]))
        g_rt.currentFiber->status = FIBER_STATUS_WAIT_IO;
    return NilValue();
}

Value BlockSize(Value* args, int) {
    // A value that is not a block counts as -1, which spoils the script's byte total and makes
    // Main return 1.
    return MakeInt(IsBlock(args[0]) ? int64_t(BlockByteSize(AsCell(args[0]))) : -1);
}

// Due times of the armed timers, earliest first, and how late each one fired.
double g_start = 0;
// Index of the next timer to arm, and so also the number armed so far.
int g_next = 0;
std::deque<double> g_due;
std::vector<double> g_late;
Value g_onTimer = VALUE_NONE;
constexpr int TIMER_COUNT = 10000;
// 0.1 ms, so the last timer, index 9999, is due 999.9 ms after g_start.
constexpr double TIMER_STEP_MS = 1000.0 / TIMER_COUNT;

void ArmNext() {
    const double due = g_start + g_next * TIMER_STEP_MS;
    // Due times are queued in rising order. Fired takes the front one as its own, which holds as
    // long as the timers fire in the order they are due.
    g_due.push_back(due);
    AddTimer(g_onTimer, due, 0);
    g_next++;
}

Value Fired(Value*, int) {
    // The clock is read first, so the bookkeeping below does not add to the measured delay.
    const double now = GetMonotonicMs();
    g_late.push_back(now - g_due.front());
    g_due.pop_front();
    // One new timer for each one fired keeps the number pending at about 60 until all 10,000 are
    // armed; after that the rest drain.
    if (g_next < TIMER_COUNT) ArmNext();
    return NilValue();
}

Value StartTimers(Value* args, int) {
    g_onTimer = args[0];
    // The 5 ms lead leaves time to arm the first group before its earliest timer is due.
    g_start = GetMonotonicMs() + 5;
    g_next = 0;
    g_due.clear();
    g_late.clear();
    while (g_next < 60) ArmNext();
    return NilValue();
}

void Define(const char* name, BuiltinHandler h, int required) {
    DefineInScope(g_rootScope, HashName(name),
                  NewBuiltinFunction(reinterpret_cast<void*>(h), required, 0));
}

// Naming the records links the modules' own tables, not their placeholders.
const BuiltinModule* const kUsedModules[] = {&kFiberModule, &kTimersModule};

Vm* StartVm() {
    // Counts as a use of the array, so the compiler can't drop it along with its references to the
    // modules.
    benchmark::DoNotOptimize(kUsedModules);
    ServiceHooks services = {};
    services.io = &kIoHooks;
    InstallServiceHooks(services);
    Vm* vm = NewVmState();
    // InitVmEx and ShutdownVm take no Vm argument, so the VM has to be selected before either is
    // called.
    SelectVm(vm);
    VmConfig c = {};
    c.installSignals = -1;
    InitVmEx(&c);
    Define("ReadAsync", ReadAsync, 2);
    Define("WriteAsync", WriteAsync, 2);
    Define("BlockSize", BlockSize, 1);
    Define("Fired", Fired, 0);
    Define("StartTimers", StartTimers, 1);
    return vm;
}

void StopVm(Vm* vm) {
    ShutdownVm(0);
    FreeVmState(vm);
}

int RunSource(const char* source) {
    Chunk* chunk = test::CompileUnchecked(source, "bench.pk", COMPILE_MODULE);
    // -1000 marks a compile failure, apart from the 0 or 1 that the echo's Main returns.
    return chunk ? RunProgram(chunk, MAIN_NAME_HASH) : -1000;
}

// 1600 round trips of 64 KiB: about 100 MB each way.
const char* kEcho = R"(
fn Echo() {
    for (var i = 0; i < rounds; i++) {
        let part = await ReadAsync(server, 65536);
        await WriteAsync(server, part);
    }
}
fn Main() {
    Fiber.Run(Echo);
    var chunk = "0123456789abcdef";
    for (var i = 0; i < 12; i++) chunk = chunk + chunk;
    var back = 0;
    for (var i = 0; i < rounds; i++) {
        await WriteAsync(client, chunk);
        back = back + BlockSize(await ReadAsync(client, 65536));
    }
    return back == rounds * 65536 ? 0 : 1;
}
)";

// Each turn includes starting the VM, opening the sockets and compiling the script. The script
// doubles a 16-byte string 12 times to get 65,536 bytes, and 1600 of those make 104,857,600 bytes
// each way.
void BM_LoopbackEcho100MB(benchmark::State& state) {
    const int rounds = 1600;
    for (auto _ : state) {
        Vm* vm = StartVm();
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one. getsockname reads it back into
        // addr, which connect then uses.
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener, 1);
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection from the listen backlog, so one thread can connect
        // first and accept afterwards.
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int server = accept(listener, nullptr, nullptr);
        // Nagle's wait for an ACK would dominate a request-reply echo.
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        DefineInScope(g_rootScope, HashName("client"), MakeInt(client));
        DefineInScope(g_rootScope, HashName("server"), MakeInt(server));
        DefineInScope(g_rootScope, HashName("rounds"), MakeInt(rounds));
        const int r = RunSource(kEcho);
        if (r != 0) state.SkipWithError("echo lost bytes");
        // The VM is stopped while the sockets are still open, so no descriptor is closed under it.
        StopVm(vm);
        close(client);
        close(server);
        close(listener);
    }
    // Counts one direction only, though every byte crosses the loopback twice.
    state.SetBytesProcessed(int64_t(state.iterations()) * rounds * 65536);
}
BENCHMARK(BM_LoopbackEcho100MB)->Iterations(3)->Unit(benchmark::kMillisecond);

const char* kTimers = R"(
fn OnTimer() { Fired(); }
fn Main() {
    StartTimers(OnTimer);
    return 0;
}
)";

void BM_TenThousandTimersInOneSecond(benchmark::State& state) {
    for (auto _ : state) {
        Vm* vm = StartVm();
        // Main returns right after arming the first group. The count check below passes only if
        // the other timers also fired before the VM was gone.
        RunSource(kTimers);
        StopVm(vm);
    }
    std::sort(g_late.begin(), g_late.end());
    const size_t n = g_late.size();
    if (n != TIMER_COUNT) state.SkipWithError("timers lost");
    // The list must hold something, because front() and back() are undefined on an empty vector.
    if (n == 0) return;
    state.counters["fired"] = double(n);
    state.counters["late_min_ms"] = g_late.front();
    state.counters["late_p50_ms"] = g_late[n / 2];
    // With 10,000 entries this is index 9900 of the sorted delays, and the median above is index
    // 5000.
    state.counters["late_p99_ms"] = g_late[n * 99 / 100];
    state.counters["late_max_ms"] = g_late.back();
}
BENCHMARK(BM_TenThousandTimersInOneSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
