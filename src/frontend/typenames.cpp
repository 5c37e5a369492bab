// Written type names: the one table of names for annotations and casts, and
// parsing of type names, array types and unions into TypeMask bits.
#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"
#include "core/value.h"
#include "frontend/parser.h"

namespace pelkor {

namespace {

// One row per written type name.  castable: the name may also follow "as"
// (a cast); the other names are annotations only.
struct NamedMask {
    const char* name;
    int32_t mask;
    bool castable;
};

constexpr int32_t ANY_MASK = int32_t(TYPE_ANY);

constexpr NamedMask kTypeNames[] = {
    {"any", ANY_MASK, false},
    {"unknown", 0, false},
    {"number", TYPE_NUMBER, false},
    {"nil", TYPE_NIL, false},
    {"bool", TYPE_BOOL, true},
    {"int", TYPE_INT, true},
    {"i8", TYPE_INT, true},
    {"i16", TYPE_INT, true},
    {"i32", TYPE_INT, true},
    {"i64", TYPE_INT, true},
    {"u8", TYPE_INT, true},
    {"u16", TYPE_INT, true},
    {"u32", TYPE_INT, true},
    {"u64", TYPE_INT, true},
    {"float", TYPE_FLOAT, true},
    {"char", TYPE_CHAR, true},
    {"string", TYPE_STRING, true},
    {"array", TYPE_ARRAY, true},
    {"object", TYPE_OBJECT, true},
    {"block", TYPE_BLOCK, true},
    {"fiber", TYPE_FIBER, false},
    {"class", TYPE_CLASS, true},
    {"instance", TYPE_INSTANCE, true},
    {"module", TYPE_MODULE, false},
    {"stream", TYPE_STREAM, true},
    {"exception", TYPE_EXCEPTION, false},
    {"fn", TYPE_CALLABLE, false},
    {"ptr", TYPE_POINTER, false},
    {"pointer", TYPE_POINTER, false},
};

const NamedMask* FindTypeName(const char* name) {
    for (const NamedMask& entry : kTypeNames)
        if (std::strcmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

}  // namespace

// Any other (class) name is "any" for annotations and "not a cast" for casts.
int32_t TypeMaskFromName(const char* name) {
    if (!name) return 0;
    const NamedMask* entry = FindTypeName(name);
    return entry ? entry->mask : ANY_MASK;
}

int32_t CastTypeFromName(const char* name) {
    if (!name) return 0;
    const NamedMask* entry = FindTypeName(name);
    return entry && entry->castable ? entry->mask : 0;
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
