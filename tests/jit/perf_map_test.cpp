// The perf map: its lines for compiled functions, and the refusal to follow a
// link planted at its name.  Its own binary, since the map is opened at most
// once per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../vm/run_test_support.h"
#include "bytecode/chunk.h"
#include "ir_bytes.h"
#include "jit/ir.h"
#include "jit/jit_driver.h"
#include "jit/perf_map.h"
#include "vm/hooks.h"

namespace pelkor {
namespace {

using test::Bytes;
using test::Join;
using test::U16;

struct PerfMapTest : test::RunningFiberFixture {};

Value LoopFunction(const char* name) {
    // r1 = 0; do { r1 += r0; r2 -= 1 } while (r2 > 0) with r2 = 1000000.
    const Bytes ir = Join({{JIT_IMM8, 1, 0},
                           {JIT_IMM, 2},
                           test::U64(1000000),
                           {JIT_ARITH_II, 1, JIT_XOR, 1, 0},
                           {JIT_ARITH_IMM8, 2, JIT_SUB, 2, 1},
                           {JIT_IMM8, 3, 0},
                           {JIT_CMP_LOOP, 2, 3, JIT_GT},
                           U16(19),
                           {JIT_RET, 1}});
    Chunk* chunk = NewChunk();
    chunk->jitIr = static_cast<uint8_t*>(std::malloc(ir.size()));
    std::memcpy(chunk->jitIr, ir.data(), ir.size());
    chunk->irLength = chunk->irCapacity = uint32_t(ir.size());
    Value fn = NewFunction(name, 1, chunk);
    FunctionRecord* r = GetFunctionRecord(fn);
    r->paramTypes[0] = TYPE_INT;
    r->resultType = TYPE_INT;
    UpdateParamSummary(r);
    return fn;
}

TEST_F(PerfMapTest, RefusesALinkAtItsName) {
    char dir[] = "/tmp/pelkor-perfmap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string target = std::string(dir) + "/victim";
    const std::string link = std::string(dir) + "/perf-1.map";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(OpenPerfMapFile(link.c_str()), nullptr);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep\n");
    // A directory is no map either.
    EXPECT_EQ(OpenPerfMapFile(dir), nullptr);
    unlink(link.c_str());
    unlink(target.c_str());
    rmdir(dir);
}

TEST_F(PerfMapTest, CompiledFunctionsAreListed) {
    setenv("PELKOR_JIT_PERFMAP", "1", 1);
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/perf-%d.map", int(getpid()));
    unlink(path);
    Value fn = LoopFunction("hotLoop");
    JitCompileFunction(fn);
    const FunctionRecord* r = GetFunctionRecord(fn);
    ASSERT_NE(r->nativeEntry, nullptr);
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    char want[128];
    std::snprintf(want, sizeof want, "%llx %llx hotLoop",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r->nativeEntry)),
                  static_cast<unsigned long long>(r->nativeSize));
    EXPECT_EQ(line, want);
    // Run it for a while, so that a profiler attached to this test sees it.
    Value arg[2] = {MakeInt(5), VALUE_NONE};
    const int rounds =
        std::getenv("PELKOR_PERF_ROUNDS") ? std::atoi(std::getenv("PELKOR_PERF_ROUNDS")) : 1;
    int64_t x = 0;
    for (int i = 0; i < rounds; i++)
        x = ValueToInt(reinterpret_cast<NativeEntry>(r->nativeEntry)(arg, 1));
    EXPECT_EQ(x, 0);  // an even number of xors with 5
    ReleaseValue(fn);
    if (!std::getenv("PELKOR_PERF_ROUNDS")) unlink(path);
    unsetenv("PELKOR_JIT_PERFMAP");
}

}  // namespace
}  // namespace pelkor
