// The Value word and the 32-byte Cell every pointer Value refers to: encoding,
// flag and kind bits, static cells, constructors of the simple kinds, predicates
// and conversions.  Allocation and reference counting live in slab.h; strings,
// arrays, objects, functions and classes have headers of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// One 64-bit word.  Low two bits: 0 pointer to a Cell (0 itself is "no value",
// which is not nil), 1 small int, 2 bool, 3 char.
using Value = uint64_t;

constexpr Value VALUE_NONE = 0;
constexpr uint64_t TAG_MASK = 3;
constexpr uint64_t TAG_PTR = 0;
constexpr uint64_t TAG_INT = 1;
constexpr uint64_t TAG_BOOL = 2;
constexpr uint64_t TAG_CHAR = 3;
constexpr Value VALUE_FALSE = 2;
constexpr Value VALUE_TRUE = 6;

constexpr int64_t SMALL_INT_MIN = -(int64_t(1) << 60);
constexpr int64_t SMALL_INT_MAX = (int64_t(1) << 60) - 1;

// Limits of the value core.
constexpr uint32_t MAX_STRING_SIZE = 0x10000000;
constexpr uint32_t MAX_ITEMS = 10000000;
constexpr int MAX_CLASS_FIELDS = 255;
constexpr int MAX_COMPARE_DEPTH = 1024;
constexpr int MAX_CLONE_DEPTH = 512;
constexpr int MAX_PRINT_DEPTH = 64;
constexpr int MAX_LITERAL_NESTING = 64;
constexpr uint64_t MAX_BLOCK_MEMORY = uint64_t(64) << 30;

// CellFlags.
enum CellFlags : uint32_t {
    CELL_CONST = 0x1,           // read-only: stores raise ConstAssign
    CELL_STATIC = 0x2,          // immortal: never counted, freed or finalised
    CELL_FREE = 0x4,            // on a free list, in the number cache, or finalised
    CELL_LIVE = 0x8,            // handed out
    CELL_QUEUED = 0x10,         // waits in the deferred-free ring, contents kept
    CELL_INLINE = 0x20,         // string bytes (<= 7 and a NUL) live in payloadB
    CELL_FLOAT_ARRAY = 0x40,    // array of raw doubles
    CELL_HASH_STALE = 0x400,    // string hash in payloadA not computed / out of date
    CELL_INT_ARRAY = 0x800,     // array of raw int64
    CELL_RUN = 0x1000,          // slot of a contiguous run (instance fields)
    CELL_STRING_ROOM = 0x2000,  // string: payloadA holds the buffer's size (hash stale)
};

// TypeMask: one bit per kind; the script's Type constants carry the same numbers.
enum TypeBits : uint32_t {
    TYPE_NIL = 0x1,
    TYPE_CHAR = 0x2,
    TYPE_FLOAT = 0x4,
    TYPE_INT = 0x8,
    TYPE_STRING = 0x10,
    TYPE_OBJECT = 0x20,
    TYPE_ARRAY = 0x40,
    TYPE_BOOL = 0x80,
    TYPE_BLOCK = 0x100,
    TYPE_FUNCTION = 0x10000,
    TYPE_BUILTIN = 0x20000,
    TYPE_MODULE = 0x40000,
    TYPE_EXCEPTION = 0x80000,
    TYPE_BOUND_METHOD = 0x100000,
    TYPE_POINTER = 0x200000,
    TYPE_FIBER = 0x400000,
    TYPE_FFI_FUNCTION = 0x800000,
    TYPE_CLASS = 0x1000000,
    TYPE_INSTANCE = 0x2000000,
    TYPE_STREAM = 0x4000000,
    TYPE_UNUSED = 0x8000000,      // written into a finalised cell; "unknown" in analysis
    PARAM_OPTIONAL = 0x10000000,  // optional-parameter bit of parameter masks
    TYPE_NUMBER = 0xC,
    TYPE_NUMERIC = 0x8E,
    TYPE_CALLABLE = 0x930000,
    TYPE_OBJECT_LIKE = 0x3040020,
    TYPE_ANY = 0xFFFFFFFF,
};
using TypeMask = uint32_t;

union Payload {
    int64_t i;
    uint64_t u;
    double f;
    void* p;
    char bytes[8];
};

