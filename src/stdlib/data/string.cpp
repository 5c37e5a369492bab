// The String module: slicing, searching, trimming, splitting and joining,
// padding and byte classes of string values, and the module's member table.
// Strings are bytes here: case and classes are ASCII, positions are byte
// offsets.  Formatting is in string_format, the JSON re-indenter in
// json_pretty, the code-point members in string_codepoints.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "core/value.h"
#include "stdlib/data/json_pretty.h"
#include "stdlib/data/string_codepoints.h"
#include "stdlib/data/string_format.h"
#include "stdlib/data/string_text.h"

namespace pelkor {

namespace {

// --- byte classes of the POSIX locale; bytes of 0x80 and above are in none ---
inline bool IsSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigitByte(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsUpperByte(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLowerByte(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool IsAlphaByte(unsigned char c) { return IsUpperByte(c) || IsLowerByte(c); }
inline bool IsAlnumByte(unsigned char c) { return IsAlphaByte(c) || IsDigitByte(c); }
// The two ASCII cases lie 32 apart ('A' is 65, 'a' is 97). Bytes outside the letters come back
// unchanged, so the bytes of multi-byte UTF-8 sequences pass through both mappings intact.
inline unsigned char LowerByte(unsigned char c) { return IsUpperByte(c) ? c + 32 : c; }
inline unsigned char UpperByte(unsigned char c) { return IsLowerByte(c) ? c - 32 : c; }

constexpr char kParts[] = "String.Split exceeded the maximum number of parts (MAX_ITEMS)";
constexpr char kFields[] = "String.Fields exceeded the maximum number of parts (MAX_ITEMS)";

inline Value Arg(const Value* args, int count, int i) { return i < count ? args[i] : VALUE_NONE; }
// Passing nil for an optional argument has the same effect as leaving it out, so the members that
// ask here fall back to their default in both cases.
inline bool Given(const Value* args, int count, int i) {
    return i < count && args[i] != VALUE_NONE && !IsNil(args[i]);
}

// A copy of the bytes with every byte mapped; the empty string for none.
template <unsigned char (*Map)(unsigned char)>
Value MapBytes(const StringText& s) {
    if (s.length == 0) return EmptyStringValue();
    char* buffer = static_cast<char*>(AllocMemory(size_t(s.length) + 1));
    if (!buffer) return NilValue();
    for (uint64_t i = 0; i < s.length; i++) buffer[i] = char(Map((unsigned char)s.bytes[i]));
    // The length is passed explicitly, so the buffer needs no terminator here and a NUL inside the
    // text is mapped like any other byte. The buffer remains this function's to free.
    Value result = StringFromBytes(buffer, s.length);
    std::free(buffer);
    return result;
}

// Whether the byte is removed by a trim with this set (no set: whitespace).
inline bool Trimmed(unsigned char c, const StringText* set) {
    if (!set) return IsSpaceByte(c);
    // A set that was given but is empty trims nothing, unlike a missing set, which means
    // whitespace. The search runs over the set's length, so its terminator is not taken as a
    // member.
    return set->length > 0 && std::memchr(set->bytes, c, size_t(set->length)) != nullptr;
}

// The trim set of args[1]: NULL (whitespace) when absent or nil.
const StringText* TrimSet(const Value* args, int count, char* buffer, StringText* text) {
    // The text and the buffer belong to the caller, so the pointer returned stays valid while the
    // caller trims. An argument that ReadSetText refuses also gives NULL and so falls back to
    // whitespace.
    if (!Given(args, count, 1)) return nullptr;
    return ReadSetText(args[1], buffer, text) ? text : nullptr;
}

// Appends an owned part, releasing the array when it already holds MAX_ITEMS.
bool AppendPart(Value array, Value part, const char* message) {
    // The test comes before the append, so the array cannot grow past MAX_ITEMS through here. On
    // failure only the part is released; the array stays with the caller, and both StringSplit and
    // StringFields release it when they see false.
    if (AsCell(array)->aux >= MAX_ITEMS) {
        ReleaseValue(part);
        ThrowError(ERR_RUNTIME, message);
        return false;
    }
    AppendToArray(array, part, 0);
    return true;
}

// --- members ---

Value StringSubstr(Value* args, int count) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    const int64_t length = int64_t(s.length);
    int64_t pos = ValueToInt(Arg(args, count, 1));
    int64_t n;
    // Without a length argument, n becomes the distance from the unclamped start to the end. It
    // may come out too large for a negative start, or negative for a start past the end; the
    // clamps below settle both.
    if (count == 3) {
        n = ValueToInt(args[2]);
    } else if (__builtin_sub_overflow(length, pos, &n)) {
        n = INT64_MAX;  // a start far below 0: everything from the clamped start
    }
    // Moving a negative start to 0 does not shorten the length: "hello" with start -2 and length 3
    // gives "hel". The start must be clamped before available is computed, or that could be
    // negative.
    if (pos < 0) pos = 0;
    if (pos > length) pos = length;
    if (n < 0) n = 0;
    // Comparing n with what is left, instead of adding it to pos, avoids an overflow when the
    // script passes a huge length.
    const int64_t available = length - pos;
    return StringFromBytes(s.bytes + pos, uint64_t(n < available ? n : available));
}

Value StringToLower(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    return MapBytes<LowerByte>(s);
}

Value StringToUpper(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    return MapBytes<UpperByte>(s);
}

Value StringTrim(Value* args, int count) {
    StringText s, setText;
    char buffer[8];
    if (!ReadString(args[0], &s)) return NilValue();
    const StringText* set = TrimSet(args, count, buffer, &setText);
    // The range is half open. The second loop stops at start, so a string made only of trimmed
    // bytes ends with start equal to end and gives an empty result, not a wrapped length.
    uint64_t start = 0, end = s.length;
    while (start < end && Trimmed((unsigned char)s.bytes[start], set)) start++;
    while (end > start && Trimmed((unsigned char)s.bytes[end - 1], set)) end--;
    return StringFromBytes(s.bytes + start, end - start);
}

Value StringTrimLeft(Value* args, int count) {
    StringText s, setText;
    char buffer[8];
    if (!ReadString(args[0], &s)) return NilValue();
    const StringText* set = TrimSet(args, count, buffer, &setText);
    // This works up to the first NUL: the loop stops there and strlen measures what remains.
    // StringTrim and StringTrimRight go by the stored length instead.
    const char* p = s.bytes;
    while (*p && Trimmed((unsigned char)*p, set)) p++;
    return StringFromBytes(p, std::strlen(p));
}

Value StringTrimRight(Value* args, int count) {
    StringText s, setText;
    char buffer[8];
    if (!ReadString(args[0], &s)) return NilValue();
    const StringText* set = TrimSet(args, count, buffer, &setText);
    // end is one past the last byte kept, so it serves as the length of the result as well, and it
    // reaches 0 when everything is trimmed.
    uint64_t end = s.length;
    while (end > 0 && Trimmed((unsigned char)s.bytes[end - 1], set)) end--;
    return StringFromBytes(s.bytes, end);
}

Value StringReplace(Value* args, int count) {
    StringText s, from, to;
    if (!ReadString(args[0], &s) || !ReadCString(args[1], &from) || !ReadString(args[2], &to))
        return NilValue();
    // A negative limit means no limit, which is also the default; 0 replaces nothing.
    const int64_t limit = Given(args, count, 3) ? ValueToInt(args[3]) : -1;
    // An empty search text has to leave here, because strstr would find it at once every time and
    // pos would not advance in the loop below.
    if (from.length == 0 || limit == 0) return StringFromBytes(s.bytes, std::strlen(s.bytes));
    StringBuilder sb;
    InitStringBuilder(&sb, s.length + 16);
    uint64_t pos = 0;
    int64_t replaced = 0;
    while (limit < 0 || replaced < limit) {
        const char* hit = std::strstr(s.bytes + pos, from.bytes);
        if (!hit) break;
        const uint64_t at = uint64_t(hit - s.bytes);
        // First the untouched bytes between the last match and this one, then the replacement. A
        // failed Put drops the whole result, and the builder must be freed on that path.
        if (!Put(&sb, s.bytes + pos, at - pos) || !Put(&sb, to.bytes, to.length)) {
            FreeStringBuilder(&sb);
            return NilValue();
        }
        // The search resumes after the matched text in the source, so replacements are not
        // searched themselves and matches do not overlap. Replacing "aa" by "b" in "aaa" matches
        // at 0, goes on at 2 and gives "ba".
        pos = at + from.length;
        replaced++;
        // The output so far plus one more replacement must stay within MAX_STRING_SIZE, which
        // bounds the growth when a short text is replaced by a long one many times over.
        if (sb.length + to.length > MAX_STRING_SIZE) {
            FreeStringBuilder(&sb);
            return NilValue();
        }
    }
    // The tail is copied by the stored length, so bytes after an embedded NUL are kept although
    // strstr does not look at them.
    if (!Put(&sb, s.bytes + pos, s.length - pos)) {
        FreeStringBuilder(&sb);
        return NilValue();
    }
    return FinishStringBuilder(&sb);
}

Value StringSplit(Value* args, int count) {
    StringText s, sep;
    char buffer[8];
    if (!ReadCString(args[0], &s) || !ReadSetText(args[1], buffer, &sep)) return NilValue();
    // strstr matches the separator only up to its first NUL, so the length is measured again the
    // same way; otherwise p would step too far after a hit.
    sep.length = std::strlen(sep.bytes);
    // An empty separator would match at p without moving it, and the loop would not end by itself.
    if (sep.length == 0) return NilValue();
    // A limit of 0 or less means no limit, and so does a missing or nil one.
    const int64_t limit = Given(args, count, 2) ? ValueToInt(args[2]) : 0;
    Value parts = NewArray(0);
    if (IsNil(parts)) return parts;
    const char* p = s.bytes;
    int64_t made = 0;
    for (;;) {
        // When one part is left to make, the search is skipped and that part takes the whole rest.
        // With limit 2, "a,b,c" gives "a" and then, as made is 1, "b,c".
        const char* hit = (limit > 0 && made == limit - 1) ? nullptr : std::strstr(p, sep.bytes);
        Value part =
            hit ? StringFromBytes(p, uint64_t(hit - p)) : StringFromBytes(p, std::strlen(p));
        // AppendPart has already released the part when it fails, so only the array is left to
        // release here.
        if (IsNil(part) || !AppendPart(parts, part, kParts)) {
            ReleaseValue(parts);
            return NilValue();
        }
        made++;
        if (!hit) return parts;
        // When the text ends with a separator, p now stands on the terminating NUL and the next
        // round adds an empty last part: "a," gives "a" and "".
        p = hit + sep.length;
    }
}

// An element's text for Join: a string's bytes by length, any other value's
// text form up to its NUL; raw numbers are written without boxing.
StringText ElementText(const Cell* a, uint32_t i, char* buffer, size_t size) {
    // The payload of a raw array holds plain int64_t or double numbers, not Values, so the flags
    // must be tested before the elements are read. A number's text lies in the caller's buffer and
    // lasts only until the next call with that buffer.
    if (a->flags & CELL_INT_ARRAY) {
        int n = FormatInt(static_cast<const int64_t*>(a->payloadB.p)[i], buffer);
        return {buffer, uint64_t(n)};
    }
    if (a->flags & CELL_FLOAT_ARRAY) {
        int n = FormatNumber(buffer, size, static_cast<const double*>(a->payloadB.p)[i]);
        return {buffer, uint64_t(n)};
    }
    const Value v = static_cast<const Value*>(a->payloadB.p)[i];
    StringText text;
    if (ReadString(v, &text)) return text;
    // A slot holding 0 is written as nil is.
    const char* t = ValueToCString(v ? v : NilValue());
    return {t, std::strlen(t)};
}

Value StringJoin(Value* args, int) {
    StringText sep;
    char setBuffer[8];
    if (!IsArray(args[0]) || !ReadSetText(args[1], setBuffer, &sep)) return NilValue();
    const Cell* a = AsCell(args[0]);
    const uint32_t n = a->aux;
    // Besides giving the right result, this return keeps n - 1 below from wrapping for an empty
    // array.
    if (n == 0) return EmptyStringValue();
    char buffer[64];
    // The first pass only measures, starting with the separators: three elements joined by ", "
    // need 2 * 2 = 4 bytes for them. The cap is tested after each element, so an oversized join
    // stops before anything is built.
    uint64_t total = sep.length * (n - 1);
    for (uint32_t i = 0; i < n; i++) {
        total += ElementText(a, i, buffer, sizeof buffer).length;
        if (total > STRING_RESULT_CAP) return NilValue();
    }
    StringBuilder sb;
    InitStringBuilder(&sb, total + 1);
    if (!sb.data) return NilValue();
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0) AppendBuilderBytes(&sb, sep.bytes, sep.length);
        // The text is formed a second time, because the first pass kept only its length. It is
        // appended before the next call can overwrite the shared buffer.
        StringText t = ElementText(a, i, buffer, sizeof buffer);
        AppendBuilderBytes(&sb, t.bytes, t.length);
    }
    return FinishStringBuilder(&sb);
}

Value StringStartsWith(Value* args, int) {
    StringText s, prefix;
    if (!ReadCString(args[0], &s) || !ReadCString(args[1], &prefix)) return MakeBool(0);
    // The length test must come first, since it keeps memcmp inside the string. An empty prefix
    // matches every string.
    return MakeBool(prefix.length <= s.length &&
                    std::memcmp(s.bytes, prefix.bytes, size_t(prefix.length)) == 0);
}

Value StringEndsWith(Value* args, int) {
    StringText s, suffix;
    if (!ReadCString(args[0], &s) || !ReadCString(args[1], &suffix)) return MakeBool(0);
    // Here the length test also keeps s.length - suffix.length from wrapping, because both are
    // unsigned.
    return MakeBool(
        suffix.length <= s.length &&
        std::memcmp(s.bytes + s.length - suffix.length, suffix.bytes, size_t(suffix.length)) == 0);
}

Value StringLeft(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    return StringFromBytes(s.bytes, ClampToLength(args[1], s.length));
}

Value StringRight(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    // Counts back from the stored end: the last 2 bytes of "hello" start at 5 - 2 = 3, giving
    // "lo". The piece is then measured up to its first NUL.
    const char* p = s.bytes + s.length - ClampToLength(args[1], s.length);
    return StringFromBytes(p, std::strlen(p));
}

Value StringContains(Value* args, int) {
    StringText s, sub;
    if (!ReadCString(args[0], &s) || !ReadCString(args[1], &sub)) return MakeBool(0);
    // strstr finds an empty text at the very start, so an empty second argument gives true, and
    // StringIndexOf gives 0 for it.
    return MakeBool(std::strstr(s.bytes, sub.bytes) != nullptr);
}

Value StringCharAt(Value* args, int) {
    StringText s;
    ReadString(args[0], &s);
    const int64_t i = ValueToInt(args[1]);
    // An index outside the string gives the char 0 and raises nothing, so a script cannot tell it
    // from a NUL byte stored in the string.
    if (i < 0 || uint64_t(i) >= s.length) return MakeChar(0);
    return MakeChar((unsigned char)s.bytes[i]);
}

Value StringIndexOf(Value* args, int) {
    StringText s, sub;
    // An argument that cannot be read as a string gives -1, the same answer as a text that is not
    // found.
    if (!ReadCString(args[0], &s) || !ReadCString(args[1], &sub)) return MakeInt(-1);
    const char* hit = std::strstr(s.bytes, sub.bytes);
    return MakeInt(hit ? hit - s.bytes : -1);
}

Value StringIndexOfFrom(Value* args, int) {
    StringText s, sub;
    if (!ReadCString(args[0], &s) || !ReadCString(args[1], &sub)) return MakeInt(-1);
    int64_t start = ValueToInt(args[2]);
    if (start < 0) start = 0;
    // A start at or past the end gives -1 even for an empty search text, so searching for "" from
    // 0 in an empty string gives -1 here but 0 from StringIndexOf.
    if (uint64_t(start) >= s.length) return MakeInt(-1);
    if (sub.length == 0) return MakeInt(start);
    const char* hit = std::strstr(s.bytes + start, sub.bytes);
    // The offset counts from the beginning of the string, not from start.
    return MakeInt(hit ? hit - s.bytes : -1);
}

Value StringIndexOfAnyFrom(Value* args, int) {
    StringText s, set;
    if (!ReadCString(args[0], &s) || !ReadCString(args[1], &set)) return MakeInt(-1);
    int64_t start = ValueToInt(args[2]);
    if (start < 0) start = 0;
    if (uint64_t(start) >= s.length) return MakeInt(-1);
    // strcspn counts the bytes before the first one in the set, or all the rest when there is
    // none, so reaching the length means not found. For "a-b_c" with set "_-" and start 2 it skips
    // 1 byte and gives 3.
    const uint64_t at = uint64_t(start) + std::strcspn(s.bytes + start, set.bytes);
    return MakeInt(at < s.length ? int64_t(at) : -1);
}

Value StringRepeat(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    const int64_t n = ValueToInt(args[1]);
    if (n < 1 || s.length == 0) return EmptyStringValue();
    // The division comes first so that the product in the second test cannot wrap. The second test
    // catches the one total the division lets through: with a cap of 8, three bytes repeated 3
    // times pass 9 / 3 = 3, but 9 is over 8.
    if (int64_t((STRING_RESULT_CAP + 1) / s.length) < n ||
        s.length * uint64_t(n) > STRING_RESULT_CAP)
        return NilValue();
    const uint64_t total = s.length * uint64_t(n);
    char* buffer = static_cast<char*>(AllocMemory(size_t(total) + 1));
    if (!buffer) return NilValue();
    for (int64_t i = 0; i < n; i++) std::memcpy(buffer + i * s.length, s.bytes, size_t(s.length));
    buffer[total] = '\0';
    // The string takes the buffer over, so it is not freed here, unlike in the members that build
    // their result with StringFromBytes. The hash has to be computed over the finished bytes.
    return NewStringAdopt(buffer, int32_t(total), Xxh64(buffer, size_t(total), 0));
}

Value StringEqualsIgnoreCase(Value* args, int) {
    StringText a, b;
    const bool hasA = ReadString(args[0], &a), hasB = ReadString(args[1], &b);
    // When either side is not a string, the answer is true only if both are nil.
    if (!hasA || !hasB) return MakeBool(IsNil(args[0]) && IsNil(args[1]));
    // Folding ASCII case maps one byte to one byte, so different lengths settle the answer without
    // looking at the text.
    if (a.length != b.length) return MakeBool(0);
    for (uint64_t i = 0; i < a.length; i++) {
        if (LowerByte((unsigned char)a.bytes[i]) != LowerByte((unsigned char)b.bytes[i]))
            return MakeBool(0);
    }
    return MakeBool(1);
}

// The fill byte of the padding members: space unless a third argument gives one.
char PadFill(const Value* args, int count) {
    if (count != 3) return ' ';
    StringText t;
    // Only the first byte of a longer fill string is used, and an empty one counts as a space.
    if (ReadString(args[2], &t)) return t.length > 0 ? t.bytes[0] : ' ';
    // A char code is cut to its low 8 bits, since the fill is one byte: 0x141 becomes 0x41, 'A'.
    if (IsChar(args[2])) return char(GetCharCode(args[2]) & 0xFF);
    return ' ';
}

Value Pad(Value* args, int count, bool left) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    const int64_t width = ValueToInt(args[1]);
    // The comparison is signed, so a zero or negative width also lands here. The argument itself
    // is returned, and it needs a reference of its own because the caller receives an owned
    // result.
    if (int64_t(s.length) >= width) {
        RetainValue(args[0]);
        return args[0];
    }
    if (width > int64_t(MAX_STRING_SIZE)) return NilValue();
    const uint64_t fill = uint64_t(width) - s.length;
    char* buffer = static_cast<char*>(AllocMemory(size_t(width) + 1));
    if (!buffer) return NilValue();
    // The fill and the text together cover exactly width bytes. Padding "7" on the left to width 3
    // with '0' sets fill to 2, writes "00" and copies the text to offset 2, giving "007".
    std::memset(left ? buffer : buffer + s.length, PadFill(args, count), size_t(fill));
    std::memcpy(left ? buffer + fill : buffer, s.bytes, size_t(s.length));
    Value result = StringFromBytes(buffer, uint64_t(width));
    std::free(buffer);
    return result;
}

Value StringPadLeft(Value* args, int count) { return Pad(args, count, true); }
Value StringPadRight(Value* args, int count) { return Pad(args, count, false); }

Value StringSanitize(Value* args, int) {
    StringText s;
    if (!ReadCString(args[0], &s)) return NilValue();
    char* buffer = static_cast<char*>(AllocMemory(size_t(s.length) + 1));
    if (!buffer) return NilValue();
    uint64_t n = 0;
    for (uint64_t i = 0; i < s.length; i++) {
        const unsigned char c = (unsigned char)s.bytes[i];
        // Bytes that fail the test are dropped, not replaced, so "a-b c" becomes "abc" and the
        // result can be empty. Bytes of 0x80 and above go too, as they are in no class.
        if (IsAlnumByte(c) || c == '_') buffer[n++] = char(c);
    }
    Value result = StringFromBytes(buffer, n);
    std::free(buffer);
    return result;
}

Value StringReverse(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    char* buffer = static_cast<char*>(AllocMemory(size_t(s.length) + 1));
    if (!buffer) return NilValue();
    // The order of single bytes is reversed, with no regard for multi-byte characters.
    for (uint64_t i = 0; i < s.length; i++) buffer[i] = s.bytes[s.length - 1 - i];
    Value result = StringFromBytes(buffer, s.length);
    std::free(buffer);
    return result;
}

// Non-empty and every byte (up to the first NUL) in the class.
template <bool (*Test)(unsigned char)>
Value EveryByte(Value* args, int) {
    StringText s;
    if (!ReadCString(args[0], &s) || s.length == 0) return MakeBool(0);
    // A sign, a decimal point or a space is enough to fail the digit test, so IsNumeric is true
    // for "15" but not for "-5" or "1.5".
    for (uint64_t i = 0; i < s.length; i++)
        if (!Test((unsigned char)s.bytes[i])) return MakeBool(0);
    return MakeBool(1);
}

Value StringInsert(Value* args, int) {
    StringText s, text;
    if (!ReadString(args[0], &s) || !ReadString(args[2], &text)) return NilValue();
    const uint64_t total = s.length + text.length;
    if (total > MAX_STRING_SIZE) {
        // Too long a result raises an error here, whereas Pad and StringRepeat only return nil
        // when over their limits.
        RaiseStringTooLong(total);
        return NilValue();
    }
    // The clamped position keeps both copies of s within its bytes. Inserting "ea" into "hd" at 1
    // copies "h", then "ea", then the remaining "d".
    const uint64_t i = ClampToLength(args[1], s.length);
    char* buffer = static_cast<char*>(AllocMemory(size_t(total) + 1));
    if (!buffer) return NilValue();
    std::memcpy(buffer, s.bytes, size_t(i));
    std::memcpy(buffer + i, text.bytes, size_t(text.length));
    std::memcpy(buffer + i + text.length, s.bytes + i, size_t(s.length - i));
    Value result = StringFromBytes(buffer, total);
    std::free(buffer);
    return result;
}

Value StringTruncate(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    int64_t n = ValueToInt(args[1]);
    if (n < 1) n = 0;
    // A text that already fits gets no dots; this includes an empty text with n of 0.
    if (uint64_t(n) >= s.length) return StringFromBytes(s.bytes, std::strlen(s.bytes));
    // The dots count towards n: "hello world" cut to 8 keeps 5 bytes and gives "hello...". With n
    // of 3 or less nothing of the text is kept and the dots stand alone.
    const uint64_t keep = n > 3 ? uint64_t(n) - 3 : 0;
    char* buffer = static_cast<char*>(AllocMemory(size_t(keep) + 4));
    if (!buffer) return NilValue();
    std::memcpy(buffer, s.bytes, size_t(keep));
    // Four bytes are copied so that the NUL comes along; strlen on the next line depends on it.
    std::memcpy(buffer + keep, "...", 4);
    Value result = StringFromBytes(buffer, std::strlen(buffer));
    std::free(buffer);
    return result;
}

Value StringSplitLines(Value* args, int) {
    StringText s;
    if (!ReadCString(args[0], &s)) return NilValue();
    Value lines = NewArray(0);
    if (IsNil(lines)) return lines;
    uint64_t start = 0;
    // The loop runs one step past the last byte, so that a last line without a terminator is still
    // added.
    for (uint64_t i = 0; i <= s.length; i++) {
        const bool end = i == s.length;
        if (!end && s.bytes[i] != '\n' && s.bytes[i] != '\r') continue;
        // Nothing follows the last terminator, so no empty line is added: "a\n" gives one line and
        // an empty text gives none.
        if (end && start == s.length) break;
        Value line = StringFromBytes(s.bytes + start, i - start);
        if (IsNil(line)) {
            ReleaseValue(lines);
            return NilValue();
        }
        AppendToArray(lines, line, 0);
        // A "\r\n" pair ends one line, not two. Looking at i + 1 is in bounds because a '\r' in
        // the last place is followed by the terminating NUL.
        if (!end && s.bytes[i] == '\r' && s.bytes[i + 1] == '\n') i++;
        start = i + 1;
    }
    return lines;
}

Value StringLengthOf(Value* args, int) {
    StringText s;
    ReadString(args[0], &s);
    return MakeInt(int64_t(s.length));
}

// Some letter of the wanted case and none of the other (non-letters ignored).
template <bool upper>
Value LetterCase(Value* args, int) {
    StringText s;
    if (!ReadCString(args[0], &s)) return MakeBool(0);
    bool seen = false;
    for (uint64_t i = 0; i < s.length; i++) {
        const unsigned char c = (unsigned char)s.bytes[i];
        if (upper ? IsLowerByte(c) : IsUpperByte(c)) return MakeBool(0);
        if (upper ? IsUpperByte(c) : IsLowerByte(c)) seen = true;
    }
    // Without a single letter seen stays false, so "123" is neither upper nor lower, while "AB1"
    // is upper.
    return MakeBool(seen);
}

Value StringCount(Value* args, int) {
    StringText s, sub;
    // An empty search text is refused because the loop below advances by its length and would stay
    // in place.
    if (!ReadCString(args[0], &s) || !ReadCString(args[1], &sub) || sub.length == 0)
        return MakeInt(0);
    int64_t n = 0;
    // The search goes on after the whole match, so matches do not overlap: "aa" is counted twice
    // in "aaaa", not three times.
    for (const char* p = std::strstr(s.bytes, sub.bytes); p;
         p = std::strstr(p + sub.length, sub.bytes))
        n++;
    return MakeInt(n);
}

Value StringCreate(Value* args, int count) {
    const int64_t n = ValueToInt(args[0]);
    if (n < 1) return EmptyStringValue();
    if (uint64_t(n) > STRING_RESULT_CAP) return NilValue();
    const int64_t fill = count >= 2 ? ValueToInt(args[1]) : ' ';
    // The fill must be a single non-zero byte; any other value gives nil and is not cut to 8 bits
    // as in PadFill.
    if (fill < 1 || fill > 255) return NilValue();
    char* buffer = static_cast<char*>(AllocMemory(size_t(n) + 1));
    if (!buffer) return NilValue();
    std::memset(buffer, int(fill), size_t(n));
    // Short strings are made by StringFromBytes and the buffer is freed here; above
    // STRING_INLINE_MAX the new string takes the buffer over and it must not be freed.
    if (n <= int64_t(STRING_INLINE_MAX)) {
        Value result = StringFromBytes(buffer, uint64_t(n));
        std::free(buffer);
        return result;
    }
    return NewStringAdopt(buffer, int32_t(n), Xxh64(buffer, size_t(n), 0));
}

Value StringLastIndexOf(Value* args, int) {
    StringText s, sub;
    if (!ReadString(args[0], &s) || !ReadString(args[1], &sub)) return MakeInt(-1);
    if (sub.length == 0) return MakeInt(int64_t(s.length));
    // Without this test the unsigned subtraction in the loop would wrap and memcmp would read
    // outside the string.
    if (sub.length > s.length) return MakeInt(-1);
    // The decrement happens in the condition, so the first offset tried is the last one where sub
    // fits, and offset 0 is still tried. For "ab" in "abcab", i starts at 5 - 2 + 1 = 4 and the
    // first comparison, at 3, matches.
    for (uint64_t i = s.length - sub.length + 1; i-- > 0;) {
        if (std::memcmp(s.bytes + i, sub.bytes, size_t(sub.length)) == 0)
            return MakeInt(int64_t(i));
    }
    return MakeInt(-1);
}

Value StringLastIndexOfAny(Value* args, int) {
    StringText s, set;
    if (!ReadString(args[0], &s) || !ReadCString(args[1], &set) || set.length == 0)
        return MakeInt(-1);
    for (uint64_t i = s.length; i-- > 0;) {
        // Only the set's bytes before its terminator are searched, so a NUL inside s does not
        // count as a hit.
        if (std::memchr(set.bytes, (unsigned char)s.bytes[i], size_t(set.length)))
            return MakeInt(int64_t(i));
    }
    return MakeInt(-1);
}

Value StringFields(Value* args, int) {
    StringText s;
    if (!ReadString(args[0], &s)) return NilValue();
    Value fields = NewArray(0);
    if (IsNil(fields)) return fields;
    uint64_t i = 0;
    while (i < s.length) {
        while (i < s.length && IsSpaceByte((unsigned char)s.bytes[i])) i++;
        // Only whitespace was left, so there is no further field. Runs of whitespace act as one
        // separator and no field is empty: "  a  b " gives "a" and "b".
        if (i == s.length) break;
        const uint64_t start = i;
        while (i < s.length && !IsSpaceByte((unsigned char)s.bytes[i])) i++;
        Value field = StringFromBytes(s.bytes + start, i - start);
        if (IsNil(field) || !AppendPart(fields, field, kFields)) {
            ReleaseValue(fields);
            return NilValue();
        }
    }
    return fields;
}

// --- the member table ---

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t SC = TYPE_STRING | TYPE_CHAR;
constexpr uint32_t CIS = TYPE_CHAR | TYPE_INT | TYPE_STRING;
constexpr uint32_t FN = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION;
constexpr uint32_t P = MEMBER_PURE;
// In the table, PO goes with the members that give a string, except the variadic Format; those
// giving arrays, numbers, bools or chars have P. ProcessCallback and ProcessEvent, which take
// functions, have neither.
constexpr uint32_t PO = MEMBER_PURE | MEMBER_OBJECT_RESULT;

// Each signature gives the result type and then the type masks of up to six parameters, with 0 in
// the places not used. The names follow the same order: result, underscore, parameters, with Sc
// for string or char.
constexpr BuiltinSignature SigS_S = {S, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SII = {S, {S, I, I, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SSc = {S, {S, SC, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SSSI = {S, {S, S, S, I, 0, 0}, 0};
constexpr BuiltinSignature SigA_SScI = {TYPE_ARRAY, {S, SC, I, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_ASc = {S, {TYPE_ARRAY, SC, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigB_SS = {TYPE_BOOL, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SI = {S, {S, I, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigC_SI = {TYPE_CHAR, {S, I, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigI_SS = {I, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigI_SSI = {I, {S, S, I, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SISc = {S, {S, I, SC, 0, 0, 0}, 0};
constexpr BuiltinSignature SigB_S = {TYPE_BOOL, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SIS = {S, {S, I, S, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_Format = {S, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigA_S = {TYPE_ARRAY, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigI_S = {I, {S, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_SA = {S, {S, TYPE_ARRAY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigI_SI = {I, {S, I, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_Concat = {S, {CIS, CIS, CIS, CIS, CIS, 0}, 0};
constexpr BuiltinSignature SigS_SCis = {S, {S, CIS, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigS_ICi = {S, {I, TYPE_CHAR | I, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigN_Callback = {TYPE_NIL, {FN, S, I, FN, 0, 0}, 0};
constexpr BuiltinSignature SigN_Event = {TYPE_NIL, {FN, S, I, I, 0, 0}, 0};

// String.Empty: a static empty string laid out in the member record itself.
constexpr uint64_t EMPTY_STRING_HASH = 0xEF46DB3751D8E999ull;  // XXH64 of no bytes
// The record is built at compile time, so the hash stands in it as a constant. TYPE_STRING lets
// scripts use this member as a value, not a function to call.
constexpr BuiltinMember EmptyStringConstant() {
    return {CELL_STATIC | CELL_INLINE,         0,      TYPE_STRING, 0, 0, 0,
            {.i = int64_t(EMPTY_STRING_HASH)}, nullptr};
}

// The two numbers in a row are the required and the optional argument counts. The functions read
// their required arguments without testing count, so a required count must not be lowered without
// changing the function; Trim, for one, tests for its optional second argument.
constexpr BuiltinMemberRow kStringRows[] = {
    {"Substr", BuiltinFn(StringSubstr, 2, 1, SigS_SII, PO)},
    {"ToLower", BuiltinFn(StringToLower, 1, 0, SigS_S, PO)},
    {"ToUpper", BuiltinFn(StringToUpper, 1, 0, SigS_S, PO)},
    {"Trim", BuiltinFn(StringTrim, 1, 1, SigS_SSc, PO)},
    {"TrimLeft", BuiltinFn(StringTrimLeft, 1, 1, SigS_SSc, PO)},
    {"TrimRight", BuiltinFn(StringTrimRight, 1, 1, SigS_SSc, PO)},
    {"Replace", BuiltinFn(StringReplace, 3, 1, SigS_SSSI, PO)},
    {"Split", BuiltinFn(StringSplit, 2, 1, SigA_SScI, P)},
    {"Join", BuiltinFn(StringJoin, 2, 0, SigS_ASc, PO)},
    {"StartsWith", BuiltinFn(StringStartsWith, 2, 0, SigB_SS, P)},
    {"EndsWith", BuiltinFn(StringEndsWith, 2, 0, SigB_SS, P)},
    {"Left", BuiltinFn(StringLeft, 2, 0, SigS_SI, PO)},
    {"Right", BuiltinFn(StringRight, 2, 0, SigS_SI, PO)},
    {"Contains", BuiltinFn(StringContains, 2, 0, SigB_SS, P)},
    {"CharAt", BuiltinFn(StringCharAt, 2, 0, SigC_SI, P)},
    {"IndexOf", BuiltinFn(StringIndexOf, 2, 0, SigI_SS, P)},
    {"IndexOfFrom", BuiltinFn(StringIndexOfFrom, 3, 0, SigI_SSI, P)},
    {"IndexOfAnyFrom", BuiltinFn(StringIndexOfAnyFrom, 3, 0, SigI_SSI, P)},
    {"Repeat", BuiltinFn(StringRepeat, 2, 0, SigS_SI, PO)},
    {"EqualsIgnoreCase", BuiltinFn(StringEqualsIgnoreCase, 2, 0, SigB_SS, P)},
    {"PadLeft", BuiltinFn(StringPadLeft, 2, 1, SigS_SISc, PO)},
    {"PadRight", BuiltinFn(StringPadRight, 2, 1, SigS_SISc, PO)},
    {"Sanitize", BuiltinFn(StringSanitize, 1, 0, SigS_S, PO)},
    {"Reverse", BuiltinFn(StringReverse, 1, 0, SigS_S, PO)},
    {"IsNumeric", BuiltinFn(EveryByte<IsDigitByte>, 1, 0, SigB_S, P)},
    {"Insert", BuiltinFn(StringInsert, 3, 0, SigS_SIS, PO)},
    {"Format", BuiltinFn(StringFormat, 1, ARGS_VARIADIC, SigS_Format, P)},
    {"IsAlpha", BuiltinFn(EveryByte<IsAlphaByte>, 1, 0, SigB_S, P)},
    {"IsAlnum", BuiltinFn(EveryByte<IsAlnumByte>, 1, 0, SigB_S, P)},
    {"IsWhitespace", BuiltinFn(EveryByte<IsSpaceByte>, 1, 0, SigB_S, P)},
    {"Truncate", BuiltinFn(StringTruncate, 2, 0, SigS_SI, PO)},
    {"JsonPretty", BuiltinFn(StringJsonPretty, 1, 0, SigS_S, PO)},
    {"SplitLines", BuiltinFn(StringSplitLines, 1, 0, SigA_S, P)},
    {"Length", BuiltinFn(StringLengthOf, 1, 0, SigI_S, P)},
    {"IsUpper", BuiltinFn(LetterCase<true>, 1, 0, SigB_S, P)},
    {"IsLower", BuiltinFn(LetterCase<false>, 1, 0, SigB_S, P)},
    {"Count", BuiltinFn(StringCount, 2, 0, SigI_SS, P)},
    {"FormatArray", BuiltinFn(StringFormatArray, 2, 0, SigS_SA, PO)},
    {"Utf8Length", BuiltinFn(StringUtf8Length, 1, 0, SigI_S, P)},
    {"Utf8ByteIndexOf", BuiltinFn(StringUtf8ByteIndexOf, 2, 0, SigI_SI, P)},
    {"Utf8GetCharAt", BuiltinFn(StringUtf8GetCharAt, 2, 0, SigC_SI, P)},
    {"Utf8Substr", BuiltinFn(StringUtf8Substr, 3, 0, SigS_SII, PO)},
    {"Utf8Concat", BuiltinFn(StringUtf8Concat, 1, 4, SigS_Concat, PO)},
    {"ToAscii", BuiltinFn(StringToAscii, 1, 1, SigS_SCis, PO)},
    {"Utf8CpAt", BuiltinFn(StringUtf8CpAt, 2, 0, SigC_SI, P)},
    {"Utf8CpNext", BuiltinFn(StringUtf8CpNext, 2, 0, SigI_SI, P)},
    {"Create", BuiltinFn(StringCreate, 1, 1, SigS_ICi, PO)},
    {"Levenshtein", BuiltinFn(StringLevenshtein, 2, 0, SigI_SS, P)},
    {"NaturalCompare", BuiltinFn(StringNaturalCompare, 2, 0, SigI_SS, P)},
    {"ProcessCallback", BuiltinFn(StringProcessCallback, 4, 0, SigN_Callback)},
    {"ProcessEvent", BuiltinFn(StringProcessEvent, 4, 0, SigN_Event)},
    {"LastIndexOf", BuiltinFn(StringLastIndexOf, 2, 0, SigI_SS, P)},
    {"LastIndexOfAny", BuiltinFn(StringLastIndexOfAny, 2, 0, SigI_SS, P)},
    {"Fields", BuiltinFn(StringFields, 1, 0, SigA_S, P)},
    {"Utf8ToLower", BuiltinFn(StringUtf8ToLower, 1, 0, SigS_S, PO)},
    {"Utf8ToUpper", BuiltinFn(StringUtf8ToUpper, 1, 0, SigS_S, PO)},
    {"Empty", EmptyStringConstant()},
};

constexpr auto kStringTable = MakeBuiltinMemberTable(kStringRows);
// Adding or removing a row fails to compile until this count is changed with it.
static_assert(sizeof kStringRows / sizeof kStringRows[0] == 57);

}  // namespace

// A const at namespace scope has internal linkage by default; extern, and the place outside the
// unnamed namespace, let other source files refer to the module.
extern const BuiltinModule kStringModule = MakeBuiltinModule(MOD_STRING, kStringTable);

}  // namespace pelkor
