// The Convert module: numbers to fixed-width integers (wrapping), floats,
// bools and chars; numbers to decimal and radix text; strict parsing of text.
// Every member is pure and never raises: what it cannot convert gives nil
// (false for the bool-result checks).  The parsers are in convert_parse.
#include <cmath>
#include <cstdio>

#include "core/modules.h"
#include "core/ops.h"
#include "core/print.h"
#include "core/string.h"
#include "stdlib/data/convert_parse.h"

namespace pelkor {

namespace {

inline bool IsScalarNumber(Value v) {
    return v != VALUE_NONE && (IsInt(v) || IsFloat(v) || IsBool(v) || IsChar(v));
}

// Floats truncated toward zero with NaN as 0 and both ends saturated; written
// out because a C++ cast of NaN or an out-of-range double is undefined.
int64_t SaturateDouble(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

// Ints their value, chars their code point, bools 0 or 1, floats saturated;
// every other kind 0.
int64_t ValueToInt64Saturating(Value v) {
    if (v == VALUE_NONE) return 0;
    if (IsFloat(v)) return SaturateDouble(AsCell(v)->payloadA.f);
    if (IsInt(v) || IsBool(v) || IsChar(v)) return ValueToInt(v);
    return 0;
}

double ValueToDoubleForConvert(Value v) {
    if (v == VALUE_NONE) return 0.0;
    if (IsFloat(v)) return AsCell(v)->payloadA.f;
    if (IsInt(v) || IsBool(v) || IsChar(v)) return double(ValueToInt(v));
    return 0.0;
}

// The text up to its first zero byte, or NULL for a non-string.
const char* TextOf(Value v) {
    if (v == VALUE_NONE || !IsString(v)) return nullptr;
    return StringBytes(AsCell(v));
}

int64_t Sat(const Value* args, int i) { return ValueToInt64Saturating(args[i]); }

// --- numbers ---

Value ConvertToInt(Value* args, int) { return MakeInt(Sat(args, 0)); }
// A float is held at the ends of the 32-bit range: the low bits of its
// saturated value would turn 1e30 into -1 and 3e9 into a negative number.
// Ints keep the wrap-around of the fixed widths.
Value ConvertToInt32(Value* args, int) {
    const int64_t n = Sat(args, 0);
    if (args[0] != VALUE_NONE && IsFloat(args[0]))
        return MakeInt(n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : n);
    return MakeInt(int32_t(uint32_t(uint64_t(n))));
}
Value ConvertToInt16(Value* args, int) {
    return MakeInt(int16_t(uint16_t(uint64_t(Sat(args, 0)))));
}
Value ConvertToInt8(Value* args, int) { return MakeInt(int8_t(uint8_t(uint64_t(Sat(args, 0))))); }
Value ConvertToUInt32(Value* args, int) {
    return MakeInt(int64_t(uint32_t(uint64_t(Sat(args, 0)))));
}
Value ConvertToUInt16(Value* args, int) {
    return MakeInt(int64_t(uint16_t(uint64_t(Sat(args, 0)))));
}
Value ConvertToUInt8(Value* args, int) { return MakeInt(int64_t(uint8_t(uint64_t(Sat(args, 0))))); }
Value ConvertToFloat(Value* args, int) { return MakeFloat(ValueToDoubleForConvert(args[0])); }

Value ConvertToBool(Value* args, int) {
    const Value v = args[0];
    if (v == VALUE_NONE) return VALUE_FALSE;
    if (IsFloat(v)) return MakeBool(AsCell(v)->payloadA.f != 0.0);
    if (IsBool(v)) return MakeBool(ValueToBool(v));
    if (IsInt(v) || IsChar(v)) return MakeBool(ValueToInt(v) != 0);
    return VALUE_FALSE;
}

// Surrogate codes are chars too; only the range is tested.
Value ConvertToChar(Value* args, int) {
    const int64_t code = Sat(args, 0);
    if (code < 0 || code > 0x10FFFF) return NilValue();
    return MakeChar(uint32_t(code));
}

// --- text ---

Value ConvertToString(Value* args, int) {
    const Value v = args[0];
    char text[40];
    if (v == VALUE_NONE || IsNil(v)) return NewString("nil");
    if (IsString(v)) return CloneValue(v);
    if (IsFloat(v)) {
        std::snprintf(text, sizeof text, "%.17g", AsCell(v)->payloadA.f);
        return NewString(text);
    }
    if (IsInt(v) || IsBool(v) || IsChar(v)) {
        FormatInt(Sat(args, 0), text);
        return NewString(text);
    }
    return NilValue();
}

Value ConvertToRadixString(Value* args, int) {
    const int64_t radix = Sat(args, 1);
    if (radix < 2 || radix > 36) return NilValue();
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const int64_t n = Sat(args, 0);
    uint64_t m = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    char text[72];
    int at = sizeof text;
    text[--at] = '\0';
    do {
        text[--at] = kDigits[m % uint64_t(radix)];
        m /= uint64_t(radix);
    } while (m != 0);
    if (n < 0) text[--at] = '-';
    return NewString(text + at);
}

Value ParsedInt(bool ok, int64_t v) { return ok ? MakeInt(v) : NilValue(); }

Value ConvertParseInt(Value* args, int) {
    int64_t v = 0;
    const char* text = TextOf(args[0]);
    const bool ok = text && ParseIntText(text, &v);
    return ParsedInt(ok, v);
}

Value ConvertParseUInt(Value* args, int) {
    int64_t v = 0;
    const char* text = TextOf(args[0]);
    const bool ok = text && ParseUIntText(text, &v);
    return ParsedInt(ok, v);
}

Value ConvertParseFloat(Value* args, int) {
    double d = 0;
    const char* text = TextOf(args[0]);
    return text && ParseFloatText(text, &d) ? MakeFloat(d) : NilValue();
}

Value ConvertParseRadix(Value* args, int) {
    int64_t v = 0;
    const char* text = TextOf(args[0]);
    const int64_t radix = Sat(args, 1);
    const bool ok = text && radix >= 2 && radix <= 36 && ParseRadixText(text, int(radix), &v);
    return ParsedInt(ok, v);
}

Value ConvertParseBool(Value* args, int) {
    bool b = false;
    const char* text = TextOf(args[0]);
    return text && ParseBoolText(text, &b) ? MakeBool(b) : NilValue();
}

Value ConvertParseChar(Value* args, int) {
    uint32_t code = 0;
    const char* text = TextOf(args[0]);
    return text && ParseCharText(text, &code) ? MakeChar(code) : NilValue();
}

// The Try members test the kind themselves, numbers first: direct native
// calls do not pass the engine's mask check.
Value ConvertTryParseInt(Value* args, int count) {
    if (IsScalarNumber(args[0])) return MakeInt(Sat(args, 0));
    return ConvertParseInt(args, count);
}

Value ConvertTryParseUInt(Value* args, int count) {
    if (IsScalarNumber(args[0])) {
        const int64_t v = Sat(args, 0);
        return v < 0 ? NilValue() : MakeInt(v);
    }
    return ConvertParseUInt(args, count);
}

Value ConvertTryParseFloat(Value* args, int count) {
    if (IsScalarNumber(args[0])) return MakeFloat(ValueToDoubleForConvert(args[0]));
    return ConvertParseFloat(args, count);
}

Value ConvertTryParseBool(Value* args, int) {
    bool b;
    const char* text = TextOf(args[0]);
    return MakeBool(text && ParseBoolText(text, &b));
}

Value ConvertTryParseChar(Value* args, int) {
    uint32_t code;
    const char* text = TextOf(args[0]);
    return MakeBool(text && ParseCharText(text, &code));
}

// --- the table ---

constexpr uint32_t NUMERIC = TYPE_NUMERIC, INT = TYPE_INT, STR = TYPE_STRING;
constexpr uint32_t TEXT_FORM =
    TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL;

constexpr BuiltinSignature SigToInt = {INT, {NUMERIC, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigToFloat = {TYPE_FLOAT, {NUMERIC, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigToBool = {TYPE_BOOL, {NUMERIC, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigToChar = {TYPE_CHAR, {NUMERIC, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigToString = {STR, {TEXT_FORM, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigToRadix = {STR, {INT, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigParseInt = {INT, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigParseFloat = {TYPE_FLOAT, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigParseRadix = {INT, {STR, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigParseBool = {TYPE_BOOL, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigParseChar = {TYPE_CHAR, {STR, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMember Pure(BuiltinHandler h, uint8_t n, const BuiltinSignature& sig,
                             uint32_t more = 0) {
    return BuiltinFn(h, n, 0, sig, MEMBER_PURE | more);
}

constexpr BuiltinMemberRow kConvertRows[] = {
    {"ToInt", Pure(ConvertToInt, 1, SigToInt)},
    {"ToInt64", Pure(ConvertToInt, 1, SigToInt)},
    {"ToInt32", Pure(ConvertToInt32, 1, SigToInt)},
    {"ToInt16", Pure(ConvertToInt16, 1, SigToInt)},
    {"ToInt8", Pure(ConvertToInt8, 1, SigToInt)},
    // Ints are signed 64-bit: negative values stay negative.
    {"ToUInt64", Pure(ConvertToInt, 1, SigToInt)},
    {"ToUInt32", Pure(ConvertToUInt32, 1, SigToInt)},
    {"ToUInt16", Pure(ConvertToUInt16, 1, SigToInt)},
    {"ToUInt8", Pure(ConvertToUInt8, 1, SigToInt)},
    {"ToFloat", Pure(ConvertToFloat, 1, SigToFloat)},
    {"ToBool", Pure(ConvertToBool, 1, SigToBool)},
    {"ToChar", Pure(ConvertToChar, 1, SigToChar)},
    {"ToString", Pure(ConvertToString, 1, SigToString, MEMBER_OBJECT_RESULT)},
    {"ToRadixString", Pure(ConvertToRadixString, 2, SigToRadix, MEMBER_OBJECT_RESULT)},
    {"ParseInt", Pure(ConvertParseInt, 1, SigParseInt)},
    {"ParseUInt", Pure(ConvertParseUInt, 1, SigParseInt)},
    {"ParseFloat", Pure(ConvertParseFloat, 1, SigParseFloat)},
    {"ParseRadix", Pure(ConvertParseRadix, 2, SigParseRadix)},
    {"ParseBool", Pure(ConvertParseBool, 1, SigParseBool)},
    {"ParseChar", Pure(ConvertParseChar, 1, SigParseChar)},
    {"TryParseInt", Pure(ConvertTryParseInt, 1, SigParseInt)},
    {"TryParseUInt", Pure(ConvertTryParseUInt, 1, SigParseInt)},
    {"TryParseFloat", Pure(ConvertTryParseFloat, 1, SigParseFloat)},
    {"TryParseBool", Pure(ConvertTryParseBool, 1, SigParseBool)},
    {"TryParseChar", Pure(ConvertTryParseChar, 1, SigParseBool)},
};
static_assert(sizeof kConvertRows / sizeof kConvertRows[0] == 25);

constexpr auto kConvertTable = MakeBuiltinMemberTable(kConvertRows);

}  // namespace

extern const BuiltinModule kConvertModule = MakeBuiltinModule(MOD_CONVERT, kConvertTable);

}  // namespace pelkor