struct Cell {
    uint32_t flags;    // CellFlags
    int32_t refCount;  // 1 when handed out; never touched for static cells
    uint32_t type;     // exactly one TypeMask bit (arrays: Array | element bit)
    uint32_t aux;      // length or count, by kind
    Payload payloadA;  // first payload word, by kind
    Payload payloadB;  // second payload word, by kind
};

// Generated machine code reads these offsets directly.
static_assert(sizeof(Cell) == 32);
static_assert(offsetof(Cell, flags) == 0);
static_assert(offsetof(Cell, refCount) == 4);
static_assert(offsetof(Cell, type) == 8);
static_assert(offsetof(Cell, aux) == 12);
static_assert(offsetof(Cell, payloadA) == 16);
static_assert(offsetof(Cell, payloadB) == 24);

// The first 8 bytes of a freshly handed-out cell: CELL_LIVE with count 1.
constexpr uint64_t CELL_HEADER_LIVE = 0x100000008ull;

// A BoundMethod's payloadB: both values owned.
struct BoundMethodPair {
    Value receiver;
    Value callable;
};

// Eight u32 words of a builtin member: result mask, six argument masks
// (0xFFFFFFFF any, 0 unchecked) and a flag word read as function flags.
struct BuiltinSignature {
    uint32_t result;
    uint32_t args[6];
    uint32_t flags;
};
// The signature NewBuiltinFunction gives: any result, unchecked arguments, method flag.
extern const BuiltinSignature DefaultBuiltinSignature;

// Static cells (writable data, never counted).
extern Cell StaticNil;
extern Cell StaticEmptyString;

// The tag-to-kind map: tag 1 Int, tag 2 Bool, tag 3 Char (tag 0 is read from the cell).
constexpr uint32_t TAG_KIND[4] = {0, TYPE_INT, TYPE_BOOL, TYPE_CHAR};

// --- tiny accessors; the rest of the system never looks at the bits itself ---
inline bool IsTagged(Value v) { return (v & TAG_MASK) != 0; }
inline bool IsCellValue(Value v) { return v != 0 && (v & TAG_MASK) == 0; }
inline Cell* AsCell(Value v) { return reinterpret_cast<Cell*>(v); }
inline Value FromCell(const Cell* c) { return reinterpret_cast<Value>(c); }
inline uint32_t CellType(Value v) { return AsCell(v)->type; }
inline bool IsSmallInt(Value v) { return (v & TAG_MASK) == TAG_INT; }
inline int64_t SmallIntValue(Value v) { return int64_t(v) >> 2; }
[[gnu::always_inline]] inline bool FitsSmallInt(int64_t n) {
    return ((uint64_t(n) + (uint64_t(1) << 60)) >> 61) == 0;
}
inline Value TagSmallInt(int64_t n) { return (uint64_t(n) << 2) | TAG_INT; }
inline Value NilValue() { return FromCell(&StaticNil); }
inline Value EmptyStringValue() { return FromCell(&StaticEmptyString); }

// Kind of any non-NULL Value as one TypeMask bit (arrays give their full type).
inline uint32_t KindOf(Value v) { return IsTagged(v) ? TAG_KIND[v & TAG_MASK] : AsCell(v)->type; }

