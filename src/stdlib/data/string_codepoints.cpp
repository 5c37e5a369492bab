// Code-point members of String (positions counted in code points unless a
// member says bytes), the case mapping of whole strings, the byte-wise edit
// distance, natural-order comparison and the bridge members.  Invalid UTF-8
// never raises: the member gives nil (or -1 for byte offsets).
#include "stdlib/data/string_codepoints.h"

#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "core/utf8.h"
#include "stdlib/data/case_mapping.h"
#include "stdlib/data/process_bridge.h"
#include "stdlib/data/string_text.h"

namespace pelkor {

namespace {

// Turns script strings into lengths, offsets, characters, new strings and comparison results. Each
// member reads its arguments into a borrowed StringText, works on those bytes and returns a script
// Value, with nil as the usual refusal. Text that changes size goes through a StringBuilder, which
// each failure path frees and the finishing call otherwise consumes. No state is kept between
// calls, and the two bridge members only check and clamp before handing over to the process
// bridge.
constexpr char kLevenshteinTooLarge[] =
    "String.Levenshtein inputs too large (n*m exceeds MAX_LEVENSHTEIN_CELLS)";

// UTF-8 continuation bytes have 10 as their top two bits, so 0xA9 matches while ASCII and lead
// bytes do not.
inline bool IsContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

// The first byte at or after i that is no continuation byte; the length when
// none is left (also for an i past the end).
uint64_t SkipContinuations(const StringText& s, int64_t i) {
    // A negative i would turn into a huge offset here and come back as the length, so callers
    // reject negatives first.
    uint64_t p = uint64_t(i);
    if (p >= s.length) return s.length;
    while (p < s.length && IsContinuationByte((unsigned char)s.bytes[p])) p++;
    return p;
}

// Decodes, maps and re-encodes one code point at a time. Input and output positions are separate
// because a mapped code point may need a different number of bytes. Malformed input anywhere gives
// nil, even after an embedded NUL, although the finished text stops at the first NUL.
Value MapCodepoints(Value subject, uint32_t (*map)(uint32_t)) {
    StringText s;
    if (!ReadString(subject, &s)) return NilValue();
    StringBuilder sb;
    InitStringBuilder(&sb, s.length + 8);
    if (!sb.data) return NilValue();
    char encoded[8];
    for (uint64_t pos = 0; pos < s.length;) {
        uint32_t cp;
        int bytes;
        if (!DecodeUtf8At(s.bytes, int64_t(s.length), int64_t(pos), &cp, &bytes)) {
            FreeStringBuilder(&sb);
            return NilValue();
        }
        pos += uint64_t(bytes);
        const int n = EncodeUtf8(map(cp), encoded);
        // Put reports a failed growth; the size test refuses a result that has become too long for
        // a string.
        if (!Put(&sb, encoded, uint64_t(n)) || sb.length >= MAX_STRING_SIZE) {
            FreeStringBuilder(&sb);
            return NilValue();
        }
    }
    return FinishBuilderCText(&sb);
}

// The run of ASCII digits at p, without its leading zeros.
struct DigitRun {
    // Points into the caller's text and has no terminator of its own; count bounds it.
    const unsigned char* digits;
    uint64_t count;
    const unsigned char* end;
};

inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Needs NUL-terminated text, since the NUL is what stops both loops. For "007a" it gives digits
// "7", count 1 and end at 'a'; for "000" the count is 0. The run is never converted to a number,
// so its length cannot overflow anything.
DigitRun ReadDigitRun(const unsigned char* p) {
    while (*p == '0') p++;
    const unsigned char* start = p;
    while (IsAsciiDigit(*p)) p++;
    return {start, uint64_t(p - start), p};
}

inline int Sign(int n) { return n < 0 ? -1 : n > 0 ? 1 : 0; }

}  // namespace

Value StringUtf8Length(Value* args, int) {
    StringText s;
    ReadString(args[0], &s);
    const int64_t n = CountUtf8Chars(s.bytes, int64_t(s.length));
    return n < 0 ? NilValue() : MakeInt(n);
}

Value StringUtf8ByteIndexOf(Value* args, int) {
    StringText s;
    ReadString(args[0], &s);
    // Maps a code-point index to a byte offset: in "héllo" index 2 gives 3, because é takes two
    // bytes.
    return MakeInt(FindUtf8Offset(s.bytes, int64_t(s.length), ValueToInt(args[1])));
}

Value StringUtf8GetCharAt(Value* args, int) {
    StringText s;
    ReadString(args[0], &s);
    const int64_t pos = FindUtf8Offset(s.bytes, int64_t(s.length), ValueToInt(args[1]));
    uint32_t cp;
    // The sign is tested before the cast, which would otherwise make -1 a huge offset. An offset
    // equal to the length has no character to decode.
    if (pos < 0 || uint64_t(pos) >= s.length ||
        !DecodeUtf8At(s.bytes, int64_t(s.length), pos, &cp, nullptr))
        return NilValue();
    return MakeChar(cp);
}

Value StringUtf8Substr(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    const int64_t length = int64_t(s.length);
    const int64_t start = ValueToInt(args[1]), n = ValueToInt(args[2]);
    // Each bound alone first, so that start + n cannot wrap.
    if (start < 0 || n < 0 || start > length || n > length || start + n > length) return NilValue();
    const int64_t a = FindUtf8Offset(s.bytes, length, start);
    const int64_t b = FindUtf8Offset(s.bytes, length, start + n);
    // With a not negative, b < a also catches a failed lookup of the end. For "héllo" with start 1
    // and count 2, a is 1 and b is 4, giving the three bytes of "él".
    if (a < 0 || b < a) return NilValue();
    return StringFromBytes(s.bytes + a, uint64_t(b - a));
}

Value StringUtf8Concat(Value* args, int count) {
    StringBuilder sb;
    InitStringBuilder(&sb, 32);
    if (!sb.data) return NilValue();
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        const Value v = args[i];
        StringText text;
        char encoded[8];
        // Missing and nil arguments add nothing, whereas a value of an unsupported kind fails the
        // whole call.
        if (v == VALUE_NONE || IsNil(v)) continue;
        if (ReadCString(v, &text)) {
            ok = Put(&sb, text.bytes, text.length);
        } else if (IsChar(v) || IsInt(v)) {
            // An int outside the code-point range has no encoding (it must not
            // wrap into one through its low bits).
            const int64_t n = IsChar(v) ? int64_t(GetCharCode(v)) : ValueToInt(v);
            // An int is taken as a code point, not printed: 233 appends é. One out of range, such
            // as -1, appends zero bytes and the call goes on.
            const int bytes = n >= 0 && n <= 0x10FFFF ? EncodeUtf8(uint32_t(n), encoded) : 0;
            ok = Put(&sb, encoded, uint64_t(bytes));
        } else {
            ok = false;
        }
        if (sb.length > STRING_RESULT_CAP) ok = false;
    }
    if (!ok) {
        FreeStringBuilder(&sb);
        return NilValue();
    }
    return FinishBuilderCText(&sb);
}

