// Written type names: the type-annotation table, the cast table, and parsing
// of type names, array types and unions into TypeMask bits.
#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"
#include "frontend/parser.h"

namespace pelkor {

namespace {

struct NamedMask {
    const char* name;
    int32_t mask;
};

constexpr NamedMask kTypeNames[] = {
    {"any", -1},
    {"unknown", 0},
    {"number", 0xC},
    {"nil", 0x1},
    {"bool", 0x80},
    {"int", 0x8},
    {"i8", 0x8},
    {"i16", 0x8},
    {"i32", 0x8},
    {"i64", 0x8},
    {"u8", 0x8},
    {"u16", 0x8},
    {"u32", 0x8},
    {"u64", 0x8},
    {"float", 0x4},
    {"char", 0x2},
    {"string", 0x10},
    {"array", 0x40},
    {"object", 0x20},
    {"block", 0x100},
    {"fiber", 0x400000},
    {"class", 0x1000000},
    {"instance", 0x2000000},
    {"module", 0x40000},
    {"stream", 0x4000000},
    {"exception", 0x80000},
    {"fn", 0x930000},
    {"ptr", 0x200000},
    {"pointer", 0x200000},
};

constexpr NamedMask kCastNames[] = {
    {"int", 0x8},
    {"i8", 0x8},
    {"i16", 0x8},
    {"i32", 0x8},
    {"i64", 0x8},
    {"u8", 0x8},
    {"u16", 0x8},
    {"u32", 0x8},
    {"u64", 0x8},
    {"float", 0x4},
    {"char", 0x2},
    {"string", 0x10},
    {"bool", 0x80},
    {"array", 0x40},
    {"object", 0x20},
    {"class", 0x1000000},
    {"instance", 0x2000000},
    {"block", 0x100},
    {"stream", 0x4000000},
};

// Any other (class) name is "any" for annotations and "not a cast" for casts.
template <size_t N>
int32_t Lookup(const NamedMask (&table)[N], const char* name, int32_t otherwise) {
    for (const NamedMask& entry : table)
        if (std::strcmp(entry.name, name) == 0) return entry.mask;
    return otherwise;
}

}  // namespace

int32_t TypeMaskFromName(const char* name) {
    if (!name) return 0;
    return Lookup(kTypeNames, name, -1);
}

int32_t CastTypeFromName(const char* name) {
    if (!name) return 0;
    return Lookup(kCastNames, name, 0);
}

int32_t ParseTypeName(Parser* parser, char** classNameOut, int depth) {
    if (!CheckDepth(parser, depth)) return 0;
    if (Check(parser, TOK_LBRACKET)) {
        AdvanceToken(parser);
        int32_t element = ParseTypeName(parser, nullptr, depth + 1);
        ExpectToken(parser, TOK_RBRACKET, "Expected ']' after array element type.");
        // Element bits kept only in the low half: [any] is 0xFFFF, [[int]] is [int].
        return (element | 0x40) & 0xFFFF;
    }
    const char* name;
    bool identifier = Check(parser, TOK_IDENTIFIER);
    if (identifier)
        name = parser->current.text ? parser->current.text : "";
    else if (CheckKeyword(parser, KW_FN))
        name = "fn";
    else if (CheckKeyword(parser, KW_NIL))
        name = "nil";
    else {
        ReportParseError(parser, &parser->current, "Expected type name");
        return 0;
    }
    int32_t mask = TypeMaskFromName(name);
    if (identifier && classNameOut && mask == -1 && std::strcmp(name, "any") != 0) {
        std::free(*classNameOut);
        *classNameOut = DupCString(name);
    }
    AdvanceToken(parser);
    return mask;
}

int32_t ParseTypeUnion(Parser* parser, char** classNameOut, int depth) {
    int32_t mask = ParseTypeName(parser, classNameOut, depth + 1);
    while (Check(parser, TOK_PIPE)) {
        AdvanceToken(parser);
        mask |= ParseTypeName(parser, nullptr, depth + 1);
    }
    return mask;
}

}  // namespace pelkor
