// Running out of memory inside a script: the raise of OutOfMemory needs no
// memory of its own, so the script's catch body runs (heap exhausted, slab
// limit reached).  Each run happens in a child process, whose address space is
// capped by the script itself once its cells are made.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "compiler/compile.h"
#include "loaded_source_options.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/scope.h"
#include "vm/program.h"
#include "vm_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELKOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELKOR_ASAN 1
#endif
#endif

namespace pelkor {
namespace {

// LimitMemory(mib): caps the address space at what is mapped now plus mib MiB.
Value LimitMemory(Value* args, int) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t cap =
        rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(ValueToInt(args[0])) * 1024 * 1024;
    rlimit limit = {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    return NilValue();
}

// Main's exit code in a child process, 90 and up when it could not run, and
// 1000 plus the signal number when the child was killed.
int RunInChild(const char* source, uint16_t maxSlabs, uint16_t maxFrames = 0) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        Vm* vm = nullptr;
        VmConfig config = test::QuietConfig();
        config.maxSlabs = maxSlabs;
        if (maxFrames) config.maxFrames = maxFrames;
        if (test::StartVm(&vm, &config) != 0) _exit(90);
        DefineInScope(g_rootScope, HashName("LimitMemory"),
                      NewBuiltinFunction(reinterpret_cast<void*>(&LimitMemory), 1, 0));
        // LimitMemory is a global of the test, which no analysis can see.
        Chunk* chunk =
            test::CompileUnchecked(source, "oom.pk", COMPILE_MODULE, &DEFAULT_ANALYSIS_OPTIONS);
        if (!chunk) _exit(91);
        const int code = RunProgram(chunk, MAIN_NAME_HASH);
        std::fflush(nullptr);
        _exit(code & 0xFF);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// The cells are made (and freed) before the cap, so that what runs out is the
// heap behind small strings, and the exception's own text could not be had.
constexpr const char* kHeapExhausted = R"(
fn Main() {
    var warm = [];
    for (var i = 0; i < 400000; i++) warm[i] = [];
    warm = nil;
    var keep = [];
    keep[399999] = "x";
    LimitMemory(8);
    var n = 0;
    try {
        while (true) {
            keep[n] = "0123456789abcdef" + n;
            n++;
        }
    } catch (e) {
        keep = nil;
        return 100 + e.Code;
    }
    return 1;
}
)";

constexpr const char* kSlabsExhausted = R"(
fn Main() {
    var keep = [];
    var n = 0;
    try {
        while (true) {
            keep[n] = [n];
            n++;
        }
    } catch (e) {
        keep = nil;
        return 100 + e.Code;
    }
    return 1;
}
)";

// A pending call's fiber gets its stack and frames when it first runs (here
// over a megabyte of frames, so that they cannot come from the heap's free
// space): without the memory, it fails with OutOfMemory, which its awaiter
// receives.
constexpr const char* kFiberStorageExhausted = R"(
async fn Work(i) {
    return i + 1;
}
async fn Main() {
    let pending = Work(1);
    LimitMemory(0);
    try {
        await pending;
    } catch (e) {
        return 100 + e.Code;
    }
    return 1;
}
)";

// Twenty thousand calls pending, all run at the first await: each fiber gives
// its stack and frames back when it finishes, while its result waits to be
// awaited, so they run in far less than their storage together (~2 GB).
constexpr const char* kFinishedFibersKeepLittle = R"(
async fn Work(i) {
    return i + 1;
}
async fn Main() {
    var pending = [];
    for (var i = 0; i < 20000; i++) pending[i] = Work(i);
    LimitMemory(256);
    var sum = 0;
    try {
        foreach (p in pending) { sum = sum + await p; }
    } catch (e) {
        return 100 + e.Code;
    }
    if (sum == 200010000) return 0;
    return 1;
}
)";

TEST(OutOfMemoryTest, FinishedFibersGiveTheirStorageBack) {
#ifdef PELKOR_ASAN
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space cap";
#else
    EXPECT_EQ(RunInChild(kFinishedFibersKeepLittle, 0), 0);
#endif
}

TEST(OutOfMemoryTest, AFiberWithoutMemoryForItsFramesFailsWithOutOfMemory) {
#ifdef PELKOR_ASAN
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space cap";
#else
    EXPECT_EQ(RunInChild(kFiberStorageExhausted, 0, 1024), 100 + ERR_OUT_OF_MEMORY);
#endif
}

TEST(OutOfMemoryTest, ExhaustedHeapGivesACatchableOutOfMemory) {
#ifdef PELKOR_ASAN
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space cap";
#else
    EXPECT_EQ(RunInChild(kHeapExhausted, 0), 100 + ERR_OUT_OF_MEMORY);
#endif
}

TEST(OutOfMemoryTest, SlabLimitGivesACatchableOutOfMemory) {
    EXPECT_EQ(RunInChild(kSlabsExhausted, 4), 100 + ERR_OUT_OF_MEMORY);
}

}  // namespace
}  // namespace pelkor
