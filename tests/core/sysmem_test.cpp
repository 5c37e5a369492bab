// System services: tracked allocation limits, C-string helpers, random bytes,
// the tracked-file table and block-region checks with the mem-guard.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sysmem.h"
#include "test_support.h"

namespace pelkor {
namespace {

using test::CoreFixture;
using SysmemTest = CoreFixture;

// Both ends of the accepted range are tried: 0 and 2^31 bytes are refused with an error, while 1
// and 4096 succeed.
TEST_F(SysmemTest, AllocationSizeLimits) {
    struct Case {
        size_t size;
        bool ok;
    } cases[] = {{0, false}, {size_t(1) << 31, false}, {1, true}, {4096, true}};
    // The uncleared allocator keeps the same limits and accounting.
    for (void* (*alloc)(size_t) : {AllocMemory, AllocMemoryUncleared}) {
        for (const Case& c : cases) {
            test::RaisedCodes().clear();
            void* p = alloc(c.size);
            EXPECT_EQ(p != nullptr, c.ok) << c.size;
            EXPECT_EQ(test::RaisedCodes().empty(), c.ok) << c.size;
            if (!c.ok) EXPECT_EQ(LastRaised(), ERR_RUNTIME);
            // Blocks go back through plain std::free, so the allocators must return pointers that
            // malloc's free accepts. For a refused size p is null and the call does nothing.
            std::free(p);
        }
        // heapBytes grows by the requested 100 bytes and stays there after std::free, which knows
        // nothing of the counter. It is therefore a running total of allocations, not of memory in
        // use.
        uint64_t before = allocator->heapBytes;
        std::free(alloc(100));
        EXPECT_EQ(allocator->heapBytes, before + 100);
    }

    test::RaisedCodes().clear();
    EXPECT_EQ(AllocMemoryArray(65536, 32768), nullptr);  // exactly 2^31
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    EXPECT_EQ(AllocMemoryArray(0, 4), nullptr);
    EXPECT_EQ(AllocMemoryArray(SIZE_MAX / 2, 4), nullptr);  // overflowing product
    void* ok = AllocMemoryArray(8, 16);
    EXPECT_NE(ok, nullptr);
    std::free(ok);

    void* block = AllocMemory(16);
    test::RaisedCodes().clear();
    // Unlike some C realloc implementations, size 0 does not free the block. The result is not
    // assigned to block, since the null would lose the pointer that is still owned.
    EXPECT_EQ(ReallocMemory(block, 0), nullptr);
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    block = ReallocMemory(block, 64);  // the old block stayed valid
    ASSERT_NE(block, nullptr);
    std::free(block);
}

// A block handed out again after a free, small or large, comes back cleared.
TEST_F(SysmemTest, ReusedBlocksComeBackZeroed) {
    for (size_t size : {size_t(1), size_t(24), size_t(1024), size_t(1025), size_t(200000)}) {
        // The first round may get fresh memory. The later rounds are likely to get the block that
        // was just filled and freed, which is the case that matters.
        for (int round = 0; round < 3; round++) {
            auto* p = static_cast<unsigned char*>(AllocMemory(size));
            ASSERT_NE(p, nullptr) << size;
            // Counting the bad bytes gives one failure per block instead of up to 200000.
            size_t nonzero = 0;
            for (size_t i = 0; i < size; i++) nonzero += p[i] != 0;
            EXPECT_EQ(nonzero, 0u) << size << " round " << round;
            // The whole block is dirtied, so any byte the next allocation fails to clear is
            // counted as nonzero.
            std::memset(p, 0xAB, size);
            std::free(p);
        }
    }
}

TEST_F(SysmemTest, CStringHelpers) {
    // Null measures as 0 like an empty string, but it also raises, so the two can be told apart.
    EXPECT_EQ(MeasureCString(nullptr), 0u);
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    EXPECT_EQ(MeasureCString("hello"), 5u);
    // The copy holds at most n characters and always gets its own NUL: 4 of the 10 digits give
    // "0123".
    char* four = DupCStringN("0123456789", 4);
    EXPECT_STREQ(four, "0123");
    std::free(four);
    // The limit is larger than the text, so copying must stop at the NUL after two characters and
    // not read ten bytes.
    char* whole = DupCStringN("ab", 10);
    EXPECT_STREQ(whole, "ab");
    std::free(whole);
    test::RaisedCodes().clear();
    // The two copying helpers differ on null: DupCStringN raises and returns null, while
    // DupCString below returns a new empty string that the caller must free.
    EXPECT_EQ(DupCStringN(nullptr, 3), nullptr);
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    char* empty = DupCString(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
    char* copy = DupCString("copy me");
    EXPECT_STREQ(copy, "copy me");
    std::free(copy);
}

TEST_F(SysmemTest, RandomBytesAndClocks) {
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(ReadOsRandom(a, sizeof a), 1);
    EXPECT_EQ(ReadOsRandom(b, sizeof b), 1);
    // Two independent 64-byte draws are equal with a chance of 2^-512, so this does not fail by
    // accident.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(ReadOsRandom(nullptr, 4), 0);
    double t0 = GetMonotonicMs();
    int64_t n0 = GetMonotonicNs();
    // Two readings may fall on the same tick, so equal times are accepted; a monotonic clock must
    // just not go backwards.
    EXPECT_GE(GetMonotonicMs(), t0);
    EXPECT_GE(GetMonotonicNs(), n0);
    // The bound is in milliseconds, so a clock that returned seconds would fail here.
    EXPECT_GT(GetRealtimeMs(), 1.6e12);  // after 2020
}

TEST_F(SysmemTest, TrackedFileLimit) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // The test keeps MAX_TRACKED_FILES files open at once, so the process limit must lie above the
    // table's own. The soft limit can be raised as far as the hard limit, and 4096 is enough here.
    if (lim.rlim_cur < 1100 && lim.rlim_max >= 1100) {
        lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // With too few descriptors the opens would fail for the system's reason and not because the
    // table is full, so the test is skipped.
    if (lim.rlim_cur < 1100) GTEST_SKIP() << "descriptor limit too low";
    std::vector<FILE*> files;
    for (int i = 0; i < MAX_TRACKED_FILES; i++) {
        FILE* f = OpenTrackedFile("/dev/null", "r");
        ASSERT_NE(f, nullptr) << i;
        files.push_back(f);
    }
    EXPECT_EQ(TrackedFileCount(), MAX_TRACKED_FILES);
    test::RaisedCodes().clear();
    // The table is full now, so the open is refused although the path is valid.
    EXPECT_EQ(OpenTrackedFile("/dev/null", "r"), nullptr);
    EXPECT_EQ(LastRaised(), ERR_IO);
    // A file from the middle is closed to show that its slot can be used again, whatever its
    // position.
    CloseTrackedFile(files[500]);
    FILE* again = OpenTrackedFile("/dev/null", "r");
    EXPECT_NE(again, nullptr);
    files[500] = again;
    EXPECT_EQ(OpenTrackedFile("/no/such/dir/file", "r"), nullptr);
    // Ten files are closed properly; the other 990 are left open on purpose for CloseLeakedFiles
    // to find.
    for (size_t i = 0; i < 10; i++) CloseTrackedFile(files[i]);
    testing::internal::CaptureStderr();
    // This closes the FILE objects themselves, so the pointers left in files must not be used
    // afterwards.
    CloseLeakedFiles();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Force-closed 990 leaked file(s)"), std::string::npos) << err;
    EXPECT_EQ(TrackedFileCount(), 0);
}

TEST_F(SysmemTest, BlockRegionBounds) {
    char* block = static_cast<char*>(std::malloc(16));
    char* other = static_cast<char*>(std::malloc(32));
    RegisterBlockRegion(block, 16);
    RegisterBlockRegion(other, 32);
    // A null start is ignored: the count stays at 2 and the total at 16 + 32 = 48 bytes.
    RegisterBlockRegion(nullptr, 8);
    EXPECT_EQ(allocator->blockRegionCount, 2u);
    EXPECT_EQ(allocator->blockBytes, 48u);
    EXPECT_EQ(CheckMemoryAccess(block, 16), 1);
    EXPECT_EQ(CheckMemoryAccess(other + 31, 1), 1);
    test::RaisedCodes().clear();
    EXPECT_EQ(CheckMemoryAccess(block + 1, 16), 0);  // one byte past the end
    EXPECT_EQ(LastRaised(), ERR_INVALID_MEMORY_ACCESS);
    EXPECT_EQ(CheckMemoryAccess(nullptr, 4), 0);
    EXPECT_EQ(LastRaised(), ERR_NULL_PTR);
    // An empty access is refused even at a registered address.
    EXPECT_EQ(CheckMemoryAccess(block, 0), 0);
    EXPECT_EQ(LastRaised(), ERR_INVALID_MEMORY_ACCESS);
    // The end of this range wraps round to address 5. Without an overflow check it would seem to
    // lie below the start of the regions.
    EXPECT_EQ(CheckMemoryAccess(reinterpret_cast<void*>(UINTPTR_MAX - 2), 8), 0);
    // 4 + 12 ends exactly at byte 16 and is accepted; one byte more is not.
    EXPECT_EQ(IsRegisteredMemory(block + 4, 12), 1);
    EXPECT_EQ(IsRegisteredMemory(block + 4, 13), 0);
    EXPECT_EQ(IsRegisteredMemory(block, -1), 0);
    EXPECT_EQ(UnregisterBlockRegion(block + 1), 0);  // inside, but not the start
    EXPECT_EQ(allocator->blockRegionCount, 2u);
    EXPECT_EQ(UnregisterBlockRegion(block), 1);
    // The memory is still allocated here. The check goes by the registry alone, so unregistering
    // is enough to close it off.
    EXPECT_EQ(CheckMemoryAccess(block, 1), 0);
    EXPECT_EQ(UnregisterBlockRegion(other), 1);
    EXPECT_EQ(allocator->blockBytes, 0u);
    std::free(block);
    std::free(other);
}

// Owners keep one kind of region from removing another, and a pin goes with
// the storage it lies on.
TEST_F(SysmemTest, RegionOwnersAndPins) {
    char* block = static_cast<char*>(std::malloc(64));
    char* foreign = static_cast<char*>(std::malloc(16));
    RegisterBlockRegion(block, 64);
    RegisterOwnedRegion(block, 8, REGION_PIN);       // same start as the block
    RegisterOwnedRegion(block + 16, 8, REGION_PIN);  // inside it
    RegisterOwnedRegion(foreign, 16, REGION_PIN);    // on nothing registered
    EXPECT_EQ(allocator->blockRegionCount, 4u);
    // The owner picks between two regions with the same start: 8 is the size of the pin, not the
    // 64 of the block. A result of 0 means that no region of that owner starts there.
    EXPECT_EQ(FindOwnedRegion(block, REGION_PIN), 8u);
    EXPECT_EQ(FindOwnedRegion(block, REGION_ALLOC), 0u);
    // 60 + 8 = 68 crosses the end of the 64-byte block, while 56 + 8 = 64 on the next line just
    // touches it.
    EXPECT_EQ(StraddlesOwnedRegion(block + 60, 8), 1);
    EXPECT_EQ(StraddlesOwnedRegion(block + 56, 8), 0);
    EXPECT_EQ(StraddlesOwnedRegion(foreign, 16), 0);  // pins do not count
    // No region with this owner starts here, so nothing is removed even though the address is
    // registered twice.
    EXPECT_EQ(UnregisterOwnedRegion(block, REGION_ALLOC), 0);
    EXPECT_EQ(UnregisterOwnedRegion(block, REGION_PIN), 1);  // the pin, not the block
    EXPECT_EQ(IsRegisteredMemory(block, 64), 1);
    EXPECT_EQ(UnregisterBlockRegion(block), 1);  // takes the pin inside with it
    EXPECT_EQ(IsRegisteredMemory(block + 16, 1), 0);
    // Of the four regions, one pin was removed by itself and the block took the other with it. The
    // pin on foreign remains, as it lies outside the block.
    EXPECT_EQ(allocator->blockRegionCount, 1u);
    EXPECT_EQ(IsRegisteredMemory(foreign, 16), 1);
    EXPECT_EQ(UnregisterOwnedRegion(foreign, REGION_PIN), 1);
    EXPECT_EQ(allocator->blockBytes, 0u);
    std::free(block);
    std::free(foreign);
}

TEST_F(SysmemTest, RegistryGrowsInAddressOrder) {
    std::vector<char*> blocks;
    for (int i = 0; i < 200; i++) {
        blocks.push_back(static_cast<char*>(std::malloc(8)));
        RegisterBlockRegion(blocks.back(), 8);
    }
    // malloc does not promise rising addresses, so the registry has to sort the regions itself.
    // Equal starts are allowed, since a pin may begin where its block does.
    for (uint32_t i = 1; i < allocator->blockRegionCount; i++) {
        EXPECT_LE(allocator->regions[i - 1].start, allocator->regions[i].start);
    }
    for (char* b : blocks) EXPECT_EQ(CheckMemoryAccess(b, 8), 1);
    for (char* b : blocks) {
        // Each block is unregistered before it is freed; otherwise malloc could hand out an
        // address that still counts as registered.
        UnregisterBlockRegion(b);
        std::free(b);
    }
}

TEST_F(SysmemTest, MemGuardFiresOnce) {
    char* block = static_cast<char*>(std::malloc(16));
    RegisterBlockRegion(block, 16);
    allocator->watchAddress = int64_t(reinterpret_cast<intptr_t>(block));
    testing::internal::CaptureStdout();
    // The guard reports the access but does not block it, so both calls succeed. The first one
    // also resets watchAddress to -1, which is why the second prints nothing.
    EXPECT_EQ(CheckMemoryAccess(block, 4), 1);
    EXPECT_EQ(CheckMemoryAccess(block, 4), 1);
    std::string out = testing::internal::GetCapturedStdout();
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "[Mem-guard] R/W-operation on memory address %p in function <anon>, line 0\n",
                  static_cast<void*>(block));
    // Just the start of the output is compared, so the guard may print more after this line.
    EXPECT_EQ(out.substr(0, std::strlen(expected)), expected);
    // Searching from position 1 steps over the first report, so any match would be a second one.
    EXPECT_EQ(out.find("[Mem-guard]", 1), std::string::npos);
    EXPECT_EQ(allocator->watchAddress, -1);
    UnregisterBlockRegion(block);
    std::free(block);
}

}  // namespace
}  // namespace pelkor