inline bool CellIs(Value v, uint32_t t) { return IsCellValue(v) && AsCell(v)->type == t; }
inline bool IsInt(Value v) { return IsSmallInt(v) || CellIs(v, TYPE_INT); }
inline bool IsBool(Value v) { return (v & TAG_MASK) == TAG_BOOL || CellIs(v, TYPE_BOOL); }
inline bool IsChar(Value v) { return (v & TAG_MASK) == TAG_CHAR || CellIs(v, TYPE_CHAR); }
inline bool IsFloat(Value v) { return CellIs(v, TYPE_FLOAT); }
inline bool IsNumber(Value v) {
    return IsSmallInt(v) ||
           (IsCellValue(v) && (AsCell(v)->type == TYPE_INT || AsCell(v)->type == TYPE_FLOAT));
}
inline bool IsNumeric(Value v) {
    if (v == 0) return false;
    if (IsTagged(v)) return true;
    uint32_t t = AsCell(v)->type;
    return t == TYPE_CHAR || t == TYPE_FLOAT || t == TYPE_INT || t == TYPE_BOOL;
}
inline bool IsNil(Value v) { return CellIs(v, TYPE_NIL); }
inline bool IsString(Value v) { return CellIs(v, TYPE_STRING); }
inline bool IsObject(Value v) { return CellIs(v, TYPE_OBJECT); }
inline bool IsArray(Value v) { return IsCellValue(v) && (AsCell(v)->type & TYPE_ARRAY) != 0; }
inline bool IsBlock(Value v) { return CellIs(v, TYPE_BLOCK); }
inline bool IsModule(Value v) { return CellIs(v, TYPE_MODULE); }
inline bool IsException(Value v) { return CellIs(v, TYPE_EXCEPTION); }
inline bool IsPointer(Value v) { return CellIs(v, TYPE_POINTER); }
inline bool IsFiber(Value v) { return CellIs(v, TYPE_FIBER); }
inline bool IsClass(Value v) { return CellIs(v, TYPE_CLASS); }
inline bool IsInstance(Value v) { return CellIs(v, TYPE_INSTANCE); }
inline bool IsFunction(Value v) { return CellIs(v, TYPE_FUNCTION); }
inline bool IsBuiltinFunction(Value v) { return CellIs(v, TYPE_BUILTIN); }
inline bool IsBoundMethod(Value v) { return CellIs(v, TYPE_BOUND_METHOD); }
inline bool IsStream(Value v) { return CellIs(v, TYPE_STREAM); }
[[gnu::always_inline]] inline bool IsCallable(Value v) {
    if (!IsCellValue(v)) return false;
    uint32_t t = AsCell(v)->type;
    return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_BOUND_METHOD ||
           t == TYPE_FFI_FUNCTION;
}
// Exceptions are in and modules out, unlike Type.ObjectLike; never an array.
inline bool IsObjectLike(Value v) {
    if (!IsCellValue(v)) return false;
    uint32_t t = AsCell(v)->type;
    return t == TYPE_OBJECT || t == TYPE_EXCEPTION || t == TYPE_CLASS || t == TYPE_INSTANCE;
}
// The argument must not be NULL.
inline bool IsStaticValue(Value v) { return IsTagged(v) || (AsCell(v)->flags & CELL_STATIC) != 0; }

inline Value MakeBool(int b) { return b ? VALUE_TRUE : VALUE_FALSE; }
inline Value MakeChar(uint32_t cp) { return (uint64_t(cp) << 2) | TAG_CHAR; }
inline Value GetNil() { return NilValue(); }

// Code point of a tagged char or Char cell; 0 for NULL.  Only give it chars.
inline uint32_t GetCharCode(Value v) {
    if (v == 0) return 0;
    if (IsTagged(v)) return uint32_t(v >> 2);
    return uint32_t(int32_t(AsCell(v)->payloadA.i));
}

// Reference counting fast path: only counted cells change.
[[gnu::always_inline]] inline void RetainValue(Value v) {
    if (IsCellValue(v) && !(AsCell(v)->flags & CELL_STATIC)) AsCell(v)->refCount++;
}

// Constructors (results owned).
Value MakeIntSlow(int64_t n);
[[gnu::always_inline]] inline Value MakeInt(int64_t n) {
    return FitsSmallInt(n) ? TagSmallInt(n) : MakeIntSlow(n);
}
Value MakeFloat(double d);
Value BoxNativePointer(void* address);
Value NewModuleValue(void* moduleRecord);
Value NewBuiltinFunction(void* entry, int required, int optional);
Value NewBoundMethod(Value receiver, Value callable);
// The kind of byte channel a Stream cell's descriptor stands for.
enum StreamKind : uint8_t {
    STREAM_FILE = 1,
    STREAM_SOCKET = 2,
    STREAM_SERIAL = 3,
    STREAM_PIPE = 4,
    STREAM_STD = 5,
    STREAM_TLS = 6,  // the descriptor is a TLS handle, closed through the TLS layer
};
Value NewStream(int32_t descriptor, uint8_t streamKind);

struct Fiber;
Fiber* GetFiberRecord(Value v);

// Conversions (never raise).
int64_t ValueToInt(Value v);
double ValueToFloat(Value v);
int ValueToBool(Value v);
int64_t CoerceToInt(Value v);
bool IsTruthy(Value v);

// Copy-before-store: replaces the caller's reference to a shared, const or static
// numeric cell by a private copy; everything else is returned unchanged.
Value UnshareScalar(Value v);

// Smaller of the true nesting depth and the limit.
int MeasureNestingDepth(Value v, int limit);

}  // namespace pelkor
