// The Char module: classification and conversion of single code points.  Every
// member takes one char (nil counts as code point 0) and never fails; the
// classes and mappings themselves live in char_classes and case_mapping, which
// compiled code calls as well.
#include "core/modules.h"
#include "core/value.h"
#include "stdlib/data/case_mapping.h"
#include "stdlib/data/char_classes.h"

namespace pelkor {

namespace {

// The code point as an unsigned 32-bit value; nil (or no value) is 0.
inline uint32_t CodeOf(const Value* args, int count) {
    // The count is tested before args[0] is read, so a call without arguments does not touch the
    // array. VALUE_NONE and nil both end here as 0, so GetCharCode is not given either.
    if (count < 1 || args[0] == VALUE_NONE || IsNil(args[0])) return 0;
    return GetCharCode(args[0]);
}

// The test is a template argument, so each instantiation is a plain function of the handler type
// that the member table can hold, and no wrapper has to be written per predicate.
template <bool (*Test)(uint32_t)>
Value Predicate(Value* args, int count) {
    return MakeBool(Test(CodeOf(args, count)));
}

template <uint32_t (*Map)(uint32_t)>
Value Mapping(Value* args, int count) {
    return MakeChar(Map(CodeOf(args, count)));
}

bool IsAsciiCodepoint(uint32_t c) { return c < 0x80; }
bool IsCasedCodepoint(uint32_t c) { return IsUpperCodepoint(c) || IsLowerCodepoint(c); }

Value CharUtf8Len(Value* args, int count) {
    return MakeInt(Utf8LengthOfCodepoint(CodeOf(args, count)));
}

Value CharDigitValue(Value* args, int count) {
    return MakeInt(DigitValueCodepoint(CodeOf(args, count)));
}

// Widening the unsigned 32-bit code to int64_t keeps it non-negative: 0xFFFFFFFF becomes
// 4294967295, not -1.
Value CharCode(Value* args, int count) { return MakeInt(int64_t(CodeOf(args, count))); }

// Only the low 32 bits of the integer reach MakeChar: 65 passes 65, and 4294967361 (2^32 + 65)
// passes 65 as well. A call without arguments passes 0.
Value CharFromInt(Value* args, int count) {
    const int64_t n = count >= 1 ? ValueToInt(args[0]) : 0;
    return MakeChar(uint32_t(uint64_t(n)));
}

// A signature gives the result type first and then the parameter types, with unused places set to
// 0. It has to agree with the handler it is paired with in kCharRows.
constexpr BuiltinSignature SigBool = {TYPE_BOOL, {TYPE_CHAR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigChar = {TYPE_CHAR, {TYPE_CHAR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInt = {TYPE_INT, {TYPE_CHAR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFromInt = {TYPE_CHAR, {TYPE_INT, 0, 0, 0, 0, 0}, 0};

// Fits handlers that take exactly one argument and whose result depends on that argument alone.
constexpr BuiltinMember Pure(BuiltinHandler h, const BuiltinSignature& sig) {
    return BuiltinFn(h, 1, 0, sig, MEMBER_PURE);
}

constexpr BuiltinMemberRow kCharRows[] = {
    {"IsAlpha", Pure(Predicate<IsAlphaCodepoint>, SigBool)},
    {"IsDigit", Pure(Predicate<IsDigitCodepoint>, SigBool)},
    {"IsAlNum", Pure(Predicate<IsAlnumCodepoint>, SigBool)},
    {"IsUpper", Pure(Predicate<IsUpperCodepoint>, SigBool)},
    {"IsLower", Pure(Predicate<IsLowerCodepoint>, SigBool)},
    {"IsSpace", Pure(Predicate<IsSpaceCodepoint>, SigBool)},
    {"IsPunct", Pure(Predicate<IsPunctCodepoint>, SigBool)},
    {"IsXDigit", Pure(Predicate<IsXDigitCodepoint>, SigBool)},
    {"IsPrint", Pure(Predicate<IsPrintCodepoint>, SigBool)},
    {"IsControl", Pure(Predicate<IsControlCodepoint>, SigBool)},
    {"ToUpper", Pure(Mapping<ToUpperCodepoint>, SigChar)},
    {"ToLower", Pure(Mapping<ToLowerCodepoint>, SigChar)},
    {"SwapCase", Pure(Mapping<SwapCaseCodepoint>, SigChar)},
    {"IsAscii", Pure(Predicate<IsAsciiCodepoint>, SigBool)},
    {"IsCased", Pure(Predicate<IsCasedCodepoint>, SigBool)},
    {"IsNewline", Pure(Predicate<IsNewlineCodepoint>, SigBool)},
    {"Utf8Len", Pure(CharUtf8Len, SigInt)},
    {"DigitValue", Pure(CharDigitValue, SigInt)},
    {"Code", Pure(CharCode, SigInt)},
    {"FromInt", Pure(CharFromInt, SigFromInt)},
};

constexpr auto kCharTable = MakeBuiltinMemberTable(kCharRows);

}  // namespace

extern const BuiltinModule kCharModule = MakeBuiltinModule(MOD_CHAR, kCharTable);

}  // namespace pelkor
