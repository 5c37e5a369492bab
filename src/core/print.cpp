// Type names, text forms, number formatting, the display form of every kind on
// standard output, the debug dump and the text of a TypeMask.
#include "core/print.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/class.h"
#include "core/exception.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "core/utf8.h"

namespace pelkor {

// Turns values into text along two routes: the Print functions write to stdout and recurse through
// containers, while ValueToText and the Format functions fill a caller's buffer or hand back fixed
// text. PrintValue is the hub of the first route: it writes tagged words itself and passes cells
// to PrintCell, and the printers for arrays, objects, classes and instances call PrintValue again
// for their members. Those nested calls share g_printDepth and g_printPath, which limit nesting
// and cut cycles. The hooks supply module names and fiber ids; while one is unset, a placeholder
// is printed.
PrintHooks g_printHooks = {};

namespace {

// Adds reference counts in PrintArray, for the array and its elements; the next bit adds them in
// PrintValue, for every value printed.
constexpr uint32_t OPT_VERBOSE = 0x800;
constexpr uint32_t OPT_VERBOSE2 = 0x1000;

// Written only through ValueToCString. An int needs at most 21 bytes with its NUL, so it is never
// cut here.
char g_valueTextScratch[64];
// Counts the PrintValue calls under way and is also the next free index in g_printPath; entries at
// or above it are stale and not read.
int g_printDepth = 0;
// The cell printed at each level of the current path: a container met again
// on its own path is cut, so a value holding itself prints in bounded time
// even when it holds itself more than once per level.
const Cell* g_printPath[MAX_PRINT_DEPTH];

// Only these kinds are looked up on the path. A kind whose printer starts calling PrintValue
// belongs here too: otherwise a value holding itself twice would double its output at each level
// down to MAX_PRINT_DEPTH.
constexpr uint32_t KINDS_WITH_CHILDREN =
    TYPE_ARRAY | TYPE_OBJECT | TYPE_EXCEPTION | TYPE_CLASS | TYPE_INSTANCE;

// Looks only at levels still being printed, so a container shared by two siblings prints in full
// both times; only one nested inside itself is cut.
bool OnPrintPath(const Cell* c) {
    for (int i = 0; i < g_printDepth; i++) {
        if (g_printPath[i] == c) return true;
    }
    return false;
}

inline void Put(const char* text) { std::fputs(text, stdout); }

// Text of a code point, or "?" when it cannot be encoded.
int CharText(uint32_t codePoint, char* out) {
    // The byte count is returned because callers write with fwrite rather than relying on the NUL.
    int n = EncodeUtf8(codePoint, out);
    if (n == 0) {
        out[0] = '?';
        out[1] = '\0';
        n = 1;
    }
    return n;
}

// aux counts elements, not bytes. Each is zero-padded to its width, so 10 prints as 0x0A in a
// one-byte block and 0x000A in a two-byte one.
void PrintBlock(const Cell* c) {
    Put("[");
    uint32_t width = BlockWidth(c);
    const auto* data = static_cast<const uint8_t*>(c->payloadA.p);
    for (uint32_t i = 0; data && i < c->aux; i++) {
        if (i > 0) Put(", ");
        // The offset is computed in 64 bits: element 0x20000000 of width 8 would wrap to offset 0
        // in 32 bits.
        const uint8_t* at = data + uint64_t(i) * width;
        switch (width) {
            case 1:
                std::printf("0x%02X", unsigned(*at));
                break;
            case 2: {
                uint16_t x;
                // Copying out the bytes avoids any demand on the alignment of the data, here and
                // in the wider cases.
                std::memcpy(&x, at, 2);
                std::printf("0x%04X", unsigned(x));
                break;
            }
            case 4: {
                uint32_t x;
                std::memcpy(&x, at, 4);
                std::printf("0x%08X", unsigned(x));
                break;
            }
            case 8: {
                uint64_t x;
                std::memcpy(&x, at, 8);
                std::printf("0x%016llX", static_cast<unsigned long long>(x));
                break;
            }
            default:
                break;
        }
    }
    Put("]");
}

void PrintClass(Value v) {
    ClassRecord* r = GetClassRecord(v);
    if (!r) {
        Put("{}");
        return;
    }
    if (IsString(r->name)) {
        Put("Class: ");
        // Written by length, so a NUL byte inside the name does not end it early.
        std::fwrite(StringBytes(AsCell(r->name)), 1, AsCell(r->name)->aux, stdout);
        Put(", ");
    }
    Put("{");
    for (uint32_t i = 0; i < r->declaredCount; i++) {
        if (i > 0) Put(", ");
        PrintValue(r->declared[i].value);
    }
    Put("}");
    // The parent goes through PrintValue, so a chain of classes uses up print depth and a loop in
    // it is cut like any other cycle.
    if (r->parent) {
        std::printf(". Proto (%llX)=", static_cast<unsigned long long>(r->parentHash));
        PrintValue(r->parent);
    }
}

void PrintInstance(Value v) {
    const Cell* c = AsCell(v);
    Cell* cls = ClassById(InstanceClassId(c));
    // The id may give no cell or one that is not a class; the fields are then printed without the
    // name.
    ClassRecord* r = cls && cls->type == TYPE_CLASS ? GetClassRecord(FromCell(cls)) : nullptr;
    if (r && IsString(r->name)) {
        Put("Instance: ");
        std::fwrite(StringBytes(AsCell(r->name)), 1, AsCell(r->name)->aux, stdout);
        Put(", ");
    }
    Put("{");
    // Fields are stored as whole cells with the value word in payloadA, unlike array elements,
    // which are bare words.
    const auto* slots = static_cast<const Cell*>(c->payloadB.p);
    uint32_t n = InstanceFieldCount(c);
    for (uint32_t i = 0; slots && i < n; i++) {
        if (i > 0) Put(", ");
        PrintValue(slots[i].payloadA.u);
    }
    Put("}");
}

void PrintCell(Value v) {
    const Cell* c = AsCell(v);
    // Arrays are tested by bit before the switch, because the cases match the whole type word and
    // an array type carrying further bits would miss them.
    if (c->type & TYPE_ARRAY) {
        PrintArray(v);
        return;
    }
    char text[8];
    switch (c->type) {
        case TYPE_INT:
            std::printf("%lld", static_cast<long long>(c->payloadA.i));
            break;
        case TYPE_BOOL:
            Put(c->payloadA.u ? "true" : "false");
            break;
        case TYPE_CHAR: {
            int n = CharText(GetCharCode(v), text);
            std::fwrite(text, 1, size_t(n), stdout);
            break;
        }
        case TYPE_NIL:
            Put("nil");
            break;
        case TYPE_FLOAT:
            std::printf("%.15g", c->payloadA.f);
            break;
        case TYPE_STRING:
            std::fwrite(StringBytes(c), 1, c->aux, stdout);
            break;
        case TYPE_OBJECT:
            PrintObjectEntries(static_cast<const HashMap*>(c->payloadB.p));
            break;
        case TYPE_BLOCK:
            PrintBlock(c);
            break;
        case TYPE_FUNCTION: {
            const FunctionRecord* f = GetFunctionRecord(v);
            // Without a record, arity and flags print as 0; the hash is taken from the value
            // itself.
            std::printf("<fn(%d) Flags:%X Hash:%llX>", f ? int(f->arity) : 0, f ? f->flags : 0u,
                        static_cast<unsigned long long>(FunctionKeyHash(v)));
            break;
        }
        case TYPE_BUILTIN:
            Put(GetBuiltinName(v));
            break;
        case TYPE_MODULE:
            std::printf("<module %s> ", g_printHooks.moduleName ? g_printHooks.moduleName(v) : "?");
            break;
        case TYPE_EXCEPTION:
            PrintException(v);
            break;
        case TYPE_BOUND_METHOD:
            Put("<bound method>");
            break;
        case TYPE_POINTER:
            std::printf("%p", c->payloadA.p);
            break;
        case TYPE_FIBER:
            std::printf("fiber [%d]", g_printHooks.fiberId ? g_printHooks.fiberId(v) : -1);
            break;
        case TYPE_FFI_FUNCTION:
            Put("<ffi-fn>");
            break;
        case TYPE_CLASS:
            PrintClass(v);
            break;
        case TYPE_INSTANCE:
            PrintInstance(v);
            break;
        case TYPE_STREAM:
            // The low 32 bits are read as signed, so 0xFFFFFFFF prints as -1.
            std::printf("<stream FD: %d>", int32_t(uint32_t(c->payloadA.u)));
            break;
        case TYPE_UNUSED:
            Put("<unknown/unused>");
            break;
        default:
            std::printf("[Unknown %d]", int(c->type));
            break;
    }
}

// Bounded appends for FormatTypeMask.
struct MaskText {
    char* buffer;
    size_t size;
    // Excludes the NUL and stays at or below size - 1.
    size_t length;
    void Append(const char* text) {
        size_t n = std::strlen(text);
        // Unsigned arithmetic that needs size to be at least 1, which FormatTypeMask checks first.
        // With size 8 and length 5 there is room for 2 more characters, and the rest of the text
        // is dropped.
        size_t room = size - 1 - length;
        if (n > room) n = room;
        std::memcpy(buffer + length, text, n);
        length += n;
        buffer[length] = '\0';
    }
    void Part(const char* text) {
        if (length > 0) Append("|");
        Append(text);
    }
};

struct MaskName {
    uint32_t bit;
    const char* name;
};
// Table order is output order. Names here are separate from GetTypeName's: a builtin is
// "builtin_function" here and "builtin" there.
constexpr MaskName kKindNames[] = {
    {TYPE_NIL, "nil"},
    {TYPE_INT, "int"},
    {TYPE_FLOAT, "float"},
    {TYPE_STRING, "string"},
    {TYPE_CHAR, "char"},
    {TYPE_BOOL, "bool"},
    {TYPE_FUNCTION, "function"},
    {TYPE_BUILTIN, "builtin_function"},
    {TYPE_FFI_FUNCTION, "ffi_function"},
    {TYPE_OBJECT, "object"},
    {TYPE_INSTANCE, "instance"},
    {TYPE_CLASS, "class"},
    {TYPE_MODULE, "module"},
    {TYPE_BLOCK, "block"},
};
// Kept apart because these names follow the array part in the output.
constexpr MaskName kLateNames[] = {
    {TYPE_FIBER, "fiber"},
    {TYPE_POINTER, "pointer"},
    {TYPE_EXCEPTION, "exception"},
    {TYPE_STREAM, "stream"},
};

// text[0..n) into buffer, cut to fit with its NUL, as "%s" would write it:
// ints in strings are made often, and snprintf costs more than the digits.
const char* CopyCut(char* buffer, size_t size, const char* text, int n) {
    // Needs size of at least 1. When n equals size the last character gives way to the NUL:
    // "12345" in 4 bytes becomes "123".
    const size_t kept = size_t(n) < size ? size_t(n) : size - 1;
    std::memcpy(buffer, text, kept);
    buffer[kept] = '\0';
    return buffer;
}

}  // namespace

const char* GetTypeName(Value v) {
    if (v == 0) return "<unknown>";
    // Tagged words are not pointers, so the tag must be settled before AsCell is read. Int, bool
    // and char exist in both forms and get the same name either way.
    switch (v & TAG_MASK) {
        case TAG_INT:
            return "int";
        case TAG_BOOL:
            return "bool";
        case TAG_CHAR:
            return "char";
        default:
            break;
    }
    uint32_t type = AsCell(v)->type;
    if (type & TYPE_ARRAY) return "array";
    switch (type) {
        case TYPE_INT:
            return "int";
        case TYPE_BOOL:
            return "bool";
        case TYPE_CHAR:
            return "char";
        case TYPE_NIL:
            return "nil";
        case TYPE_FLOAT:
            return "float";
        case TYPE_STRING:
            return "string";
        case TYPE_OBJECT:
            return "object";
        case TYPE_BLOCK:
            return "block";
        case TYPE_FUNCTION:
            return "function";
        case TYPE_BUILTIN:
            return "builtin";
        case TYPE_MODULE:
            return "module";
        case TYPE_EXCEPTION:
            return "exception";
        case TYPE_BOUND_METHOD:
            return "bound-method";
        case TYPE_POINTER:
            return "pointer";
        case TYPE_FIBER:
            return "fiber";
        case TYPE_FFI_FUNCTION:
            return "FFI-function";
        case TYPE_CLASS:
            return "class";
        case TYPE_INSTANCE:
            return "instance";
        default:
            return "<unknown>";
    }
}

// The buffer must hold 21 bytes: a sign, 19 digits and the NUL.
int FormatInt(int64_t n, char* buffer) {
    // Digits from the end of a scratch buffer; as "%lld" writes them, NUL included.
    char digits[20];
    int count = 0;
    // Negating in unsigned arithmetic keeps the smallest int64 defined: it yields
    // 9223372036854775808, which has no signed counterpart.
    uint64_t u = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    // The test comes last so that 0 still produces one digit.
    do {
        digits[count++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    int length = 0;
    if (n < 0) buffer[length++] = '-';
    while (count > 0) buffer[length++] = digits[--count];
    buffer[length] = '\0';
    return length;
}

int FormatNumber(char* buffer, size_t size, double d) {
    if (!buffer || size == 0) return 0;
    int n;
    // The range check precedes the cast, since converting a double outside int64 is undefined.
    // Whole numbers take this branch to avoid exponents: 1000000 stays "1000000", where %g would
    // give "1e+06".
    if (std::isfinite(d) && d >= -9e18 && d <= 9e18 && d == std::trunc(d)) {
        n = std::snprintf(buffer, size, "%lld", static_cast<long long>(d));  // -0.0 gives 0
    } else {
        // %g keeps six significant digits, so 0.1234567 becomes "0.123457"; PrintCell prints
        // floats with fifteen.
        n = std::snprintf(buffer, size, "%g", d);
    }
    if (n < 0) return 0;
    // snprintf reports the length it wanted, not what it wrote. For 12345 in 4 bytes it returns 5,
    // and the true length 3 is given back.
    return size_t(n) < size ? n : int(size - 1);
}

// The result may be a literal, the string's own bytes or the buffer, so callers must use the
// returned pointer and not assume the buffer was filled. A string's text is valid only as long as
// the string's storage.
const char* ValueToText(Value v, char* buffer, size_t size) {
    if (v == 0 || IsNil(v)) return "null";
    if (IsString(v)) return StringBytes(AsCell(v));
    if (IsBool(v)) return ValueToBool(v) ? "true" : "false";
    if (IsArray(v)) return "[array]";
    if (IsObject(v)) return "[object]";
    if (IsException(v)) return "[exception]";
    if (IsFunction(v)) {
        const FunctionRecord* f = GetFunctionRecord(v);
        return f && f->name ? ValueToText(f->name, buffer, size) : "null";
    }
    // Checked only now because the kinds above need no buffer; CopyCut and FormatNumber below do.
    if (!buffer || size == 0) return "";
    if (IsInt(v)) {
        char digits[24];
        return CopyCut(buffer, size, digits, FormatInt(ValueToInt(v), digits));
    }
    if (IsChar(v)) {
        char text[8];
        const int n = EncodeUtf8(GetCharCode(v), text);
        if (n == 0) return "?";
        return CopyCut(buffer, size, text, n);
    }
    if (IsFloat(v)) {
        FormatNumber(buffer, size, AsCell(v)->payloadA.f);
        return buffer;
    }
    return "[unknown]";
}

// Results for numbers and chars share one scratch buffer, so use or copy each before the next
// call: two int results passed to the same printf would show the same text.
const char* ValueToCString(Value v) {
    return ValueToText(v, g_valueTextScratch, sizeof g_valueTextScratch);
}

void PrintValue(Value v) {
    // Must come before the push below, which would otherwise write past the end of g_printPath.
    if (g_printDepth >= MAX_PRINT_DEPTH) {
        Put("...");
        return;
    }
    // An empty slot prints nothing, so inside a container only its separators show.
    if (v == 0) return;
    const Cell* c = IsTagged(v) ? nullptr : AsCell(v);
    if (c && (c->type & KINDS_WITH_CHILDREN) && OnPrintPath(c)) {
        Put("...");
        return;
    }
    // Tagged values push a null entry to keep depth and path in step. Any return added after this
    // point must also undo the increment, or later prints would start too deep.
    g_printPath[g_printDepth++] = c;
    if (GetLogOptionBits() & OPT_VERBOSE2)
        std::printf("R:%d ", IsTagged(v) ? 1 : AsCell(v)->refCount);
    char text[8];
    switch (v & TAG_MASK) {
        case TAG_INT:
            std::printf("%lld", static_cast<long long>(SmallIntValue(v)));
            break;
        case TAG_BOOL:
            Put(ValueToBool(v) ? "true" : "false");
            break;
        case TAG_CHAR: {
            int n = CharText(GetCharCode(v), text);
            std::fwrite(text, 1, size_t(n), stdout);
            break;
        }
        default:
            PrintCell(v);
            break;
    }
    g_printDepth--;
}

// Called directly, the array is not yet on the path, so one holding only itself prints as
// "[[...]]"; through PrintValue it prints as "[...]".
void PrintArray(Value v) {
    if (!IsArray(v)) {
        Put("<not-an-array>");
        return;
    }
    const Cell* c = AsCell(v);
    bool verbose = (GetLogOptionBits() & OPT_VERBOSE) != 0;
    if (verbose) std::printf(" R:%d ", c->refCount);
    Put("[");
    if (!c->payloadB.p) {
        Put("]");
        return;
    }
    for (uint32_t i = 0; i < c->aux; i++) {
        if (i > 0) Put(", ");
        // The flags tell how payloadB is laid out: raw int64, raw double or value words. They must
        // be tested first, as a raw number read as a value could be followed as a pointer.
        if (c->flags & CELL_INT_ARRAY) {
            std::printf("%lld",
                        static_cast<long long>(static_cast<const int64_t*>(c->payloadB.p)[i]));
        } else if (c->flags & CELL_FLOAT_ARRAY) {
            std::printf("%.15g", static_cast<const double*>(c->payloadB.p)[i]);
        } else {
            Value e = static_cast<const Value*>(c->payloadB.p)[i];
            // Only cells have a count to read; an empty element shows 0 and a tagged one -12.
            if (verbose)
                std::printf(" R:%d ", e == 0 ? 0 : (IsTagged(e) ? -12 : AsCell(e)->refCount));
            PrintValue(e);
        }
    }
    Put("]");
}

void PrintObjectEntries(const HashMap* map) {
    // A map without a table prints nothing at all, whereas a table with no usable entries prints
    // "{}".
    if (!map || !map->entries) return;
    Put("{");
    // Entries may be skipped, so the comma depends on what has been printed and not on position.
    bool first = true;
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(const_cast<HashMap*>(map), &cursor)) {
        if (!e->key || !e->value) continue;
        if (!first) Put(", ");
        first = false;
        PrintValue(e->key);
        Put(": ");
        PrintValue(e->value);
    }
    Put("}");
}

void DebugDumpValue(Value v) {
    if (v == 0) {
        Put("Value is NULL\n");
        return;
    }
    void* word = reinterpret_cast<void*>(v);
    // Chars and bools print a complete line and return; ints and cells only print a prefix here
    // and share the PrintValue call below.
    switch (v & TAG_MASK) {
        case TAG_CHAR:
            std::printf("DBG-VAL: [%p] type char. Value: %d\n", word, int(GetCharCode(v)));
            return;
        case TAG_BOOL:
            std::printf("DBG-VAL: [%p] type bool. Value: %s\n", word,
                        ValueToBool(v) ? "true" : "false");
            return;
        case TAG_INT:
            std::printf("DBG-VAL: [%p] type int <boxed>. Value:", word);
            break;
        default: {
            const Cell* c = AsCell(v);
            // Static shows the masked flag bit itself, while Alloc is reduced to 0 or 1.
            std::printf("DBG-VAL: [%p] type %s. Refs %d Static %d. Alloc: %d Value:", word,
                        GetTypeName(v), c->refCount, int(c->flags & CELL_STATIC),
                        (c->flags & CELL_LIVE) ? 1 : 0);
            break;
        }
    }
    PrintValue(v);
    Put("\n");
}

void FormatTypeMask(uint32_t mask, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = '\0';
    MaskText out{buffer, size, 0};
    // These two names stand for exact masks, so they are tested by equality before the mask is
    // split into parts.
    if (mask == TYPE_CALLABLE) {
        out.Append("fn");
        return;
    }
    if (mask == TYPE_ANY) {
        out.Append("any");
        return;
    }
    // With the array bit set, the kinds kept by this constant describe the elements. The loop
    // below leaves them out, so they appear only inside the brackets.
    uint32_t elements = (mask & TYPE_ARRAY) ? (mask & 0xFFBF) : 0;
    for (const MaskName& k : kKindNames) {
        if ((mask & k.bit) && !(elements & k.bit)) out.Part(k.name);
    }
    if (mask & TYPE_ARRAY) {
        if (elements) {
            char inner[64];
            // The recursion gives elements the same treatment, so an array of callables reads
            // "[fn]". The inner text is at most 63 characters; with brackets and NUL that makes
            // 66, which fits in part.
            FormatTypeMask(elements, inner, sizeof inner);
            char part[70];
            std::snprintf(part, sizeof part, "[%s]", inner);
            out.Part(part);
        } else {
            out.Part("array");
        }
    }
    for (const MaskName& k : kLateNames) {
        if (mask & k.bit) out.Part(k.name);
    }
    // Reached with nothing written when the mask is 0 or has only bits that neither table names.
    if (out.length == 0) out.Append("none");
}

}  // namespace pelkor
