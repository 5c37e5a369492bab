// The Chunk record: the constant pool with its string sharing and limits, the
// byte emitters with the code-size limit, release, and function lookup by hash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode/chunk.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/slab.h"
#include "core/statickeys.h"
#include "core/string.h"
#include "core/sysmem.h"

namespace pelkor {
namespace {

// Installed as g_throwHook, so a raise from the code under test simply returns and the tests need
// no running fiber.
void IgnoreRaise(int, const char*) {}

// Read through g_chunkDebugInfoHook each time a chunk is initialised. SetUp puts it back to false,
// so a test that turns it on does not affect the next one.
bool g_debugInfo = false;
bool DebugInfoOn() { return g_debugInfo; }

// Gives each test its own allocator and free ring, with the hooks the chunk code calls. The
// compile-error flag lives outside the chunk, so it is cleared on both sides of a test: left set,
// it would make the emitters drop bytes in the next one.
struct ChunkFixture : ::testing::Test {
    SlabAllocator* allocator = nullptr;
    void SetUp() override {
        allocator = NewAllocatorState();
        InitAllocatorRing(allocator, 1024);
        g_allocator = allocator;
        g_throwHook = IgnoreRaise;
        // Lets a function cell free the chunk it holds when it is finalised; FindFunctionByHash
        // depends on this for its nested chunks.
        g_functionHooks.freeChunk = FreeChunk;
        g_chunkDebugInfoHook = DebugInfoOn;
        g_debugInfo = false;
        ClearCompileError();
    }
    void TearDown() override {
        ClearCompileError();
        g_chunkDebugInfoHook = nullptr;
        // Queued cells are finalised here, while the hooks still free their records.
        FlushNumberCache();
        FlushFreeLists();
        g_functionHooks.freeChunk = nullptr;
        g_throwHook = nullptr;
        // Must follow the flushes, because the queued cells they finalise belong to this
        // allocator.
        FreeAllocatorState(allocator);
        g_allocator = nullptr;
    }
};

using ChunkTest = ChunkFixture;

TEST_F(ChunkTest, EqualStringsShareOneEntry) {
    Chunk* chunk = NewChunk();
    Value first = NewString("shared text");
    Value second = NewString("shared text");
    RetainValue(second);  // keep it alive to watch its count
    EXPECT_EQ(AddConstant(chunk, first), 0);
    EXPECT_EQ(AddConstant(chunk, MakeInt(7)), 1);
    // AddConstant takes over the caller's reference even when it stores nothing: the count of
    // second goes from 2 to 1, and the index of first comes back.
    EXPECT_EQ(AddConstant(chunk, second), 0);
    EXPECT_EQ(chunk->constantCount, 2);
    EXPECT_EQ(AsCell(second)->refCount, 1) << "the shared value's reference was released";
    ReleaseValue(second);
    FreeChunk(chunk);
}

TEST_F(ChunkTest, OnlyStringsAreShared) {
    Chunk* chunk = NewChunk();
    EXPECT_EQ(AddConstant(chunk, NewString("abcd")), 0);
    // Only the last byte differs from the entry before, so a comparison by length alone would
    // wrongly return 0.
    EXPECT_EQ(AddConstant(chunk, NewString("abce")), 1) << "equal length, other bytes";
    EXPECT_EQ(AddConstant(chunk, MakeInt(5)), 2);
    EXPECT_EQ(AddConstant(chunk, MakeInt(5)), 3) << "numbers get an entry each time";
    EXPECT_EQ(AddConstant(chunk, MakeFloat(1.5)), 4);
    EXPECT_EQ(chunk->constantCount, 5);
    EXPECT_EQ(chunk->constantCapacity, 8);
    FreeChunk(chunk);
}

TEST_F(ChunkTest, PoolHoldsAtMostMaxConstants) {
    Chunk* chunk = NewChunk();
    // Integers are never shared, so each call fills a new entry and the index must equal i.
    for (uint32_t i = 0; i < MAX_CONSTANTS; i++) {
        ASSERT_EQ(AddConstant(chunk, MakeInt(int64_t(i))), int(i));
    }
    EXPECT_EQ(chunk->constantCount, MAX_CONSTANTS);
    EXPECT_FALSE(HasCompileError());
    Value extra = NewString("one too many");
    testing::internal::CaptureStderr();
    // The 0 returned on refusal is also a valid index; only the compile-error flag tells the two
    // apart.
    EXPECT_EQ(AddConstant(chunk, extra), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Too many constants 16384 : 16384.\n");
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(chunk->constantCount, MAX_CONSTANTS);
    FreeChunk(chunk);
}

TEST_F(ChunkTest, StringConstantSizeLimit) {
    Chunk* chunk = NewChunk();
    std::string exact(MAX_STRING_CONSTANT_SIZE, 'x');
    EXPECT_EQ(AddConstant(chunk, NewStringLazyHash(exact.data(), uint32_t(exact.size()))), 0);
    EXPECT_FALSE(HasCompileError()) << "exactly 4 MiB is accepted";
    std::string over(MAX_STRING_CONSTANT_SIZE + 1, 'y');
    testing::internal::CaptureStderr();
    // One byte over the limit. Index 0 here does not mean the string was matched with the first
    // entry: the flag is set and the count stays 1.
    EXPECT_EQ(AddConstant(chunk, NewStringLazyHash(over.data(), uint32_t(over.size()))), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: String constant too large (4194305 bytes, max 4194304)\n");
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(chunk->constantCount, 1);
    FreeChunk(chunk);
}

TEST_F(ChunkTest, EmitGrowsByDoubling) {
    Chunk* chunk = NewChunk();
    EmitBytes(chunk, 1, 2);
    EXPECT_EQ(chunk->capacity, 8u);
    // Two bytes are already in, so these seven make nine: the ninth no longer fits in 8 and the
    // capacity doubles to 16. It lands at index 8 with the value 6.
    for (int i = 0; i < 7; i++) EmitByte(chunk, uint8_t(i));
    EXPECT_EQ(chunk->length, 9u);
    EXPECT_EQ(chunk->capacity, 16u);
    EXPECT_EQ(chunk->code[0], 1);
    EXPECT_EQ(chunk->code[1], 2);
    EXPECT_EQ(chunk->code[8], 6);
    FreeChunk(chunk);
}

TEST_F(ChunkTest, CodeSizeLimit) {
    Chunk* chunk = NewChunk();
    // A full chunk made directly: emitting ten million bytes adds nothing here.
    chunk->code = static_cast<uint8_t*>(std::calloc(MAX_CODE_SIZE, 1));
    chunk->capacity = MAX_CODE_SIZE;
    // Leaves room for one byte: the next emit fills index 10485759 without growing the buffer, and
    // the one after it is refused.
    chunk->length = MAX_CODE_SIZE - 1;
    EmitByte(chunk, 0x11);
    EXPECT_EQ(chunk->length, MAX_CODE_SIZE) << "the largest code holds exactly 10 MiB";
    EXPECT_FALSE(HasCompileError());
    testing::internal::CaptureStderr();
    EmitByte(chunk, 0x22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Bytecode too large. 10485760 : 10485760\n");
    EXPECT_TRUE(HasCompileError());
    testing::internal::CaptureStderr();
    // The flag set by the refused byte stops this call before it can report again, so one
    // oversized chunk gives one message.
    EmitBytes(chunk, 0x33, 0x44);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "silent while the flag is set";
    EXPECT_EQ(chunk->length, MAX_CODE_SIZE);
    EXPECT_EQ(chunk->code[MAX_CODE_SIZE - 1], 0x11);
    FreeChunk(chunk);
}

TEST_F(ChunkTest, NothingIsEmittedAfterACompileError) {
    Chunk* chunk = NewChunk();
    // The chunk itself has no fault and has room to grow, so the flag alone is what makes EmitByte
    // drop the byte.
    MarkCompileError();
    EmitByte(chunk, 1);
    EXPECT_EQ(chunk->length, 0u);
    // Constants are still taken while the flag is set.
    EXPECT_EQ(AddConstant(chunk, MakeInt(1)), 0);
    EXPECT_EQ(chunk->constantCount, 1);
    FreeChunk(chunk);
}

TEST_F(ChunkTest, FreeLeavesStaticCellsAlone) {
    Chunk* chunk = NewChunk();
    Cell* key = FindStaticKey(HashName("Code"));
    ASSERT_NE(key, nullptr);
    // A byte copy of the whole cell, so that a changed reference count or flag shows up after the
    // chunk is freed.
    Cell before = StaticNil;
    AddConstant(chunk, NilValue());
    AddConstant(chunk, FromCell(key));
    AddConstant(chunk, VALUE_TRUE);
    FreeChunk(chunk);
    EXPECT_EQ(std::memcmp(&before, &StaticNil, sizeof(Cell)), 0);
    EXPECT_EQ(key->flags & CELL_STATIC, uint32_t(CELL_STATIC));
    EXPECT_EQ(StringLength(key), 4u);
    FreeChunk(nullptr);
}

TEST_F(ChunkTest, DebugNamesFollowTheOption) {
    Chunk* plain = NewChunk();
    EXPECT_EQ(plain->debugNames, nullptr);
    g_debugInfo = true;
    // The option is read when a chunk is made: plain, made before the switch, keeps its null
    // debugNames.
    Chunk* named = NewChunk();
    ASSERT_NE(named->debugNames, nullptr);
    // The names must be heap copies, since FreeChunk frees each one.
    named->debugNames->names[0] = DupCString("this");
    named->debugNames->names[1] = DupCString("count");
    named->debugNames->count = 2;
    Chunk local;
    // Filled with a non-zero pattern so that a field InitChunk forgets to set cannot pass as zero
    // by luck.
    std::memset(&local, 0xAB, sizeof local);
    InitChunk(&local);
    EXPECT_EQ(local.code, nullptr);
    EXPECT_EQ(local.length, 0u);
    EXPECT_EQ(local.validated, 0);
    ASSERT_NE(local.debugNames, nullptr);
    // The record is on the stack, so it cannot go to FreeChunk; its one allocation is freed by
    // hand.
    std::free(local.debugNames);
    FreeChunk(plain);
    FreeChunk(named);  // frees the names it holds
}

TEST_F(ChunkTest, FindFunctionByHash) {
    Chunk* chunk = NewChunk();
    // Placed ahead of the functions, so a lookup that compared names without checking the type
    // would stop here.
    AddConstant(chunk, NewString("Main"));
    AddConstant(chunk, MakeInt(3));
    EXPECT_EQ(FindFunctionByHash(chunk, HashName("Main")), VALUE_NONE)
        << "a string named Main is not a function";
    // Ownership nests: the pool takes the function and the function takes its chunk, so the single
    // FreeChunk at the end releases them all. The lookups hand out no extra reference to release.
    Value helper = NewFunction("Helper", 0, NewChunk());
    Value main = NewFunction("Main", 0, NewChunk());
    AddConstant(chunk, helper);
    AddConstant(chunk, main);
    EXPECT_EQ(FindFunctionByHash(chunk, HashName("Main")), main);
    EXPECT_EQ(FindFunctionByHash(chunk, HashName("Helper")), helper);
    EXPECT_EQ(FindFunctionByHash(chunk, HashName("Other")), VALUE_NONE);
    EXPECT_EQ(ChunkOfFunction(main), GetFunctionRecord(main)->chunk);
    EXPECT_EQ(FindFunctionByHash(nullptr, HashName("Main")), VALUE_NONE);
    FreeChunk(chunk);
}

}  // namespace
}  // namespace pelkor
