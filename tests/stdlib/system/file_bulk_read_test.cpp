// Whole-file reads into caller storage: every size class (one reader, huge
// page advice, several readers), storage that does not start on a page, and
// files that turn out shorter or longer than the size the caller was told.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stdlib/system/file_bulk_read.h"

namespace pelkor {
namespace {

// Bytes that differ from one position to the next over any slice length
// (a 32-bit mix of the position), so a slice read to the wrong place shows.
uint8_t ByteAt(uint64_t i) {
    uint32_t x = uint32_t(i) * 2654435761u;
    return uint8_t((x >> 24) ^ (x >> 11) ^ uint32_t(i >> 20));
}

struct BulkReadTest : ::testing::Test {
    std::string path;
    int fd = -1;
    void SetUp() override {
        char name[] = "/tmp/pkbulkXXXXXX";
        fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    void Fill(uint64_t size) {
        std::vector<uint8_t> bytes(size);
        for (uint64_t i = 0; i < size; i++) bytes[i] = ByteAt(i);
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(size));
    }
};

TEST_F(BulkReadTest, EveryByteLandsInPlaceForEverySizeClass) {
    const struct {
        uint64_t size;
        size_t skew;  // bytes between the allocation and the storage
    } cases[] = {
        {1, 0},
        {4095, 3},
        {(uint64_t(4) << 20) + 1, 16},      // huge-page advice, one reader
        {(uint64_t(32) << 20) + 7, 16},     // up to two readers
        {(uint64_t(70) << 20) + 4097, 40},  // up to four readers, ending mid-page
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Fill(c.size);
        std::vector<uint8_t> storage(c.size + c.skew + 1, 0xEE);
        uint8_t* at = storage.data() + c.skew;
        ASSERT_TRUE(ReadRegularFileInto(fd, at, c.size));
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < c.size; i++) wrong += at[i] != ByteAt(i);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(at[c.size], 0xEE) << "wrote past the size";
    }
}

TEST_F(BulkReadTest, FileOfAnotherSizeThanToldIsRefused) {
    const uint64_t size = (uint64_t(40) << 20) + 5;
    Fill(size);
    std::vector<uint8_t> storage(size + 1);
    // The file is longer than told, by one byte and by a whole slice.
    EXPECT_FALSE(ReadRegularFileInto(fd, storage.data(), size - 1));
    EXPECT_FALSE(ReadRegularFileInto(fd, storage.data(), size - (uint64_t(20) << 20)));
    // Shorter: the last slice comes up short, or one in the middle finds nothing.
    EXPECT_FALSE(ReadRegularFileInto(fd, storage.data(), size + 1));
    ASSERT_EQ(ftruncate(fd, 1000), 0);
    EXPECT_FALSE(ReadRegularFileInto(fd, storage.data(), size));
    EXPECT_TRUE(ReadRegularFileInto(fd, storage.data(), 1000));
}

TEST_F(BulkReadTest, UnreadableDescriptorIsRefused) {
    uint8_t storage[16];
    EXPECT_FALSE(ReadRegularFileInto(-1, storage, sizeof storage));
    const int writeOnly = open(path.c_str(), O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    Fill(16);
    EXPECT_FALSE(ReadRegularFileInto(writeOnly, storage, sizeof storage));
    close(writeOnly);
}

}  // namespace
}  // namespace pelkor