Value StringToAscii(Value* args, int count) {
    StringText s, r;
    if (!ReadString(args[0], &s)) return NilValue();
    char replacement = '?';
    if (count >= 2) {
        const Value v = args[1];
        if (ReadString(v, &r)) {
            if (r.length == 0) return NilValue();
            replacement = r.bytes[0];
        } else if (v != VALUE_NONE && (IsChar(v) || IsInt(v))) {
            // Only the low byte is kept, so 321 becomes 65, 'A'.
            replacement = char((IsChar(v) ? int64_t(GetCharCode(v)) : ValueToInt(v)) & 0xFF);
        } else {
            return NilValue();
        }
    }
    // Each code point takes at least one input byte and writes exactly one output byte, so the
    // input length plus the terminator is enough.
    char* buffer = static_cast<char*>(AllocMemory(size_t(s.length) + 1));
    if (!buffer) return NilValue();
    uint64_t n = 0;
    for (uint64_t pos = 0; pos < s.length;) {
        uint32_t cp;
        int bytes;
        if (!DecodeUtf8At(s.bytes, int64_t(s.length), int64_t(pos), &cp, &bytes)) {
            std::free(buffer);
            return NilValue();
        }
        pos += uint64_t(bytes);
        buffer[n++] = cp < 128 ? char(cp) : replacement;
    }
    buffer[n] = '\0';
    // Measuring with strlen ends the result at the first NUL, whether it came from the text or
    // from a zero replacement.
    Value result = StringFromBytes(buffer, std::strlen(buffer));
    std::free(buffer);
    return result;
}

Value StringUtf8CpAt(Value* args, int) {
    StringText s;
    ReadString(args[0], &s);
    const int64_t i = ValueToInt(args[1]);
    if (i < 0) return NilValue();
    // The index is a byte offset, and one inside a character moves on to the next: in "éa" offset
    // 1 reads 'a' at offset 2.
    const uint64_t p = SkipContinuations(s, i);
    uint32_t cp;
    if (p >= s.length || !DecodeUtf8Strict(reinterpret_cast<const uint8_t*>(s.bytes) + p,
                                           size_t(s.length - p), &cp, nullptr))
        return NilValue();
    return MakeChar(cp);
}

Value StringUtf8CpNext(Value* args, int) {
    StringText s;
    ReadString(args[0], &s);
    const int64_t i = ValueToInt(args[1]);
    if (i < 0) return NilValue();
    const uint64_t p = SkipContinuations(s, i);
    // At or past the end the answer stays at the length, so a loop stepping through the text must
    // stop there itself.
    if (p >= s.length) return MakeInt(int64_t(s.length));
    int bytes;
    if (!DecodeUtf8Strict(reinterpret_cast<const uint8_t*>(s.bytes) + p, size_t(s.length - p),
                          nullptr, &bytes))
        return NilValue();
    const uint64_t next = p + uint64_t(bytes);
    return MakeInt(int64_t(next < s.length ? next : s.length));
}

