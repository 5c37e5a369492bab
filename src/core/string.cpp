// String Cells (inline and heap forms, lazy hashes), their constructors, the
// in-place appends of an unshared string, and StringBuilder.
#include "core/string.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/slab.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

constexpr uint64_t BUILDER_LIMIT = uint64_t(1) << 31;

// A String Cell holding a copy of bytes[0..length).  The buffer comes first so
// that a failed allocation leaves no half-made cell behind.
Value MakeStringCopy(const char* bytes, uint64_t length, uint64_t hash, bool stale) {
    if (length > MAX_STRING_SIZE) {
        RaiseStringTooLong(length);
        return NilValue();
    }
    char* buffer = nullptr;
    if (length > STRING_INLINE_MAX) {
        buffer = static_cast<char*>(AllocMemory(size_t(length) + 1));
        if (!buffer) return NilValue();
        std::memcpy(buffer, bytes, size_t(length));
    }
    Cell* c = AllocCell();
    if (!c) {
        std::free(buffer);
        return NilValue();
    }
    c->type = TYPE_STRING;
    c->aux = uint32_t(length);
    c->payloadA.u = stale ? 0 : hash;
    if (stale) c->flags |= CELL_HASH_STALE;
    if (buffer) {
        c->payloadB.p = buffer;
    } else {
        c->flags |= CELL_INLINE;
        c->payloadB.u = 0;
        if (length) std::memcpy(c->payloadB.bytes, bytes, size_t(length));
    }
    return FromCell(c);
}

constexpr uint32_t STRING_GROWN = CELL_STRING_ROOM | CELL_HASH_STALE;

// n bytes from src put after the target's bytes, which have the room.
[[gnu::always_inline]] inline void PutAppended(Cell* t, char* buffer, const char* src, uint32_t n) {
    const uint64_t newLength = uint64_t(t->aux) + n;
    char* at = buffer + t->aux;
    // Short pieces are the common case; the library call costs more than they do.
    if (n <= 16) {
        for (uint32_t k = 0; k < n; k++) at[k] = src[k];
    } else {
        std::memmove(at, src, n);
    }
    buffer[newLength] = '\0';
    t->aux = uint32_t(newLength);
}

// The append that first learns the buffer's size or grows it.  A string
// appended to keeps that size where the stale hash would be (both flags
// say so), so that repeated appends need not ask the allocator.  A failed
// growth leaves the cell as it was.
[[gnu::noinline]] int AppendGrowing(Cell* t, const char* src, uint32_t n, bool srcIsTarget) {
    const bool kept = (t->flags & STRING_GROWN) == STRING_GROWN;
    char* buffer = static_cast<char*>(t->payloadB.p);
    uint64_t room = kept ? t->payloadA.u : buffer ? malloc_usable_size(buffer) : 0;
    const uint64_t oldLength = t->aux, newLength = oldLength + n;
    if (newLength >= room) {
        const uint64_t size = oldLength * 2 > newLength + 1 ? oldLength * 2 : newLength + 1;
        // Plain realloc: the in-place path never raises, its caller falls back.
        char* grown = static_cast<char*>(std::realloc(buffer, size_t(size)));
        if (!grown) return 0;
        buffer = grown;
        t->payloadB.p = buffer;
        room = malloc_usable_size(buffer);
        if (srcIsTarget) src = buffer;
    }
    t->payloadA.u = room;
    // Writing the flags word only when it changes keeps repeated appends from
    // stalling on the next call's read of the header.
    if (!kept) t->flags |= STRING_GROWN;
    PutAppended(t, buffer, src, n);
    return 1;
}

// The target's bytes grown in place by n bytes from src; see AppendStringInPlace.
int AppendBytesInPlace(Value target, const char* src, uint32_t n, bool srcIsTarget) {
    if (!IsString(target)) return 0;
    Cell* t = AsCell(target);
    if (t->refCount != 1 || (t->flags & (CELL_CONST | CELL_STATIC | CELL_INLINE))) return 0;
    if (n == 0) return 1;
    const uint64_t newLength = uint64_t(t->aux) + n;
    if (newLength > MAX_STRING_SIZE) return 0;
    if ((t->flags & STRING_GROWN) != STRING_GROWN || newLength >= t->payloadA.u)
        return AppendGrowing(t, src, n, srcIsTarget);
    PutAppended(t, static_cast<char*>(t->payloadB.p), src, n);
    return 1;
}

}  // namespace

uint64_t ComputeStringHash(Cell* s) {
    uint64_t h = Xxh64(StringBytes(s), s->aux, 0);
    s->payloadA.u = h;
    s->flags &= ~uint32_t(CELL_HASH_STALE | CELL_STRING_ROOM);
    return h;
}

Value NewString(const char* text) {
    if (!text) return NilValue();
    size_t length = MeasureCString(text);
    // MeasureCString stops at the limit (and raises); a longer text gives nil.
    if (length == MAX_STRING_SIZE && text[length] != '\0') return NilValue();
    return MakeStringCopy(text, length, Xxh64(text, length, 0), false);
}

Value NewStringWithHash(const char* bytes, uint32_t length, uint64_t hash) {
    if (!bytes) return NilValue();
    return MakeStringCopy(bytes, length, hash, false);
}

