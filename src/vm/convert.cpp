// The conversion intrinsics: the text form of TO_STRING, the integer, float and
// character conversions that refuse what they cannot convert, and the
// fixed-width integer wraps.
#include "vm/convert.h"

#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "core/utf8.h"

namespace pelkor {

namespace {

// Ints, bools and chars, tagged or boxed: the kinds every conversion takes.
bool IsIntegral(Value v) { return IsInt(v) || IsBool(v) || IsChar(v); }

// A string of the block's raw bytes.
Value BlockBytesString(const Cell* b) {
    // Checked in 64 bits against the limit first, because the size is narrowed to uint32_t for the
    // string constructor below.
    const uint64_t size = BlockByteSize(b);
    if (size == 0) return EmptyStringValue();
    if (size > MAX_STRING_SIZE) {
        RaiseStringTooLong(size);
        return NilValue();
    }
    const char* data = static_cast<const char*>(b->payloadA.p);
    // The range is checked before any byte is hashed or copied; a refused range gives nil.
    if (!CheckMemoryAccess(data, int64_t(size))) return NilValue();
    return NewStringWithHash(data, uint32_t(size), Xxh64(data, size_t(size), 0));
}

}  // namespace

// Kinds that may be tagged are handled first, since only what remains may be read through AsCell.
// Apart from the block branch, no kind is refused: an unlisted type gets a text with its number.
Value ConvertToString(Value v) {
    char buffer[48];
    // An empty slot reads as nil here as it does everywhere a value is shown.
    if (v == VALUE_NONE || IsNil(v)) return NewString("nil");
    if (IsString(v)) {
        // The result is owned by the caller, so handing back the same string takes one more
        // reference.
        RetainValue(v);
        return v;
    }
    if (IsInt(v)) {
        FormatInt(ValueToInt(v), buffer);
        return NewString(buffer);
    }
    if (IsBool(v)) return NewString(ValueToBool(v) ? "true" : "false");
    if (IsChar(v)) {
        char text[8];
        EncodeUtf8(GetCharCode(v), text);
        // Chars are shown in quotes: the char A becomes a three-character string.
        std::snprintf(buffer, sizeof buffer, "'%s'", text);
        return NewString(buffer);
    }
    const Cell* c = AsCell(v);
    // Arrays are marked by a bit in the type, so this mask test comes before the switch, which
    // compares whole type values.
    if (c->type & TYPE_ARRAY) {
        std::snprintf(buffer, sizeof buffer, "<array[%d]>", int(c->aux));
        return NewString(buffer);
    }
    switch (c->type) {
        case TYPE_FLOAT:
            FormatNumber(buffer, sizeof buffer, c->payloadA.f);
            return NewString(buffer);
        case TYPE_OBJECT:
            return NewString("<object>");
        case TYPE_BLOCK:
            // Blocks convert to their contents, not to a label like the other object kinds.
            return BlockBytesString(c);
        case TYPE_FUNCTION:
            return NewString("<fn>");
        case TYPE_BUILTIN: {
            const char* name = GetBuiltinName(v);
            return NewString(name ? name : "<builtin>");
        }
        case TYPE_MODULE:
            return NewString("<module>");
        case TYPE_EXCEPTION:
            return NewString("<exception>");
        default:
            std::snprintf(buffer, sizeof buffer, "<unknown type %d>", int(c->type));
            return NewString(buffer);
    }
}

// Nil counts as 0 and strings go through CoerceToInt; any other kind left over, such as an array
// or a function, raises.
Value ConvertToInt(Value v) {
    if (IsIntegral(v) || IsFloat(v)) return MakeInt(ValueToInt(v));
    if (IsNil(v)) return MakeInt(0);
    if (IsString(v)) return MakeInt(CoerceToInt(v));
    RaiseError(ERR_INVALID_ARGUMENTS);
    return VALUE_NONE;
}

Value ConvertToFloat(Value v) {
    // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all exactly.
    if (IsIntegral(v)) return MakeFloat(double(ValueToInt(v)));
    if (IsFloat(v)) return MakeFloat(AsCell(v)->payloadA.f);
    if (IsNil(v)) return MakeFloat(0.0);
    // strtod reads the longest numeric prefix and reports nothing here: "3.5abc" gives 3.5 and
    // "abc" gives 0.0.
    if (IsString(v)) return MakeFloat(std::strtod(StringBytes(AsCell(v)), nullptr));
    RaiseError(ERR_INVALID_ARGUMENTS);
    return VALUE_NONE;
}

// Unlike ConvertToInt, this refuses floats.
Value ConvertToChar(Value v) {
    if (IsIntegral(v)) return MakeChar(uint32_t(ValueToInt(v)));
    if (IsNil(v)) return MakeChar(0);
    if (IsString(v)) {
        const Cell* s = AsCell(v);
        // Takes the first byte, not the first code point, and 0 for an empty string. The uint8_t
        // cast stops bytes from 0x80 up being sign-extended where char is signed: 0xC3 gives 195.
        return MakeChar(StringLength(s) ? uint8_t(StringBytes(s)[0]) : 0);
    }
    RaiseError(ERR_INVALID_ARGUMENTS);
    return VALUE_NONE;
}

// Each cast keeps only the low bits of the integer and reads them as signed or unsigned. 200 gives
// -56 as form 0 but 200 as form 1, and -1 gives 65535 as form 3. Nothing is raised for a number
// out of range.
Value ConvertToWidth(Value v, int form) {
    const int64_t n = CoerceToInt(v);
    switch (form) {
        case 0:
            return MakeInt(int8_t(n));
        case 1:
            return MakeInt(uint8_t(n));
        case 2:
            return MakeInt(int16_t(n));
        case 3:
            return MakeInt(uint16_t(n));
        case 4:
            return MakeInt(int32_t(n));
        default:
            return MakeInt(uint32_t(n));
    }
}

}  // namespace pelkor