Value StringLevenshtein(Value* args, int) {
    StringText a, b;
    if (!ReadString(args[0], &a) || !ReadString(args[1], &b)) return NilValue();
    if (b.length == 0) return MakeInt(int64_t(a.length));
    if (a.length == 0) return MakeInt(int64_t(b.length));
    // Distance is symmetric, so the shorter text can serve as the row, which keeps the single
    // allocated row small.
    const StringText& row = a.length < b.length ? a : b;
    const StringText& column = a.length < b.length ? b : a;
    // Both lengths are below 2^29, so the product is exact in 64 bits.
    if (row.length * column.length > MAX_LEVENSHTEIN_CELLS) {
        ThrowError(ERR_RUNTIME, kLevenshteinTooLarge);
        return NilValue();
    }
    auto* cells = static_cast<int32_t*>(AllocMemoryArray(sizeof(int32_t), size_t(row.length) + 1));
    if (!cells) return NilValue();
    // Against an empty column prefix, the first i row bytes cost i edits.
    for (uint64_t i = 0; i <= row.length; i++) cells[i] = int32_t(i);
    for (uint64_t j = 1; j <= column.length; j++) {
        // After pass j, cells[i] holds the distance between the first i row bytes and the first j
        // column bytes. Diagonal keeps the previous pass's cells[i - 1], which has already been
        // overwritten. For row "a" and column "ab" the cells go from 0,1 to 1,0 and then 2,1, so
        // the distance is 1.
        int32_t diagonal = cells[0];
        cells[0] = int32_t(j);
        const char cj = column.bytes[j - 1];
        for (uint64_t i = 1; i <= row.length; i++) {
            const int32_t above = cells[i];
            int32_t best = diagonal + (row.bytes[i - 1] == cj ? 0 : 1);
            if (above + 1 < best) best = above + 1;
            if (cells[i - 1] + 1 < best) best = cells[i - 1] + 1;
            diagonal = above;
            cells[i] = best;
        }
    }
    const int32_t distance = cells[row.length];
    std::free(cells);
    return MakeInt(distance);
}

Value StringNaturalCompare(Value* args, int) {
    StringText a, b;
    if (!ReadCString(args[0], &a) || !ReadCString(args[1], &b)) return NilValue();
    const auto* p = reinterpret_cast<const unsigned char*>(a.bytes);
    const auto* q = reinterpret_cast<const unsigned char*>(b.bytes);
    while (*p) {
        if (!*q) return MakeInt(1);
        if (IsAsciiDigit(*p) && IsAsciiDigit(*q)) {
            const DigitRun x = ReadDigitRun(p), y = ReadDigitRun(q);
            // Without leading zeros the longer run is the larger number, so "a10" sorts after
            // "a9"; equal lengths are decided by the first differing digit.
            if (x.count != y.count) return MakeInt(x.count < y.count ? -1 : 1);
            for (uint64_t k = 0; k < x.count; k++) {
                if (x.digits[k] != y.digits[k]) return MakeInt(x.digits[k] < y.digits[k] ? -1 : 1);
            }
            p = x.end;
            q = y.end;
            continue;
        }
        // Folds ASCII letters to lower case; other bytes compare by their unsigned value.
        const unsigned char x = (*p >= 'A' && *p <= 'Z') ? *p + 32 : *p;
        const unsigned char y = (*q >= 'A' && *q <= 'Z') ? *q + 32 : *q;
        if (x != y) return MakeInt(x < y ? -1 : 1);
        p++;
        q++;
    }
    if (*q) return MakeInt(-1);
    // Breaks ties left by case or leading zeros, so 0 means identical bytes up to the first NUL:
    // "a007" against "a7" gives -1. Sign is needed because strcmp promises only the sign of its
    // result.
    return MakeInt(Sign(std::strcmp(a.bytes, b.bytes)));
}

Value StringProcessCallback(Value* args, int count) {
    StringText s;
    if (count < 4 || !IsBridgeCallable(args[0]) || !ReadString(args[1], &s)) return NilValue();
    // The position is a byte offset forced into the string: for 10 bytes, -3 becomes 0 and 50
    // becomes 10.
    const int64_t n = int64_t(ClampToLength(args[2], s.length));
    return RunBridgeCallback(args[0], args[1], &n, 1, args[3]);
}

// Applies the same checks and clamping as StringProcessCallback, but hands over to RunBridgeEvent.
Value StringProcessEvent(Value* args, int count) {
    StringText s;
    if (count < 4 || !IsBridgeCallable(args[0]) || !ReadString(args[1], &s)) return NilValue();
    const int64_t n = int64_t(ClampToLength(args[2], s.length));
    return RunBridgeEvent(args[0], args[1], &n, 1, args[3]);
}

Value StringUtf8ToLower(Value* args, int) { return MapCodepoints(args[0], ToLowerCodepoint); }
Value StringUtf8ToUpper(Value* args, int) { return MapCodepoints(args[0], ToUpperCodepoint); }

}  // namespace pelkor
