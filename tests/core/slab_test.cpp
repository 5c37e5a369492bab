// The slab allocator: reuse through the ring, the free lists and the number-box
// cache; slot runs; the reserve slab; deep structures freed without recursion.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/value.h"
#include "test_support.h"

namespace pelkor {
namespace {

using test::CoreFixture;
using SlabTest = CoreFixture;

Value MakeHeapString(const char* text) {
    Cell* c = AllocCell();
    c->type = TYPE_STRING;
    c->aux = uint32_t(std::strlen(text));
    c->payloadA.u = 0;
    c->payloadB.p = strdup(text);
    return FromCell(c);
}

Value MakeOneElementArray(Value element) {
    Cell* c = AllocCell();
    c->type = TYPE_ARRAY;
    c->aux = 1;
    c->payloadA.u = 1;
    auto* storage = static_cast<Value*>(std::malloc(sizeof(Value)));
    storage[0] = element;
    c->payloadB.p = storage;
    return FromCell(c);
}

TEST_F(SlabTest, FreshCellHeader) {
    Cell* c = AllocCell();
    uint64_t header;
    std::memcpy(&header, c, 8);
    EXPECT_EQ(header, CELL_HEADER_LIVE);
    EXPECT_EQ(SlabOf(c)->cells <= c, true);
    EXPECT_EQ(allocator->liveCells, 1);
    c->type = TYPE_POINTER;  // a pointer cell owns nothing
    ReleaseValue(FromCell(c));
    EXPECT_EQ(allocator->liveCells, 0);
    EXPECT_EQ(allocator->ringCount, 1);
}

TEST_F(SlabTest, NumberBoxCacheReusesTheLastFreedBox) {
    Value big = MakeInt(int64_t(1) << 61);
    Cell* cell = AsCell(big);
    ReleaseValue(big);
    EXPECT_EQ(allocator->numberCacheTop, 1);
    EXPECT_EQ(cell->flags, uint32_t(CELL_FREE));
    Value again = MakeInt(-(int64_t(1) << 62));
    EXPECT_EQ(AsCell(again), cell);
    EXPECT_EQ(ValueToInt(again), -(int64_t(1) << 62));
    Value f = MakeFloat(1.5);  // cache now empty: comes from elsewhere
    EXPECT_NE(AsCell(f), cell);
    ReleaseValue(again);
    ReleaseValue(f);
    EXPECT_EQ(allocator->numberCacheTop, 2);
}

TEST_F(SlabTest, SecondFreeIsIgnored) {
    Value big = MakeInt(int64_t(1) << 61);
    Cell* cell = AsCell(big);
    ReleaseValue(big);
    FreeCell(cell);
    EXPECT_EQ(allocator->numberCacheTop, 1);
    EXPECT_EQ(allocator->liveCells, 0);

    Value s = MakeHeapString("twice");
    Cell* sc = AsCell(s);
    ReleaseValue(s);
    FreeCell(sc);
    EXPECT_EQ(allocator->ringCount, 1);
    EXPECT_EQ(allocator->liveCells, 0);
}

TEST_F(SlabTest, RingQueuesThenFinalisesWhenFull) {
    Reset(8);
    Value strings[9];
    for (int i = 0; i < 9; i++) strings[i] = MakeHeapString("a heap string");
    Cell* first = AsCell(strings[0]);
    Cell* ninth = AsCell(strings[8]);
    for (Value v : strings) ReleaseValue(v);
    EXPECT_EQ(allocator->ringCount, 8);
    EXPECT_TRUE(first->flags & CELL_QUEUED);
    EXPECT_NE(first->payloadB.p, nullptr);  // contents kept until reuse
    EXPECT_FALSE(ninth->flags & CELL_QUEUED);
    EXPECT_TRUE(ninth->flags & CELL_FREE);
    EXPECT_EQ(ninth->type, uint32_t(TYPE_UNUSED));

    // The oldest queued cell is reused first, and its bytes are freed then.
    Cell* reused = AllocCell();
    EXPECT_EQ(reused, first);
    EXPECT_EQ(reused->flags, uint32_t(CELL_LIVE));
    EXPECT_EQ(allocator->ringHits, 1);
    EXPECT_EQ(allocator->ringCount, 7);
    reused->type = TYPE_POINTER;
    ReleaseValue(FromCell(reused));
}

TEST_F(SlabTest, SingleCellFreeListWithoutRing) {
    Reset(0);
    Value s = MakeHeapString("no ring");
    Cell* c = AsCell(s);
    ReleaseValue(s);
    EXPECT_EQ(allocator->freeRuns[1], c);
    EXPECT_EQ(AllocCell(), c);
    c->type = TYPE_POINTER;
    ReleaseValue(FromCell(c));
}

TEST_F(SlabTest, SlotRunsAreReused) {
    EXPECT_EQ(AllocSlotRun(0), nullptr);
    Cell* run = AllocSlotRun(3);
    ASSERT_NE(run, nullptr);
    for (int i = 0; i < 3; i++) EXPECT_EQ(run[i].flags, uint32_t(CELL_LIVE | CELL_RUN));
    Cell* other = AllocSlotRun(5);
    FreeSlotRun(run, 3);
    EXPECT_EQ(run[0].flags, uint32_t(CELL_FREE));
    EXPECT_EQ(AllocSlotRun(3), run);
    FreeSlotRun(run, 3);
    FreeSlotRun(other, 5);
    FreeSlotRun(nullptr, 3);
}

TEST_F(SlabTest, SlabAddressingAndNewSlabLimits) {
    Cell* c = AllocCell();
    Slab* s = SlabOf(c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % SLAB_REGION_BYTES, 0u);
    EXPECT_EQ(s->capacity, SLAB_CELLS);
    c->type = TYPE_POINTER;
    ReleaseValue(FromCell(c));
    testing::internal::CaptureStderr();
    EXPECT_EQ(NewSlab(SLAB_REGION_BYTES), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("exceeds SLAB_REGION_BYTES (524288)"),
              std::string::npos);
    uint64_t bits[SLAB_CELLS / 64] = {};
    EXPECT_EQ(FindFreeSlot(bits), -1);
    bits[3] = 0x10;
    EXPECT_EQ(FindFreeSlot(bits), 3 * 64 + 4);
}

TEST_F(SlabTest, ReserveSlabSizes) {
    EXPECT_EQ(ReserveSlabSize(64), 128u);
    EXPECT_EQ(ReserveSlabSize(100), 256u);
    EXPECT_EQ(ReserveSlabSize(4031), 4096u);
    EXPECT_EQ(ReserveSlabSize(4032), 4096u);
}

// Fills the one allowed slab so that every later allocation needs the reserve.
void FillSingleSlab(SlabAllocator* a) {
    a->maxSlabs = 1;
    for (uint32_t i = 0; i < SLAB_CELLS; i++) AllocCell()->type = TYPE_POINTER;
}

TEST_F(SlabTest, ReserveSlabRaisesOutOfMemoryAndStillHandsOut) {
    Reset(0);
    FillSingleSlab(allocator);
    Cell* c = AllocCell();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(LastRaised(), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(c->flags, uint32_t(CELL_LIVE));
    EXPECT_NE(SlabOf(c), allocator->slabs);  // served from the reserve slab
    EXPECT_EQ(allocator->slabs->next, nullptr);
    EXPECT_EQ(allocator->emergency, 0);
    // The live cells are deliberately not released: the fixture frees the slabs.
}

// A library must not end its host: once the reserve is spent too, cells come
// from slabs past the limit (the raised error unwinds the script, and what it
// frees comes back), and the allocator is marked exhausted.
TEST_F(SlabTest, SpentReserveGoesPastTheLimitInsteadOfEndingTheProcess) {
    Reset(0);
    FillSingleSlab(allocator);
    std::vector<Cell*> cells;
    for (int i = 0; i < 1000; i++) {
        Cell* c = AllocCell();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->flags, uint32_t(CELL_LIVE));
        cells.push_back(c);
    }
    EXPECT_EQ(allocator->exhausted, 1);
    EXPECT_GT(allocator->slabCount, allocator->maxSlabs);
    for (Cell* c : cells) ReleaseValue(FromCell(c));
}

TEST_F(SlabTest, ClassIds) {
    Cell* cls = AllocCell();
    cls->type = TYPE_POINTER;
    uint32_t first = RegisterClassId(cls);
    EXPECT_EQ(first, 1u);
    for (int i = 0; i < 300; i++) RegisterClassId(cls);  // grows past 256
    EXPECT_EQ(RegisterClassId(cls), 302u);
    EXPECT_EQ(ClassById(first), cls);
    UnregisterClassId(first);
    EXPECT_EQ(ClassById(first), nullptr);
    EXPECT_EQ(ClassById(0), nullptr);
    EXPECT_EQ(RegisterClassId(cls), 303u);  // ids are never reused
    ReleaseValue(FromCell(cls));
}

// A million nested arrays must free without recursing once per level, whether
// the ring is full or absent.
void FreeDeepChain(CoreFixture& f, uint16_t ring) {
    f.Reset(ring);
    Value chain = MakeInt(7);
    for (int i = 0; i < 1000000; i++) chain = MakeOneElementArray(chain);
    ASSERT_EQ(f.allocator->liveCells, 1000000);
    if (ring) {
        // Fill the ring so that the release has to run at once.
        Cell* fillers[64];
        for (int i = 0; i < ring; i++) {
            fillers[i] = AllocCell();
            fillers[i]->type = TYPE_POINTER;
        }
        for (int i = 0; i < ring; i++) ReleaseValue(FromCell(fillers[i]));
        ASSERT_EQ(f.allocator->ringCount, ring);
    }
    ReleaseValue(chain);
    EXPECT_EQ(f.allocator->liveCells, 0);
}

TEST_F(SlabTest, MillionDeepChainWithFullRing) { FreeDeepChain(*this, 8); }
TEST_F(SlabTest, MillionDeepChainWithoutRing) { FreeDeepChain(*this, 0); }

TEST_F(SlabTest, BoundMethodReleasesBoth) {
    Value receiver = MakeHeapString("receiver");
    Value callable = MakeHeapString("callable");
    Value bound = NewBoundMethod(receiver, callable);
    EXPECT_EQ(AsCell(receiver)->refCount, 2);
    ReleaseValue(receiver);
    ReleaseValue(callable);
    EXPECT_EQ(allocator->liveCells, 3);
    ReleaseValue(bound);
    FlushFreeLists();
    EXPECT_EQ(allocator->liveCells, 0);
}

}  // namespace
}  // namespace pelkor