Value NewStringLazyHash(const char* bytes, uint32_t length) {
    if (!bytes) return NilValue();
    return MakeStringCopy(bytes, length, 0, true);
}

Value NewStringAdopt(char* buffer, int32_t length, uint64_t hash) {
    if (!buffer) return NilValue();
    if (length < 0 || uint32_t(length) > MAX_STRING_SIZE) {
        RaiseError(ERR_RUNTIME);
        std::free(buffer);
        return NilValue();
    }
    Cell* c = AllocCell();
    if (!c) {
        std::free(buffer);
        return NilValue();
    }
    c->type = TYPE_STRING;
    c->aux = uint32_t(length);
    c->payloadA.u = hash;
    c->payloadB.p = buffer;
    return FromCell(c);
}

int AppendStringInPlace(Value target, Value source) {
    if (!IsString(source)) return 0;
    const Cell* s = AsCell(source);
    return AppendBytesInPlace(target, StringBytes(s), s->aux, source == target);
}

int AppendIntInPlace(Value target, int64_t n) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    // Work on the magnitude as unsigned so the most negative value is exact.
    uint64_t magnitude = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (n < 0) *--p = '-';
    return AppendBytesInPlace(target, p, uint32_t(end - p), false);
}

void InitStringBuilder(StringBuilder* sb, uint64_t capacity) {
    if (capacity == 0) capacity = 16;
    sb->length = 0;
    // Sizes of 2^31 and more are refused (and raised) by the allocator.
    sb->data = static_cast<char*>(AllocMemoryArray(1, size_t(capacity)));
    sb->capacity = sb->data ? capacity : 0;
}

void FreeStringBuilder(StringBuilder* sb) {
    std::free(sb->data);
    sb->data = nullptr;
    sb->length = 0;
    sb->capacity = 0;
}

int GrowStringBuilder(StringBuilder* sb, uint64_t n) {
    if (!sb->data) return 0;
    if (n > UINT64_MAX - sb->length - 1) {
        RaiseError(ERR_OUT_OF_MEMORY);
        return 0;
    }
    uint64_t need = sb->length + n + 1;
    if (sb->capacity >= need) return 1;
    uint64_t capacity = sb->capacity ? sb->capacity : 16;
    while (capacity < need && capacity < BUILDER_LIMIT) capacity <<= 1;
    if (capacity >= BUILDER_LIMIT) {
        RaiseError(ERR_OUT_OF_MEMORY);
        return 0;
    }
    char* grown = static_cast<char*>(ReallocMemory(sb->data, size_t(capacity)));
    if (!grown) return 0;  // raised by ReallocMemory; the old buffer stays
    sb->data = grown;
    sb->capacity = capacity;
    return 1;
}

void AppendBuilderBytesSlow(StringBuilder* sb, const char* bytes, uint64_t n) {
    if (n == 0 || !bytes || !sb->data) return;
    // Bytes from the builder's own buffer must survive its reallocation.
    uintptr_t start = reinterpret_cast<uintptr_t>(sb->data);
    uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    bool own = at >= start && at < start + sb->capacity;
    uint64_t offset = at - start;
    if (!GrowStringBuilder(sb, n)) return;
    if (own) bytes = sb->data + offset;
    std::memmove(sb->data + sb->length, bytes, size_t(n));
    sb->length += n;
    sb->data[sb->length] = '\0';
}

void AppendBuilderString(StringBuilder* sb, const char* text) {
    size_t n = MeasureCString(text);
    if (text) AppendBuilderBytes(sb, text, n);
}

char* AppendBuilderCharSlow(StringBuilder* sb, char c) {
    if (sb->data && (sb->length + 2 <= sb->capacity || GrowStringBuilder(sb, 1))) {
        sb->data[sb->length++] = c;
        sb->data[sb->length] = '\0';
    }
    return sb->data;
}

void AppendBuilderSpaces(StringBuilder* sb, uint64_t n) {
    if (n == 0 || !GrowStringBuilder(sb, n)) return;
    std::memset(sb->data + sb->length, ' ', size_t(n));
    sb->length += n;
    sb->data[sb->length] = '\0';
}

Value FinishStringBuilder(StringBuilder* sb) {
    Value result = NilValue();
    const uint64_t length = sb->length;
    if (!sb->data) {
        // Nothing to hand over.
    } else if (length > MAX_STRING_SIZE) {
        RaiseError(ERR_RUNTIME);
    } else if (length == 0) {
        result = EmptyStringValue();
    } else if (length <= STRING_INLINE_MAX) {
        result = NewStringWithHash(sb->data, uint32_t(length), Xxh64(sb->data, length, 0));
    } else {
        uint64_t hash = Xxh64(sb->data, length, 0);
        // Shrinking never fails for want of memory; keep the larger block if it does.
        char* buffer = static_cast<char*>(std::realloc(sb->data, size_t(length) + 1));
        if (!buffer) buffer = sb->data;
        sb->data = nullptr;
        result = NewStringAdopt(buffer, int32_t(length), hash);
    }
    FreeStringBuilder(sb);
    return result;
}

}  // namespace pelkor
