// UTF-8 encoding, the lenient and strict decoders, and the code-point offset
// and count walks used by the character-indexed string builtins.
#include "core/utf8.h"

#include <cstring>

namespace pelkor {

namespace {

// Converts between code points and UTF-8 bytes, and walks text to turn character positions into
// byte offsets or counts. The two walks skip plain ASCII in bulk with AsciiRun and hand each other
// sequence to DecodeUtf8At, so one invalid sequence on the way ends them with -1. DecodeUtf8Strict
// stands apart: it works on a pointer and a remaining size and limits the second byte by the
// first. Nothing here allocates or keeps state.
inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the run of ASCII bytes starting at p (at most n), 8 bytes at a time.
inline int64_t AsciiRun(const uint8_t* p, int64_t n) {
    int64_t i = 0;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // The mask picks the top bit of each of the eight bytes, which ASCII leaves clear. When
        // one is set, the byte loop below finds exactly where the run ends.
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) i++;
    return i;
}

}  // namespace

int EncodeUtf8(uint32_t cp, char* out) {
    int n;
    if (cp < 0x80) {
        out[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        n = 0;
    } else if (cp < 0x10000) {
        // The lead byte carries the top 4 bits and each following byte 6 more: U+20AC becomes E2
        // 82 AC.
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= 0x10FFFF) {
        out[0] = char(0xF0 | (cp >> 18));
        out[1] = char(0x80 | ((cp >> 12) & 0x3F));
        out[2] = char(0x80 | ((cp >> 6) & 0x3F));
        out[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        n = 0;
    }
    out[n] = '\0';
    return n;
}

// Both output pointers may be NULL, and they are written only on success. A pos in the middle of a
// character fails, because a continuation byte cannot start a sequence.
int DecodeUtf8At(const char* text, int64_t length, int64_t pos, uint32_t* codePoint,
                 int* byteCount) {
    if (!text || pos < 0 || pos >= length) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text) + pos;
    int64_t left = length - pos;
    uint8_t b0 = p[0];
    uint32_t cp;
    int n;
    if (b0 < 0x80) {
        cp = b0;
        n = 1;
    } else if (b0 < 0xC0) {
        return 0;
    } else if (b0 < 0xE0) {
        if (left < 2 || !IsContinuation(p[1])) return 0;
        cp = (uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        // Refuses overlong forms, which spell a value in more bytes than it needs: C1 BF would
        // decode to 7F, a one-byte character. The 3-byte and 4-byte branches do the same with 800
        // and 10000.
        if (cp < 0x80) return 0;
        n = 2;
    } else if (b0 < 0xF0) {
        if (left < 3 || !IsContinuation(p[1]) || !IsContinuation(p[2])) return 0;
        cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        n = 3;
    } else if (b0 < 0xF8) {
        if (left < 4 || !IsContinuation(p[1]) || !IsContinuation(p[2]) || !IsContinuation(p[3]))
            return 0;
        cp = (uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
             (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        n = 4;
    } else {
        return 0;
    }
    if (codePoint) *codePoint = cp;
    if (byteCount) *byteCount = n;
    return 1;
}

// In a text of "a", U+20AC and "b", n = 2 skips one ASCII byte, then a 3-byte sequence, and
// returns 4. Bytes after the wanted position are not validated.
int64_t FindUtf8Offset(const char* text, int64_t length, int64_t n) {
    if (n < 0 || (!text && length > 0)) return -1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int64_t pos = 0;
    while (n > 0) {
        if (pos >= length) return -1;
        if (p[pos] < 0x80) {
            // Skip ASCII in bulk, but never past the wanted code point.
            int64_t run = AsciiRun(p + pos, length - pos);
            if (run > n) run = n;
            pos += run;
            n -= run;
            continue;
        }
        int bytes;
        if (!DecodeUtf8At(text, length, pos, nullptr, &bytes)) return -1;
        pos += bytes;
        n--;
    }
    return pos;
}

int64_t CountUtf8Chars(const char* text, int64_t length) {
    if (length <= 0) return 0;
    if (!text) return -1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int64_t pos = 0;
    int64_t count = 0;
    while (pos < length) {
        int64_t run = AsciiRun(p + pos, length - pos);
        pos += run;
        count += run;
        // Needed for text ending in ASCII: decoding at pos == length would fail and turn a valid
        // count into -1.
        if (pos >= length) break;
        int bytes;
        if (!DecodeUtf8At(text, length, pos, nullptr, &bytes)) return -1;
        pos += bytes;
        count++;
    }
    return count;
}

int DecodeUtf8Strict(const uint8_t* p, size_t available, uint32_t* codePoint, int* byteCount) {
    if (!p || available == 0) return 0;
    uint8_t b0 = p[0];
    uint32_t cp;
    int n;
    if (b0 < 0x80) {
        cp = b0;
        // C0 and C1 match no branch, since they could only begin overlong 2-byte forms.
        n = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (available < 2 || !IsContinuation(p[1])) return 0;
        cp = (uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (available < 3) return 0;
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F would be a
        // surrogate, so ED A0 80 (U+D800) is refused here.
        uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        if (p[1] < lo || p[1] > hi || !IsContinuation(p[2])) return 0;
        cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (available < 4) return 0;
        // After F0 the second byte starts at 90 to exclude overlong forms; after F4 it stops at
        // 8F, making F4 8F BF BF (U+10FFFF) the highest sequence accepted.
        uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (p[1] < lo || p[1] > hi || !IsContinuation(p[2]) || !IsContinuation(p[3])) return 0;
        cp = (uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
             (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        n = 4;
    } else {
        return 0;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    if (codePoint) *codePoint = cp;
    if (byteCount) *byteCount = n;
    return 1;
}

}  // namespace pelkor
