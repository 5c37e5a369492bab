// The Type module: the TypeMask bits as named constants, the kind of a value,
// type names, mask tests and assertions, and one predicate per kind.
#include <cstdint>

#include "core/error.h"
#include "core/modules.h"
#include "core/print.h"
#include "core/string.h"

namespace pelkor {

namespace {

// The kind of a value: every array counts as Array alone.
uint32_t KindOfValue(Value v) {
    // A missing value is answered before KindOf is called and counts as nil, so Of, Is and Assert
    // treat it like an explicit nil.
    if (v == VALUE_NONE) return TYPE_NIL;
    const uint32_t kind = KindOf(v);
    // Any overlap with TYPE_ARRAY gives back the whole TYPE_ARRAY constant, so the result equals
    // the module's Array constant whatever other bits the kind carries.
    return (kind & TYPE_ARRAY) ? uint32_t(TYPE_ARRAY) : kind;
}

// A cell's mask when it is not an array; 0 for arrays, tagged values and NULL.
uint32_t NonArrayCellMask(Value v) {
    // The test must come before AsCell, because a tagged value holds its data in the word itself
    // and has no cell whose type could be read.
    if (!IsCellValue(v)) return 0;
    const uint32_t t = AsCell(v)->type;
    return (t & TYPE_ARRAY) ? 0 : t;
}

// Tests a kind that can appear in two forms: as a tagged word whose tag bits equal Tag, or as a
// non-array cell whose type has Bit. IsInt, IsBool and IsChar are made from it.
template <uint64_t Tag, uint32_t Bit>
Value TaggedOrCell(Value* args, int count) {
    const Value v = args[0];
    // VALUE_NONE is excluded before the tag comparison, so its bit pattern cannot pass for a tag.
    if (v != VALUE_NONE && IsTagged(v) && (v & TAG_MASK) == Tag) return VALUE_TRUE;
    return MakeBool((NonArrayCellMask(v) & Bit) != 0);
}

// One common bit is enough: IsFunction passes three function bits and accepts a cell with any of
// them. Tagged values and arrays have mask 0 and give false.
template <uint32_t Bits>
Value CellHas(Value* args, int count) {
    return MakeBool((NonArrayCellMask(args[0]) & Bits) != 0);
}

Value TypeOf(Value* args, int count) { return MakeInt(KindOfValue(args[0])); }

// The second argument is a mask, so several kinds can be asked for at once: the bits of Int and
// String together accept either one. Only its low 32 bits count, and a mask of 0 accepts nothing.
Value TypeIs(Value* args, int count) {
    return MakeBool((KindOfValue(args[0]) & uint32_t(ValueToInt(args[1]))) != 0);
}

// Makes the same mask test as TypeIs, but a mismatch raises ERR_INVALID_ARGUMENTS instead of
// returning false.
Value TypeAssert(Value* args, int count) {
    if (KindOfValue(args[0]) & uint32_t(ValueToInt(args[1]))) return VALUE_TRUE;
    // The count is tested first because args[2] may be read only when the optional message was
    // passed.
    const bool given = count > 2 && IsString(args[2]);
    ThrowError(ERR_INVALID_ARGUMENTS,
               given ? StringBytes(AsCell(args[2])) : "type assertion failed");
    return NilValue();
}

Value TypeName(Value* args, int count) {
    const char* name = args[0] == VALUE_NONE ? "nil" : GetTypeName(args[0]);
    return NewString(name);
}

// Takes a mask, not a value, so it can name the result of Of or a combination of constants. The
// text is built in a local buffer whose size is handed over as the limit.
Value TypeNameOf(Value* args, int count) {
    char text[128];
    FormatTypeMask(uint32_t(ValueToInt(args[0])), text, sizeof text);
    return NewString(text);
}

Value TypeIsNil(Value* args, int count) {
    return MakeBool(args[0] == VALUE_NONE || IsNil(args[0]));
}

Value TypeIsArray(Value* args, int count) { return MakeBool(IsArray(args[0])); }

// A small integer is a tagged word without a cell type and needs its own test; numbers held in
// cells are found through TYPE_NUMBER.
Value TypeIsNumber(Value* args, int count) {
    return MakeBool(IsSmallInt(args[0]) || (NonArrayCellMask(args[0]) & TYPE_NUMBER) != 0);
}

constexpr uint32_t ANY = TYPE_ANY;
// In each signature the result mask comes first, then six argument slots, where 0 fills the unused
// ones.
constexpr BuiltinSignature SigOf = {TYPE_INT, {ANY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigIs = {TYPE_BOOL, {ANY, TYPE_INT, 0, 0, 0, 0}, 0};
// The message is unchecked: a non-string message falls back to the default text.
constexpr BuiltinSignature SigAssert = {TYPE_BOOL, {ANY, TYPE_INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigName = {TYPE_STRING, {ANY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigNameOf = {TYPE_STRING, {TYPE_INT, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigPredicate = {TYPE_BOOL, {ANY, 0, 0, 0, 0, 0}, 0};

// Every predicate shares this shape: one required argument, none optional, a bool result and the
// pure flag.
constexpr BuiltinMember Pred(BuiltinHandler h) {
    return BuiltinFn(h, 1, 0, SigPredicate, MEMBER_PURE);
}
constexpr BuiltinMember K(int64_t n) { return BuiltinIntConstant(n); }

// The first rows publish mask bits for use with Is, Assert and NameOf. Name and NameOf also carry
// MEMBER_OBJECT_RESULT, as both return a new string.
constexpr BuiltinMemberRow kTypeRows[] = {
    {"Nil", K(TYPE_NIL)},
    {"Bool", K(TYPE_BOOL)},
    {"Char", K(TYPE_CHAR)},
    {"Int", K(TYPE_INT)},
    {"Float", K(TYPE_FLOAT)},
    {"String", K(TYPE_STRING)},
    {"Array", K(TYPE_ARRAY)},
    {"Object", K(TYPE_OBJECT)},
    {"Function", K(TYPE_FUNCTION)},
    {"BuiltinFunction", K(TYPE_BUILTIN)},
    {"FFIFunction", K(TYPE_FFI_FUNCTION)},
    {"BoundMethod", K(TYPE_BOUND_METHOD)},
    {"Class", K(TYPE_CLASS)},
    {"Instance", K(TYPE_INSTANCE)},
    {"Module", K(TYPE_MODULE)},
    {"Fiber", K(TYPE_FIBER)},
    {"Exception", K(TYPE_EXCEPTION)},
    {"Stream", K(TYPE_STREAM)},
    {"Block", K(TYPE_BLOCK)},
    {"Pointer", K(TYPE_POINTER)},
    {"Number", K(TYPE_NUMBER)},
    {"Numeric", K(TYPE_NUMERIC)},
    {"Callable", K(TYPE_CALLABLE)},
    {"ObjectLike", K(TYPE_OBJECT_LIKE)},
    {"Is", BuiltinFn(TypeIs, 2, 0, SigIs, MEMBER_PURE)},
    {"Name", BuiltinFn(TypeName, 1, 0, SigName, MEMBER_PURE | MEMBER_OBJECT_RESULT)},
    {"Assert", BuiltinFn(TypeAssert, 2, 1, SigAssert, MEMBER_PURE)},
    {"Of", BuiltinFn(TypeOf, 1, 0, SigOf, MEMBER_PURE)},
    {"NameOf", BuiltinFn(TypeNameOf, 1, 0, SigNameOf, MEMBER_PURE | MEMBER_OBJECT_RESULT)},
    {"IsInt", Pred(TaggedOrCell<TAG_INT, TYPE_INT>)},
    {"IsFloat", Pred(CellHas<TYPE_FLOAT>)},
    {"IsNumber", Pred(TypeIsNumber)},
    {"IsString", Pred(CellHas<TYPE_STRING>)},
    {"IsBool", Pred(TaggedOrCell<TAG_BOOL, TYPE_BOOL>)},
    {"IsChar", Pred(TaggedOrCell<TAG_CHAR, TYPE_CHAR>)},
    {"IsNil", Pred(TypeIsNil)},
    {"IsArray", Pred(TypeIsArray)},
    {"IsObject", Pred(CellHas<TYPE_OBJECT>)},
    {"IsFunction", Pred(CellHas<TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION>)},
    {"IsCallable", Pred(CellHas<TYPE_CALLABLE>)},
    {"IsInstance", Pred(CellHas<TYPE_INSTANCE>)},
    {"IsClass", Pred(CellHas<TYPE_CLASS>)},
    {"IsFiber", Pred(CellHas<TYPE_FIBER>)},
    {"IsStream", Pred(CellHas<TYPE_STREAM>)},
    {"IsBlock", Pred(CellHas<TYPE_BLOCK>)},
    {"IsException", Pred(CellHas<TYPE_EXCEPTION>)},
    {"IsModule", Pred(CellHas<TYPE_MODULE>)},
};
// Stops the build when a row is added or lost without changing the number: 24 constants, 5 general
// functions and 18 predicates make 47.
static_assert(sizeof kTypeRows / sizeof kTypeRows[0] == 47);

constexpr auto kTypeTable = MakeBuiltinMemberTable(kTypeRows);

}  // namespace

// A namespace-level const has internal linkage by default; extern makes the module visible to
// other source files.
extern const BuiltinModule kTypeModule = MakeBuiltinModule(MOD_TYPE, kTypeTable);

}  // namespace pelkor
