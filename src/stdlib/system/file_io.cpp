// File work shared by the synchronous and asynchronous File members.
#include "stdlib/system/file_io.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/object.h"
#include "core/string.h"

namespace pelkor {

namespace {

constexpr size_t COPY_PIECE = 65536;
constexpr uint64_t FIRST_UNSIZED_READ = 4096;

}  // namespace

int64_t SizeBySeek(FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return int64_t(size);
}

bool IsDirectoryFile(FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

char* ReadToEnd(FILE* f, uint64_t limit, bool terminate, uint64_t* length) {
    if (IsDirectoryFile(f)) return nullptr;
    int64_t size = SizeBySeek(f);
    if (size < 0) {
        // Not seekable (a FIFO, a terminal): read from where it stands.
        std::clearerr(f);
        size = 0;
    }
    if (uint64_t(size) > limit) return nullptr;
    // One byte beyond the reported size, so a file of the size it claims is
    // read in one call and its end seen by the next.
    uint64_t capacity = size > 0 ? uint64_t(size) + 1 : FIRST_UNSIZED_READ;
    if (capacity > limit + 1) capacity = limit + 1;
    char* data = static_cast<char*>(std::malloc(size_t(capacity) + 1));
    uint64_t got = 0;
    while (data) {
        if (got == capacity) {
            if (capacity > limit) break;  // more than the limit
            uint64_t grown = capacity * 2;
            if (grown > limit + 1) grown = limit + 1;
            char* bigger = static_cast<char*>(std::realloc(data, size_t(grown) + 1));
            if (!bigger) break;
            data = bigger;
            capacity = grown;
        }
        const size_t n = std::fread(data + got, 1, size_t(capacity - got), f);
        got += n;
        if (n > 0) continue;
        if (std::ferror(f) || got > limit) break;
        if (terminate) data[got] = '\0';
        *length = got;
        return data;
    }
    std::free(data);
    return nullptr;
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
