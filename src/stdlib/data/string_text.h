// Small inline helpers of the String module's files: reading string and
// character-set arguments, and making result strings from byte ranges.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/hash.h"
#include "core/string.h"
#include "core/utf8.h"
#include "core/value.h"

namespace pelkor {

// Longest result the building members make (one less than MAX_STRING_SIZE).
constexpr uint64_t STRING_RESULT_CAP = 0xFFFFFFF;

// A string argument's bytes (NUL after them) and byte length.
struct StringText {
    const char* bytes;
    uint64_t length;
};

// False for nil and every other non-string (the text is then empty).
inline bool ReadString(Value v, StringText* text) {
    if (v != VALUE_NONE && IsString(v)) {
        const Cell* c = AsCell(v);
        *text = {StringBytes(c), StringLength(c)};
        return true;
    }
    *text = {"", 0};
    return false;
}

// The same text read only up to its first NUL byte.
inline bool ReadCString(Value v, StringText* text) {
    bool present = ReadString(v, text);
    text->length = std::strlen(text->bytes);
    return present;
}

// A character-set argument: a string's bytes up to its first NUL, or a char's
// UTF-8 text in the caller's buffer of 8 bytes.  False for nil and other kinds.
inline bool ReadSetText(Value v, char* buffer, StringText* text) {
    if (v != VALUE_NONE && IsChar(v)) {
        EncodeUtf8(GetCharCode(v), buffer);
        *text = {buffer, std::strlen(buffer)};
        return true;
    }
    return ReadCString(v, text);
}

// An integer argument clamped to 0..length.
inline uint64_t ClampToLength(Value v, uint64_t length) {
    const int64_t n = ValueToInt(v);
    if (n < 0) return 0;
    return uint64_t(n) > length ? length : uint64_t(n);
}

// A new string of these bytes with its hash; the static empty string for none.
inline Value StringFromBytes(const char* bytes, uint64_t length) {
    if (length == 0) return EmptyStringValue();
    return NewStringWithHash(bytes, uint32_t(length), Xxh64(bytes, size_t(length), 0));
}

// Appends and tells whether the bytes arrived (a failed growth has raised).
inline bool Put(StringBuilder* sb, const char* bytes, uint64_t n) {
    const uint64_t before = sb->length;
    AppendBuilderBytes(sb, bytes, n);
    return sb->data != nullptr && sb->length == before + n;
}
inline bool PutByte(StringBuilder* sb, char c) { return Put(sb, &c, 1); }

// Finishes a builder whose text counts only up to its first NUL byte.
inline Value FinishBuilderCText(StringBuilder* sb) {
    if (sb->data) sb->length = std::strlen(sb->data);
    return FinishStringBuilder(sb);
}

}  // namespace pelkor
