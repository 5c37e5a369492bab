// Compaction, the shutdown sweep and the memory reports: the exact report with
// one deliberate leak, the listing printed before the sweep, no destructor run
// by the sweep, the slabs report, and compaction keeping and removing slabs.
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/memreport.h"
#include "core/print.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

// The hooks are saved after the base SetUp and put back before the base TearDown, so the base
// fixture takes its state down with the same hooks it set up.
struct MemReportTest : test::CoreFixture {
    CellKindHooks saved = {};
    void SetUp() override {
        test::CoreFixture::SetUp();
        saved = g_cellHooks;
    }
    void TearDown() override {
        g_cellHooks = saved;
        SetLogOptionBits(0);
        test::CoreFixture::TearDown();
    }
};

// Formats through FormatMemorySize itself, so the report test checks where a size stands and not
// how it is written; SizeTexts covers the writing. The returned string is a copy, as the buffer
// ends with the call.
std::string Size(uint64_t bytes) {
    char text[64];
    return FormatMemorySize(bytes, text, sizeof text);
}

template <typename Fn>
std::string Stdout(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    // Standard output is buffered by the C library, so it is flushed to get all that fn printed
    // into the capture. The Stderr helper has no such step, as standard error is not fully
    // buffered.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

template <typename Fn>
std::string Stderr(Fn fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(MemReportTest, SizeTexts) {
    // The unit is chosen from the byte count before rounding: 1048575 is still below 1 MB, so it
    // prints as 1048575 / 1024 = 1023.999, rounded to "1024.00 KB". Only 0 is shown in bytes, and
    // GB is the largest unit, so 5 << 40 gives 5120 GB.
    struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1, "0.00 KB"},
        {512, "0.50 KB"},
        {1024, "1.00 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {131072, "128.00 KB"},
        {(1ull << 30) - 1, "1024.00 MB"},
        {1ull << 30, "1.00 GB"},
        {5ull << 40, "5120.00 GB"},
    };
    for (const auto& t : cases) EXPECT_EQ(Size(t.bytes), t.text) << t.bytes;
}

TEST_F(MemReportTest, ReportWithOneDeliberateLeakInTheExactFormat) {
    // These strings are freed again, so they may raise the totals of the report but must not count
    // as leaks.
    for (int i = 0; i < 10; i++) ReleaseValue(NewString("released before the report"));
    Value leak = NewString("a deliberately leaked string");
    // Taken while the cell is still alive, since the sweep frees it. The report must print the
    // same text right after its "Leak:" line.
    const std::string dump = Stdout([&] { DebugDumpValue(leak); });
    // A copy by value: the shutdown empties the allocator, and the expected peak, total and heap
    // figures have to come from the state before it.
    const SlabAllocator before = *allocator;
    std::string err;
    // The captures can be nested because they are on two different streams: the report goes to
    // standard output, the leak warning to standard error.
    const std::string out =
        Stdout([&] { err = Stderr([] { ShutdownMemory(MEMREPORT_OPT_MEMORY_REPORT); }); });
    char leakLine[64];
    std::snprintf(leakLine, sizeof leakLine, "Leak: %p type=16 refs=1 ",
                  reinterpret_cast<void*>(leak));
    // The footprint is 1 slab x 4096 objects x 32 bytes = 131072 bytes, which prints as 128.00 KB.
    const std::string rest =
        "  Slab pool footprint:     128.00 KB  (1 slabs x 4096 objects x 32 bytes)\n"
        "  Peak live objects:       " +
        std::to_string(before.peakLiveCells) +
        "\n"
        "  Total objects created:   " +
        std::to_string(before.cellsCreated) +
        "\n"
        "  Heap allocated:          " +
        Size(before.heapBytes) +
        "  (malloc cumulative)\n"
        "  Block regions at exit:   0  (0 B)\n"
        "  Leaked objects:          1\n\n";
    const std::string head = leakLine + dump + "\n=== Memory Report ===\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    // The peak memory line differs from run to run, so the output is compared in three parts: a
    // fixed head, a fixed tail, and what lies between them, which is only matched against a
    // pattern.
    const std::string rss = out.substr(head.size(), out.size() - head.size() - rest.size());
    EXPECT_TRUE(std::regex_match(
        rss, std::regex("  Peak RSS \\(OS\\):           [0-9]+\\.[0-9]{2} (KB|MB|GB)\n")))
        << rss;
    EXPECT_EQ(out.substr(out.size() - rest.size()), rest);
    EXPECT_NE(err.find("Detected 1 leaked objects at shutdown.\n"), std::string::npos) << err;
    // The leaked cell is swept too, so no slab, live count or ring is left behind, even though
    // nobody released the string.
    EXPECT_EQ(allocator->slabCount, 0);
    EXPECT_EQ(allocator->slabs, nullptr);
    EXPECT_EQ(allocator->liveCells, 0);
    EXPECT_EQ(allocator->ring, nullptr);
}

TEST_F(MemReportTest, NoLeakIsReportedWithoutTheOption) {
    // The returned reference is dropped on purpose; this is the leak that must go unmentioned.
    NewString("left behind, unreported");
    std::string err;
    const std::string out = Stdout([&] { err = Stderr([] { ShutdownMemory(0); }); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.find("leaked"), std::string::npos) << err;
    EXPECT_EQ(allocator->slabCount, 0);
}

TEST_F(MemReportTest, ListingBeforeCleanupShowsTheCellsStillAlive) {
    Value alive = NewString("still alive at the teardown");
    // The bit is needed twice: here to open the log's information level, which carries the
    // listing, and below to ask ShutdownMemory for it.
    SetLogOptionBits(MEMREPORT_OPT_VERBOSE);
    // With colour on, an escape code would stand between "Info: " and the text, and the searches
    // below would find nothing.
    SetLogColour(false);
    std::string err;
    const std::string out =
        Stdout([&] { err = Stderr([] { ShutdownMemory(MEMREPORT_OPT_VERBOSE); }); });
    SetLogColour(true);
    const size_t heading = err.find("Info: === Memory Report (before cleanup) ===\n");
    ASSERT_NE(heading, std::string::npos) << err;
    // Searching from the heading on also checks the order: the slab line has to follow it.
    EXPECT_NE(err.find("Info: Slab 0: capacity=4096, used=1, free=4095\n", heading),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find(
            "Leak/active object at slab 0 index 0: flags=8 type=16, ref_count=1, is_static=0\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("Info: Detected 1 leaked or active objects.\n"), std::string::npos) << err;
    // The contents of the cell go to standard output, while the lines around them go through the
    // log to standard error.
    EXPECT_NE(out.find("still alive at the teardown"), std::string::npos) << out;
    (void)alive;
}

TEST_F(MemReportTest, SlabsReportCountsTheLiveCellsBeforeTheSweep) {
    Value a = NewString("one live string for the report");
    ReleaseValue(NewString("one released string"));
    // Meant to take the cell that the line above has just released, so that the ring counts a hit.
    ReleaseValue(NewString("reuses the ring's cell"));
    const SlabAllocator before = *allocator;
    const std::string out = Stdout([] { ShutdownMemory(MEMREPORT_OPT_STATS); });
    char rate[32];
    // Same arithmetic as the report: hits x 100 / (hits + misses), with two decimals. The divisor
    // cannot be 0 here, as strings were allocated.
    std::snprintf(rate, sizeof rate, "%.2f",
                  double(before.ringHits) * 100.0 / double(before.ringHits + before.ringMisses));
    // Released cells do not count as used even while they wait in the ring: one string is alive,
    // so used is 1 and free is 4095.
    EXPECT_EQ(out, "\n=== Slabs Report ===\nCache size 1024\nCache hits " +
                       std::to_string(before.ringHits) + "\nCache miss " +
                       std::to_string(before.ringMisses) + "\nCache hit rate " + rate +
                       "\nSlab 0: capacity=4096, used=1, free=4095\nTotal slabs 1\n"
                       "  Total capacity: 4096\n  Total used:     1\n  Total free:     4095\n\n");
    (void)a;
}

// Hits plus misses is 0 here, so a rate would be 0 / 0; the report leaves out the whole rate line
// instead.
TEST_F(MemReportTest, SlabsReportWithoutAllocationsHasNoHitRate) {
    const std::string out = Stdout([] { ShutdownMemory(MEMREPORT_OPT_STATS); });
    EXPECT_EQ(out,
              "\n=== Slabs Report ===\nCache size 1024\nCache hits 0\nCache miss 0\n"
              "Total slabs 0\n  Total capacity: 0\n  Total used:     0\n  Total free:     0\n\n");
}

TEST_F(MemReportTest, PoolListings) {
    Value a = NewString("listed by the pool dump");
    Value b = NewString("freed before the listing");
    ReleaseValue(b);
    EXPECT_EQ(Stdout([] { PrintSlabs(); }), "Slab 0: capacity=4096, used=1, free=4095\n");
    const std::string dump = Stdout([&] { DebugDumpValue(a); });
    const std::string all = Stdout([] { DumpLiveCells(); });
    // 8 is the length of "Slab 0: ". The same offset lets the next search skip this first cell and
    // find the second one.
    EXPECT_EQ(all.substr(0, 8 + dump.size()), "Slab 0: " + dump);
    // The freed cell is listed too (it waits in the ring), as a queued cell.
    EXPECT_NE(all.find("Slab 0: ", 8), std::string::npos);
    ReleaseValue(a);
}

// A global because the counting hook is a lambda without captures and can reach no local variable.
int g_destructorRuns = 0;

// Only gives the class a real function as its Destructor member; runs are counted in the replaced
// hook, not here.
Value NoOp(Value*, int) { return 0; }

TEST_F(MemReportTest, SweepRunsNoDestructor) {
    g_destructorRuns = 0;
    // This local hides the fixture's member of the same name, which holds the cell hooks. The
    // destructor hooks are not restored by TearDown, so the test puts them back itself at its end.
    DestructorHooks saved = g_destructorHooks;
    g_destructorHooks.callValueSwallowing = [](Value, Value*, int, const char*) -> Value {
        g_destructorRuns++;
        return 0;
    };
    Value cls = NewClass();
    DeclareClassField(cls, HashName("x"));
    // The new function and the name string are handed over to the class; the test does not release
    // them.
    DefineClassMember(cls, HashName("Destructor"), MEMBER_METHOD,
                      NewBuiltinFunction(reinterpret_cast<void*>(NoOp), 0, 0),
                      NewString("Destructor"));
    Value instance = NewInstance(cls);
    ASSERT_TRUE(IsInstance(instance));
    ReleaseValue(cls);  // the instance keeps its class
    // The instance is still referenced, so the sweep meets a live object whose class has a
    // destructor, and must free it without calling the hook.
    ShutdownMemory(0);
    EXPECT_EQ(g_destructorRuns, 0);
    EXPECT_TRUE(g_runDestructors);  // switched back on afterwards
    EXPECT_EQ(allocator->slabCount, 0);
    g_destructorHooks = saved;
}

TEST_F(MemReportTest, CompactionRemovesEverySlabOnceAllCellsAreFreed) {
    std::vector<Value> cells;
    // 5000 strings do not fit into one slab of 4096 cells, so a second slab is needed.
    for (int i = 0; i < 5000; i++) cells.push_back(NewString("fills more than one slab"));
    ASSERT_EQ(allocator->slabCount, 2);
    for (Value v : cells) ReleaseValue(v);
    SetLogOptionBits(MEMREPORT_OPT_VERBOSE);
    SetLogColour(false);
    // Released cells can still be waiting in the ring at this point. Both slabs must count as
    // empty all the same, giving one removal line per slab.
    const std::string err = Stderr([] { CompactSlabs(); });
    SetLogColour(true);
    EXPECT_EQ(allocator->slabCount, 0);
    EXPECT_EQ(allocator->slabs, nullptr);
    EXPECT_EQ(err,
              "Info:  - Compact removed an empty slab of 4096 items\n"
              "Info:  - Compact removed an empty slab of 4096 items\n");
    // Allocation goes on in a new slab.
    Value v = NewString("after the compaction");
    EXPECT_EQ(allocator->slabCount, 1);
    ReleaseValue(v);
}

TEST_F(MemReportTest, CompactionKeepsSlabsThatHoldCells) {
    std::vector<Value> cells;
    for (int i = 0; i < 10; i++) cells.push_back(NewString("kept alive through the compaction"));
    SetLogOptionBits(MEMREPORT_OPT_VERBOSE);
    SetLogColour(false);
    std::string err = Stderr([] { CompactSlabs(); });
    EXPECT_EQ(err, "Info:  - Compact kept slab 4096 (used 10)\n");
    EXPECT_EQ(allocator->slabCount, 1);
    // The values are used unchanged after the compaction: it removes empty slabs but does not move
    // cells, so addresses held by callers stay valid.
    for (Value v : cells) EXPECT_STREQ(StringBytes(AsCell(v)), "kept alive through the compaction");
    // With one cell left the slab stays, and its freed slots are handed out again.
    for (size_t i = 1; i < cells.size(); i++) ReleaseValue(cells[i]);
    err = Stderr([] { CompactSlabs(); });
    SetLogColour(true);
    EXPECT_EQ(err, "Info:  - Compact kept slab 4096 (used 1)\n");
    std::vector<Value> more;
    // 4095 new strings and the one kept make exactly 4096. If compaction lost a single freed slot,
    // a second slab would appear.
    for (int i = 0; i < 4095; i++) more.push_back(NewString("refill"));
    EXPECT_EQ(allocator->slabCount, 1);
    for (Value v : more) ReleaseValue(v);
    ReleaseValue(cells[0]);
}

}  // namespace
}  // namespace pelkor
