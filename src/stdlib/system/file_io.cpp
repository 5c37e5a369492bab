// File work shared by the synchronous and asynchronous File members.
#include "stdlib/system/file_io.h"

#include <sys/stat.h>

#include <cstring>

#include "core/object.h"
#include "core/string.h"

namespace pelkor {

namespace {

constexpr size_t COPY_PIECE = 65536;

}  // namespace

int64_t SizeBySeek(FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return int64_t(size);
}

bool CopyStream(FILE* in, FILE* out) {
    char piece[COPY_PIECE];
    for (;;) {
        const size_t n = std::fread(piece, 1, sizeof piece, in);
        if (n == 0) return !std::ferror(in);
        if (std::fwrite(piece, 1, n, out) != n) return false;
    }
}

bool IsSameFile(const char* first, const char* second) {
    struct stat a, b;
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

Value AdoptText(char* data) {
    const size_t length = std::strlen(data);
    Value s = NewStringAdopt(data, int32_t(length), 0);
    // The hash is computed when first needed.
    if (IsString(s)) AsCell(s)->flags |= CELL_HASH_STALE;
    return s;
}

Value BlockOfBytes(const void* bytes, uint64_t n) {
    if (n == 0) {
        // A Block needs storage for one element; it then holds none.
        Value empty = NewBlock(1, 1);
        if (IsBlock(empty)) AsCell(empty)->aux = 0;
        return empty;
    }
    Value block = NewBlock(uint32_t(n), 1);
    if (!IsBlock(block)) return block;
    if (!AsCell(block)->payloadA.p) {
        ReleaseValue(block);
        return NilValue();
    }
    if (bytes) std::memcpy(AsCell(block)->payloadA.p, bytes, size_t(n));
    return block;
}

}  // namespace pelkor
