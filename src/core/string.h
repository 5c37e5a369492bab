// Script strings: String Cells with inline (up to 7 bytes) and heap forms and a
// lazily computed XXH64 hash, their constructors, the in-place appends of an
// unshared string, and the growable StringBuilder.  UTF-8 helpers are in utf8.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/value.h"

namespace pelkor {

// Longest string kept inside payloadB (the bytes and a NUL fill the word).
constexpr uint32_t STRING_INLINE_MAX = 7;

// --- reading a String Cell (the caller knows it is one) ---
inline uint32_t StringLength(const Cell* s) { return s->aux; }
// Bytes with a NUL after them; a non-inline string without a buffer is "".
inline const char* StringBytes(const Cell* s) {
    if (s->flags & CELL_INLINE) return s->payloadB.bytes;
    const char* p = static_cast<const char*>(s->payloadB.p);
    return p ? p : "";
}
uint64_t ComputeStringHash(Cell* s);
// The string's XXH64 hash, computed first when stale.
[[gnu::always_inline]] inline uint64_t StringHash(Cell* s) {
    return (s->flags & CELL_HASH_STALE) ? ComputeStringHash(s) : s->payloadA.u;
}

// --- constructors: results owned; nil for a NULL source; a length above
// MAX_STRING_SIZE raises ErrorCode 6 and gives nil ---
// Copy of a NUL-terminated text with its hash.
Value NewString(const char* text);
// Copy of bytes whose hash the caller already knows.
Value NewStringWithHash(const char* bytes, uint32_t length, uint64_t hash);
// Copy with the hash left stale until first needed.
Value NewStringLazyHash(const char* bytes, uint32_t length);
// Takes over a heap buffer (NUL-terminated, from AllocMemory or malloc) without
// copying; never inline.  The buffer is freed when no string can be made.
Value NewStringAdopt(char* buffer, int32_t length, uint64_t hash);

// Appends in place when the target is an unshared, non-const, non-static heap
// string (count 1); 1 on success, 0 to tell the caller to build a new string.
// Never raises.
int AppendStringInPlace(Value target, Value source);
int AppendIntInPlace(Value target, int64_t n);

// Growable NUL-terminated byte buffer.  Capacity stays below 2^31; a failed
// growth raises ErrorCode 8 and leaves the text unchanged.  With data NULL (the
// first allocation failed) every operation does nothing.
struct StringBuilder {
    char* data;         // NUL-terminated, owned
    uint64_t length;    // bytes before the NUL
    uint64_t capacity;  // bytes allocated
};

void InitStringBuilder(StringBuilder* sb, uint64_t capacity);
void FreeStringBuilder(StringBuilder* sb);
// Ensures room for n more bytes and the NUL; 1 when the room is there.
int GrowStringBuilder(StringBuilder* sb, uint64_t n);
// The growing path of the appends below.
void AppendBuilderBytesSlow(StringBuilder* sb, const char* bytes, uint64_t n);
char* AppendBuilderCharSlow(StringBuilder* sb, char c);

// Appends n bytes.  Inline while the room is there (capacity is 0 without data).
inline void AppendBuilderBytes(StringBuilder* sb, const char* bytes, uint64_t n) {
    if (n < sb->capacity - sb->length && bytes) {
        std::memmove(sb->data + sb->length, bytes, size_t(n));
        sb->length += n;
        sb->data[sb->length] = '\0';
        return;
    }
    AppendBuilderBytesSlow(sb, bytes, n);
}
inline void AppendBuilderText(StringBuilder* sb, const char* bytes, uint64_t n) {
    AppendBuilderBytes(sb, bytes, n);
}
// Appends a NUL-terminated text.
void AppendBuilderString(StringBuilder* sb, const char* text);
// Appends one byte; returns the data pointer.
inline char* AppendBuilderChar(StringBuilder* sb, char c) {
    if (sb->capacity - sb->length > 1) {
        sb->data[sb->length++] = c;
        sb->data[sb->length] = '\0';
        return sb->data;
    }
    return AppendBuilderCharSlow(sb, c);
}
void AppendBuilderSpaces(StringBuilder* sb, uint64_t n);
// Turns the builder's text into an owned String and leaves the builder empty:
// above MAX_STRING_SIZE bytes it raises ErrorCode 6 and gives nil; a text of
// more than 7 bytes takes over the buffer (shrunk to fit), a shorter one is
// copied inline; an empty text is the static empty string; a builder without
// data gives nil.
Value FinishStringBuilder(StringBuilder* sb);

}  // namespace pelkor
