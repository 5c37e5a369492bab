// Every one-bit change of a small package: the loader refuses it, or the
// validated chunk runs (its top level, then Main) to an end of its own or to
// the end of its budget, without touching memory outside the VM's records.
// Under the sanitizer build this is where a validator gap shows as a fault.
#include <unistd.h>

#include <fstream>
#include <string>

#include "package_test_support.h"
#include "core/scope.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/ready_queue.h"
#include "vm/scheduler.h"

namespace pelkor::test {
namespace {

// Locals of a constructor and a method, a loop, a try, a closure and a
// foreach: the operands a flipped byte most often lands in.
const char* const kProgram = R"(
class Point {
    var x = 0;
    var y = 0;
    fn Constructor(a, b) { let s = a + b; let d = a - b; this.x = s; this.y = d; }
    fn Sum() { let t = this.x; let u = this.y; return t + u; }
}
fn Main() {
    let p = new Point(3, 4);
    let total = 0;
    for (let i = 0; i < 3; i++) { total += p.Sum(); }
    let add = fn(v) { return v + total; };
    try { total = add(1); } catch (e) { total = 0; }
    foreach (k in [1, 2]) { total += k; }
    return total;
}
)";

// Slices a damaged program may run before it is stopped: its top level on
// the host fiber (its safe points are counted; the context is never looked
// at, only compared with null), then Main and whatever it starts under the
// scheduler, one short slice at a time.
constexpr int kBudget = 2000;
constexpr int32_t kSlice = 200;
int g_safePoints = 0;
int CountSafePoint(PelkorContext*) { return ++g_safePoints > kBudget; }
PelkorContext* const kBudgetContext = reinterpret_cast<PelkorContext*>(&g_safePoints);

// The chunk stays the caller's.
void RunWithBudget(Chunk* chunk) {
    HostHooks saved = g_hostHooks;
    g_hostHooks.isContextInterrupted = CountSafePoint;
    g_hostHooks.contextFiber = nullptr;
    g_safePoints = 0;
    const FiberLimits limitsBefore = g_rt.newFiberLimits;
    g_rt.newFiberLimits.quantum = kSlice;
    FiberLimits limits = g_rt.newFiberLimits;
    if (RunChunkInContext(chunk, g_rootScope, nullptr, kBudgetContext, &limits) == CHUNK_RUN_OK) {
        Value entry = FindFunctionByHash(chunk, HashName("Main"));
        if (entry != VALUE_NONE) {
            Value fiber = NewFiber(entry);
            if (Fiber* f = FiberOf(fiber)) {
                f->quantum = kSlice;
                EnqueueFiber(fiber);
            }
            ReleaseValue(fiber);
            for (int i = 0; i < kBudget && HasReadyFibers(); i++) PumpScheduler(nullptr, 1);
        }
    }
    g_rt.newFiberLimits = limitsBefore;
    g_hostHooks = saved;
}

struct PackageFlips : PackageVm {
    void SetUp() override {
        ::VmConfig c = pelkorConfigDefaults;
        c.installSignals = -1;
        c.ioPool = -1;
        c.jit = -1;
        // A flipped call could reach any builtin member: none may run.
        c.moduleDisableMask = ~uint64_t(0);
        ASSERT_EQ(PelkorInitVM(&c), PELKOR_OK);
    }
};

TEST_F(PackageFlips, TheUndamagedProgramRunsToItsResult) {
    Bytes image = PackageOf(kProgram);
    ASSERT_FALSE(image.empty());
    Chunk* chunk = Load(image);
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(RunChunkInContext(chunk, g_rootScope, nullptr, nullptr, nullptr), CHUNK_RUN_OK);
    Value entry = FindFunctionByHash(chunk, HashName("Main"));
    ASSERT_NE(entry, VALUE_NONE);
    Value result = VALUE_NONE;
    ASSERT_EQ(CallOnHostFiber(entry, nullptr, 0, &result, nullptr, nullptr, nullptr, nullptr),
              HOST_CALL_OK);
    // x = 7 and y = -1: three sums of 6, the closure adds 1, the loop 1 and 2
    EXPECT_TRUE(IsTagged(result));
    EXPECT_EQ(SmallIntValue(result), 22);
    ReleaseValue(result);
    FreeChunk(chunk);
}

TEST_F(PackageFlips, EveryOneBitFlipIsRefusedWithALineOrRuns) {
    Bytes image = PackageOf(kProgram);
    ASSERT_FALSE(image.empty());
    size_t refused = 0, ran = 0;
    for (size_t at = 0; at < image.size(); at++) {
        for (int bit = 0; bit < 8; bit++) {
            Bytes damaged = image;
            damaged[at] ^= uint8_t(1u << bit);
            Chunk* chunk = nullptr;
            std::string log = CaptureLog([&] { chunk = Load(damaged); });
            if (!chunk) {
                refused++;
                EXPECT_NE(log.find("E "), std::string::npos)
                    << "refused without an error line: byte " << at << " bit " << bit;
                continue;
            }
            EXPECT_TRUE(chunk->validated && chunk->linked) << at << ":" << bit;
            CaptureStdout([&] { CaptureLog([&] { RunWithBudget(chunk); }); });
            FreeChunk(chunk);
            // A fresh VM for the next one: nothing the last run defined stays.
            TearDown();
            SetUp();
            ran++;
        }
    }
    EXPECT_EQ(refused + ran, image.size() * 8);
    EXPECT_GT(ran, 0u);
}

// A package is not compiled where it runs, so nothing has checked that it
// has an entry: running one without Main says so.
TEST_F(PackageVm, APackageWithoutMainSaysSo) {
    Bytes image = PackageOf("fn Start() { return 1; }\nexport { Start };\n");
    ASSERT_FALSE(image.empty());
    char path[] = "/tmp/pelkor_no_main_XXXXXX.pkb";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image.data(), image.size()), ssize_t(image.size()));
    close(fd);
    int status = 0;
    std::string log = CaptureLog([&] { status = PelkorRunFile(path); });
    unlink(path);
    EXPECT_EQ(status, PELKOR_ERR_NOT_INITIALIZED);
    EXPECT_NE(log.find("package has no Main"), std::string::npos) << log;
}

}  // namespace
}  // namespace pelkor::test
