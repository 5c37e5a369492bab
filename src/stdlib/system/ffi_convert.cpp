// Conversions between script Values and the plug-in interface's records.
#include "stdlib/system/ffi_convert.h"

#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "vm/ffi_call.h"

namespace pelkor {

namespace {

// Translates between script Values and the tagged FfiValue records that plug-ins read and write.
// Outbound, ConvertInto chooses a branch by type and recurses through ObjectToFfi and ArrayToFfi;
// FreeFfiValue releases the arrays and copies they allocate. Inbound, ConvertFfiToValue turns away
// unsound records, then passes containers to helpers that call it again for their members and free
// or adopt the record's owned memory as they go. Each direction counts its nesting in a global,
// and the inbound one shares a key cache that lasts for one outermost conversion. Block arguments
// must be pinned before a borrowed result is converted if the same Block is to come back.
int g_toFfiDepth = 0;
int g_fromFfiDepth = 0;

// One slot of the table StringOfKey uses to reuse key Strings. The slot holds its own reference,
// so an entry stays valid even when the objects using the key are gone.
struct CachedKey {
    uint64_t hash;
    Value key;  // String, owned; 0 when empty
};
CachedKey g_keyCache[64];

// Ties a block's memory address to the Value that owns it, so that BlockFromFfi can recognise an
// argument a plug-in hands straight back.
struct Pin {
    const void* data;
    Value block;  // borrowed: the argument outlives the conversion
};
Pin g_pins[FFI_MAX_PINS];
int g_pinCount = 0;

// Drops the cache's references. ConvertFfiToValue calls this when its depth returns to zero, so no
// key String is kept alive between conversions.
void EmptyKeyCache() {
    for (CachedKey& k : g_keyCache) {
        if (k.key) ReleaseValue(k.key);
        k = {0, 0};
    }
}

void Zero(FfiValue* v) { std::memset(v, 0, sizeof *v); }

bool Borrowed(const FfiValue* v) { return (v->flags & FFI_BORROWED) != 0; }

// The copy comes from malloc because FreeFfiValue and the inbound helpers release it with free.
// The extra byte holds a terminator, so n may be 0 and still give a valid empty string; null means
// the allocation failed.
char* CopyBytes(const char* bytes, size_t n) {
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return nullptr;
    if (n) std::memcpy(copy, bytes, n);
    copy[n] = '\0';
    return copy;
}

// The bytes of a String key, borrowed or copied.
const char* KeyText(Value key, int borrow) {
    // A key that is not a String becomes the empty text. A borrowed result points into the
    // String's own bytes, so it must not be freed and lasts only as long as the key does.
    const char* text = IsString(key) ? StringBytes(AsCell(key)) : "";
    if (borrow) return text;
    return CopyBytes(text, std::strlen(text));
}

// The element tag shared by every element of a generic array, or FFI_NIL.
uint32_t UniformScalarTag(const Value* items, uint32_t count) {
    uint32_t tag = FFI_NIL;
    for (uint32_t i = 0; i < count; i++) {
        Value v = items[i];
        if (!v) break;
        uint32_t t = IsChar(v)    ? FFI_CHAR
                     : IsFloat(v) ? FFI_FLOAT
                     : IsInt(v)   ? FFI_INT
                     : IsBool(v)  ? FFI_BOOL
                                  : FFI_NIL;
        // An Int followed by a Float gives FFI_NIL, as does a String in first place; ArrayToFfi
        // then converts item by item through ConvertInto.
        if (t == FFI_NIL || (tag != FFI_NIL && t != tag)) return FFI_NIL;
        tag = t;
    }
    return tag;
}

void ScalarToFfi(Value v, uint32_t tag, FfiValue* out) {
    out->tag = tag;
    switch (tag) {
        case FFI_CHAR:
            // Payload is a union, so the wide member is cleared first and any bytes that codePoint
            // does not cover read as zero.
            out->payload.i = 0;
            out->payload.codePoint = GetCharCode(v);
            break;
        case FFI_FLOAT:
            out->payload.f = ValueToFloat(v);
            break;
        case FFI_INT:
            out->payload.i = ValueToInt(v);
            break;
        case FFI_BOOL:
            out->payload.i = ValueToInt(v) ? 1 : 0;
            break;
        default:
            break;
    }
}

void ConvertInto(Value value, FfiValue* out, int borrow);

void ObjectToFfi(Value value, FfiValue* out, int borrow) {
    HashMap* map = GetObjectMap(value);
    out->tag = FFI_OBJECT;
    // An empty object keeps its tag with a null payload and length 0, which Refused accepts on the
    // way back.
    if (!map || map->liveCount == 0) return;
    auto* entries =
        static_cast<FfiObjectEntry*>(std::calloc(map->liveCount, sizeof(FfiObjectEntry)));
    if (!entries) {
        out->tag = FFI_NIL;
        return;
    }
    // The flag speaks for the key texts only. The entries array is allocated here in either mode,
    // and FreeFfiValue frees it whether or not the flag is set.
    if (borrow) out->flags |= FFI_BORROWED;
    uint32_t filled = 0;
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        // Keeps the writes inside the liveCount entries allocated above, even if the walk should
        // yield more.
        if (filled >= map->liveCount) break;
        entries[filled].key = KeyText(e->key, borrow);
        ConvertInto(e->value, &entries[filled].value, borrow);
        filled++;
    }
    out->payload.p = entries;
    // The number actually written is reported rather than liveCount, so a reader never walks into
    // unfilled entries.
    out->extent.n.length = filled;
}

void ArrayToFfi(Value value, FfiValue* out, int borrow) {
    const Cell* c = AsCell(value);
    uint32_t count = c->aux;
    out->tag = FFI_ARRAY;
    if (count == 0) return;
    auto* elements = static_cast<FfiValue*>(std::calloc(count, sizeof(FfiValue)));
    // A failed allocation turns the record into nil, so the plug-in does not see an array whose
    // length has no elements behind it.
    if (!elements) {
        out->tag = FFI_NIL;
        return;
    }
    // Typed arrays store raw 64-bit numbers instead of Values, so they are read directly and need
    // no type test per element. The array record itself is not marked borrowed; each element
    // carries its own flags.
    if (c->flags & CELL_INT_ARRAY) {
        const int64_t* raw = static_cast<const int64_t*>(c->payloadB.p);
        for (uint32_t i = 0; i < count; i++) elements[i] = {FFI_INT, 0, {.i = raw[i]}, {}, 0, 0};
    } else if (c->flags & CELL_FLOAT_ARRAY) {
        const double* raw = static_cast<const double*>(c->payloadB.p);
        for (uint32_t i = 0; i < count; i++) {
            elements[i].tag = FFI_FLOAT;
            elements[i].payload.f = raw[i];
        }
    } else {
        const Value* items = static_cast<const Value*>(c->payloadB.p);
        uint32_t tag = UniformScalarTag(items, count);
        for (uint32_t i = 0; i < count; i++) {
            if (tag != FFI_NIL && items[i]) {
                ScalarToFfi(items[i], tag, &elements[i]);
            } else {
                ConvertInto(items[i], &elements[i], borrow);
            }
        }
    }
    out->payload.p = elements;
    out->extent.n.length = count;
}

// Fills out completely whatever it held before, so callers may pass uninitialised memory but must
// free any earlier contents first. Values of a type not handled here come out as nil.
void ConvertInto(Value value, FfiValue* out, int borrow) {
    Zero(out);
    // Past the nesting limit the value becomes nil, which also ends the descent into a container
    // that holds itself. The return comes before the increment, so the depth count stays balanced.
    if (g_toFfiDepth >= FFI_MAX_NESTING) return;
    g_toFfiDepth++;
    if (!value) {
        // nil
    } else if (IsChar(value)) {
        ScalarToFfi(value, FFI_CHAR, out);
    } else if (IsFloat(value)) {
        ScalarToFfi(value, FFI_FLOAT, out);
    } else if (IsInt(value)) {
        ScalarToFfi(value, FFI_INT, out);
    } else if (IsBool(value)) {
        ScalarToFfi(value, FFI_BOOL, out);
    } else if (IsString(value)) {
        const Cell* s = AsCell(value);
        out->tag = FFI_STRING;
        out->extent.n.length = StringLength(s);
        if (borrow) {
            out->payload.s = StringBytes(s);
            out->flags = FFI_BORROWED;
        } else {
            uint32_t n = StringLength(s) < MAX_STRING_SIZE ? StringLength(s) : MAX_STRING_SIZE;
            out->payload.p = CopyBytes(StringBytes(s), n);
            // If the copy failed, the record is reset to nil so that no string with a length but
            // no bytes goes out.
            if (!out->payload.p) Zero(out);
        }
    } else if (IsObject(value)) {
        ObjectToFfi(value, out, borrow);
    } else if (IsArray(value)) {
        ArrayToFfi(value, out, borrow);
    } else if (IsBlock(value)) {
        const Cell* b = AsCell(value);
        out->tag = FFI_BLOCK;
        // Blocks are lent whatever the borrow argument says: the plug-in works on the block's own
        // memory, and FreeFfiValue leaves it alone. The address is also what BlockFromFfi looks up
        // among the pins.
        out->flags = FFI_BORROWED;
        out->payload.p = b->payloadA.p;
        out->extent.block.elementSize = uint8_t(BlockWidth(b));
        out->extent.block.elementCount = b->aux;
    } else if (IsPointer(value)) {
        out->tag = FFI_POINTER;
        out->payload.p = AsCell(value)->payloadA.p;
        out->extent.n.length = AsCell(value)->aux;
    }
    g_toFfiDepth--;
}

// Returns a String carrying one reference for the caller, with a null key read as the empty text.
// The low six bits of the hash choose the slot, so hash 70 goes to slot 6; a key with another hash
// found there is released and replaced. Arrays of similar objects thus share their key Strings
// instead of allocating one per member.
Value StringOfKey(const char* key) {
    const char* text = key ? key : "";
    uint64_t hash = HashName(text);
    CachedKey& slot = g_keyCache[hash & 63];
    if (slot.key && slot.hash == hash) {
        RetainValue(slot.key);
        return slot.key;
    }
    Value s = NewString(text);
    if (slot.key) ReleaseValue(slot.key);
    // One reference goes to the caller and this second one to the cache, so either can release
    // without affecting the other.
    RetainValue(s);
    slot = {hash, s};
    return s;
}

}  // namespace

// Stores the address and length unchanged in the two fields ConvertInto reads for FFI_POINTER, so
// a pointer makes the round trip intact.
Value NewPointerValue(void* address, uint32_t length) {
    Cell* c = AllocCell();
    c->type = TYPE_POINTER;
    c->payloadA.p = address;
    c->aux = length;
    return FromCell(c);
}

// Frees the record and its name, then clears the field so that a second call finds nothing to do.
// The library handle inside the record is not closed here.
void FinalizeFfiFunction(Cell* c) {
    auto* record = static_cast<FfiFunctionRecord*>(c->payloadB.p);
    if (!record) return;
    std::free(record->name);
    std::free(record);
    c->payloadB.p = nullptr;
}

// The caller owns the record until NewFfiFunctionValue puts it in a cell, after which
// FinalizeFfiFunction frees it. A null name is allowed, and the name is also null when copying it
// failed.
FfiFunctionRecord* NewFfiFunctionRecord(void* library, const char* name) {
    auto* record = static_cast<FfiFunctionRecord*>(std::calloc(1, sizeof(FfiFunctionRecord)));
    if (!record) return nullptr;
    record->library = library;
    record->name = name ? CopyBytes(name, std::strlen(name)) : nullptr;
    // The zeroed allocation would leave the count and masks at 0, so the open defaults are written
    // out: a variadic count and every mask bit set.
    record->argCount = FFI_VARIADIC;
    record->returnMask = 0xFFFFFFFFu;
    for (uint32_t& m : record->argMasks) m = 0xFFFFFFFFu;
    return record;
}

Value NewFfiFunctionValue(FfiFunctionRecord* record) {
    Cell* c = AllocCell();
    c->type = TYPE_FFI_FUNCTION;
    c->payloadB.p = record;
    return FromCell(c);
}

namespace {

// Wraps an entry point received from a plug-in as a callable value. Its record has neither library
// nor name, since a handle brings only the address.
Value NewHandleFunction(void* entry) {
    FfiFunctionRecord* record = NewFfiFunctionRecord(nullptr, nullptr);
    if (!record) return NilValue();
    record->function = reinterpret_cast<FfiFunctionAddress>(entry);
    return NewFfiFunctionValue(record);
}

Value StringFromFfi(FfiValue* ffi) {
    char* bytes = static_cast<char*>(ffi->payload.p);
    if (!bytes) return EmptyStringValue();
    uint32_t field = ffi->extent.n.length;
    // A length of 0 means the plug-in gave none, so the scan runs to the terminator, but at most
    // one byte past MAX_STRING_SIZE, which is enough to tell that the text is too long.
    size_t limit = field ? field : size_t(MAX_STRING_SIZE) + 1;
    size_t measured = strnlen(bytes, limit);
    bool borrowed = Borrowed(ffi);
    // The buffer is adopted only if it is owned, at least 8 bytes long, within the size limit, and
    // exactly as long as declared. With a declared 12, "hello world!" is adopted, while "hello"
    // measures 5 and is copied. A string with no declared length is copied too. After a copy, an
    // owned buffer is freed here because nothing else will do it.
    if (borrowed || measured < 8 || measured > MAX_STRING_SIZE || measured != field) {
        Value s = measured > MAX_STRING_SIZE ? NewStringLazyHash(bytes, MAX_STRING_SIZE + 1)
                                             : NewStringLazyHash(bytes, uint32_t(measured));
        if (!borrowed) std::free(bytes);
        return s;
    }
    Value s = NewStringAdopt(bytes, int32_t(measured), 0);
    if (IsString(s)) AsCell(s)->flags |= CELL_HASH_STALE;  // hashed when first needed
    return s;
}

Value BlockFromFfi(FfiValue* ffi) {
    uint32_t width = ffi->extent.block.elementSize;
    uint32_t count = ffi->extent.block.elementCount;
    // Widened before multiplying so that large claims do not wrap: width 8 and count 600000000
    // make 4800000000 bytes, more than 32 bits can hold.
    uint64_t bytes = uint64_t(width) * count;
    if (Borrowed(ffi)) {
        for (int i = 0; i < g_pinCount; i++) {
            // Only the block's start address matches. On a match the original Block is returned
            // with a new reference, and the width and count in the record are ignored; a pointer
            // into its middle finds no pin and is copied below.
            if (g_pins[i].data == ffi->payload.p) {
                RetainValue(g_pins[i].block);
                return g_pins[i].block;
            }
        }
        if (!ffi->payload.p || bytes == 0) return NilValue();
        Value block = NewBlock(count, width);
        if (IsBlock(block)) std::memcpy(AsCell(block)->payloadA.p, ffi->payload.p, size_t(bytes));
        return block;
    }
    if (!ffi->payload.p || width == 0) {
        std::free(ffi->payload.p);
        return NilValue();
    }
    // An adopted buffer counts against the block-memory limit like any other,
    // whatever size the plug-in claims.
    uint64_t inUse = g_allocator ? g_allocator->blockBytes : 0;
    // The total must stay strictly below the limit. A refused buffer is freed because the plug-in
    // has already given it up.
    if (bytes == 0 || bytes + inUse >= MAX_BLOCK_MEMORY) {
        std::free(ffi->payload.p);
        return NilValue();
    }
    Cell* c = AllocCell();
    c->type = TYPE_BLOCK;
    c->aux = count;
    // From here the cell owns the plug-in's buffer without a copy, so the buffer must have come
    // from the matching allocator. Registering the region makes its size known to the block
    // accounting.
    c->payloadA.p = ffi->payload.p;
    c->payloadB.u = width;
    RegisterBlockRegion(ffi->payload.p, bytes);
    return FromCell(c);
}

Value ObjectFromFfi(FfiValue* ffi) {
    auto* entries = static_cast<FfiObjectEntry*>(ffi->payload.p);
    uint32_t count = ffi->extent.n.length;
    bool borrowed = Borrowed(ffi);
    Value object = NewObject();
    for (uint32_t i = 0; i < count; i++) {
        Value key = StringOfKey(entries[i].key);
        // Members are converted even when the object could not be created, because conversion is
        // also what releases the memory they own.
        Value member = ConvertFfiToValue(&entries[i].value);
        if (IsObject(object)) {
            // SetMember takes over the references to key and member, which is why only the other
            // branch releases them.
            SetMember(object, key, member);
        } else {
            ReleaseValue(key);
            ReleaseValue(member);
        }
        if (!borrowed) std::free(const_cast<char*>(entries[i].key));
    }
    std::free(entries);
    return object;
}

Value ArrayFromFfi(FfiValue* ffi) {
    auto* elements = static_cast<FfiValue*>(ffi->payload.p);
    uint32_t count = ffi->extent.n.length;
    // Starting from count > 0 keeps an empty array out of the typed branch; it ends up as an empty
    // generic array.
    bool allFloat = count > 0;
    bool allInt = count > 0;
    for (uint32_t i = 0; i < count; i++) {
        allFloat = allFloat && elements[i].tag == FFI_FLOAT;
        allInt = allInt && elements[i].tag == FFI_INT;
    }
    Value array;
    // Numbers own no memory, so the elements can be copied out without ConvertFfiToValue and only
    // the outer array needs freeing. One Int among Floats sends the whole array to the generic
    // path.
    if (allFloat || allInt) {
        array = allFloat ? NewFloatArray(count) : NewIntArray(count);
        if (IsArray(array)) {
            void* raw = AsCell(array)->payloadB.p;
            for (uint32_t i = 0; i < count; i++) {
                if (allFloat) {
                    static_cast<double*>(raw)[i] = elements[i].payload.f;
                } else {
                    static_cast<int64_t*>(raw)[i] = elements[i].payload.i;
                }
            }
        } else {
            array = NilValue();
        }
    } else if (IsUniformObjectArray(elements, count)) {
        array = NewArray(count);
        uint32_t width = elements[0].extent.n.length;
        // At least one slot is requested because calloc of zero may return null, which would look
        // like a failed allocation.
        auto* names = static_cast<Value*>(std::calloc(width ? width : 1, sizeof(Value)));
        auto* first = static_cast<FfiObjectEntry*>(elements[0].payload.p);
        // The names are built before the row loop because that loop frees the first row's key
        // texts along with the others.
        for (uint32_t k = 0; names && k < width; k++) names[k] = StringOfKey(first[k].key);
        for (uint32_t i = 0; i < count; i++) {
            auto* entries = static_cast<FfiObjectEntry*>(elements[i].payload.p);
            Value row = NewObject();
            for (uint32_t k = 0; k < width; k++) {
                Value member = ConvertFfiToValue(&entries[k].value);
                if (names && IsObject(row)) {
                    // SetMember consumes a reference, and each name serves every row, so one is
                    // added per use. The array's own references are dropped after the last row.
                    RetainValue(names[k]);
                    SetMember(row, names[k], member);
                } else {
                    ReleaseValue(member);
                }
                if (!Borrowed(&elements[i])) std::free(const_cast<char*>(entries[k].key));
            }
            std::free(entries);
            // The row's entries are gone, so the element is cleared to leave no stale pointers in
            // it.
            Zero(&elements[i]);
            if (IsArray(array)) {
                AppendToArray(array, row, 0);
            } else {
                ReleaseValue(row);
            }
        }
        for (uint32_t k = 0; names && k < width; k++) ReleaseValue(names[k]);
        std::free(names);
    } else {
        array = NewArray(count);
        for (uint32_t i = 0; i < count; i++) {
            Value item = ConvertFfiToValue(&elements[i]);
            if (IsArray(array)) {
                AppendToArray(array, item, 0);
            } else {
                ReleaseValue(item);
            }
        }
    }
    std::free(elements);
    return array;
}

// Builds an array of row objects from column names stored once and a flat run of cells. Names,
// cells and both outer arrays are owned by the record and freed here. Refused has already ensured
// that names is present when there are columns, and cells when there are also rows.
Value TableFromFfi(FfiValue* ffi) {
    auto* names = static_cast<char**>(ffi->payload.p);
    FfiValue* cells = ffi->extent.cells;
    uint32_t columns = ffi->columns;
    uint32_t rows = ffi->rows;
    auto* keys = static_cast<Value*>(std::calloc(columns ? columns : 1, sizeof(Value)));
    for (uint32_t k = 0; keys && k < columns; k++) keys[k] = StringOfKey(names[k]);
    Value array = NewArray(rows);
    for (uint32_t r = 0; r < rows; r++) {
        Value row = NewObject();
        for (uint32_t k = 0; k < columns; k++) {
            // Cells lie row after row: with 3 columns, row 2 and column 1 is cell 7. The index is
            // computed in 64 bits so the product does not wrap.
            Value member = ConvertFfiToValue(&cells[uint64_t(r) * columns + k]);
            if (keys && IsObject(row)) {
                RetainValue(keys[k]);
                SetMember(row, keys[k], member);
            } else {
                ReleaseValue(member);
            }
        }
        if (IsArray(array)) {
            AppendToArray(array, row, 0);
        } else {
            ReleaseValue(row);
        }
    }
    for (uint32_t k = 0; keys && k < columns; k++) ReleaseValue(keys[k]);
    std::free(keys);
    for (uint32_t k = 0; names && k < columns; k++) std::free(names[k]);
    std::free(names);
    std::free(cells);
    return array;
}

// Whether a container's counts and arrays are sound enough to read.
bool Refused(const FfiValue* ffi) {
    switch (ffi->tag) {
        case FFI_OBJECT:
        case FFI_ARRAY:
            // A null array is accepted only with length 0. The helpers rely on this and index the
            // array without testing it again.
            return ffi->extent.n.length > FFI_MAX_ITEMS ||
                   (ffi->extent.n.length > 0 && !ffi->payload.p);
        case FFI_TABLE:
            return ffi->rows > FFI_MAX_ITEMS || ffi->columns > FFI_MAX_ITEMS ||
                   (ffi->columns > 0 && !ffi->payload.p) ||
                   (ffi->columns > 0 && ffi->rows > 0 && !ffi->extent.cells);
        default:
            return false;
    }
}

}  // namespace

void ConvertValueToFfi(Value value, FfiValue* out, int borrow) { ConvertInto(value, out, borrow); }

// Consumes the record: owned memory is moved into the result or freed, and the record is left as
// nil. Refused records and unknown tags yield nil.
Value ConvertFfiToValue(FfiValue* ffi) {
    if (!ffi) return NilValue();
    if (g_fromFfiDepth >= FFI_MAX_NESTING || Refused(ffi)) {
        FreeFfiValue(ffi);
        Zero(ffi);
        return NilValue();
    }
    g_fromFfiDepth++;
    Value result;
    switch (ffi->tag) {
        case FFI_CHAR:
            result = MakeChar(ffi->payload.codePoint);
            break;
        case FFI_FLOAT:
            result = MakeFloat(ffi->payload.f);
            break;
        case FFI_INT:
            result = MakeInt(ffi->payload.i);
            break;
        case FFI_BOOL:
            result = MakeBool(ffi->payload.i != 0);
            break;
        case FFI_STRING:
            result = StringFromFfi(ffi);
            break;
        case FFI_OBJECT:
            result = ObjectFromFfi(ffi);
            break;
        case FFI_ARRAY:
            result = ArrayFromFfi(ffi);
            break;
        case FFI_BLOCK:
            result = BlockFromFfi(ffi);
            break;
        case FFI_HANDLE:
            result = NewHandleFunction(ffi->payload.p);
            break;
        case FFI_TABLE:
            result = TableFromFfi(ffi);
            break;
        case FFI_POINTER:
            result = NewPointerValue(ffi->payload.p, ffi->extent.n.length);
            break;
        default:
            result = NilValue();
            break;
    }
    // Marks the record as spent, so a later FreeFfiValue on it does nothing and cannot free memory
    // the result now owns.
    ffi->tag = FFI_NIL;
    ffi->flags = 0;
    // Nested calls leave the cache filled for their siblings; only the outermost one empties it.
    if (--g_fromFfiDepth == 0) EmptyKeyCache();
    return result ? result : NilValue();
}

// Releases a record that was not converted, including everything nested in it. The record itself
// is not reset, so a caller that keeps it must clear it, as ConvertFfiToValue does.
void FreeFfiValue(FfiValue* ffi) {
    if (!ffi) return;
    switch (ffi->tag) {
        case FFI_STRING:
            if (!Borrowed(ffi)) std::free(ffi->payload.p);
            break;
        case FFI_OBJECT: {
            auto* entries = static_cast<FfiObjectEntry*>(ffi->payload.p);
            if (!entries) break;
            // A length over the limit cannot be relied on to walk the entries, so it counts as 0
            // and only the outer array is freed.
            uint32_t count = ffi->extent.n.length <= FFI_MAX_ITEMS ? ffi->extent.n.length : 0;
            for (uint32_t i = 0; i < count; i++) {
                if (!Borrowed(ffi)) std::free(const_cast<char*>(entries[i].key));
                FreeFfiValue(&entries[i].value);
            }
            std::free(entries);
            break;
        }
        case FFI_ARRAY: {
            auto* elements = static_cast<FfiValue*>(ffi->payload.p);
            if (!elements) break;
            uint32_t count = ffi->extent.n.length <= FFI_MAX_ITEMS ? ffi->extent.n.length : 0;
            for (uint32_t i = 0; i < count; i++) FreeFfiValue(&elements[i]);
            std::free(elements);
            break;
        }
        case FFI_TABLE: {
            auto* names = static_cast<char**>(ffi->payload.p);
            uint32_t columns = ffi->columns <= FFI_MAX_ITEMS ? ffi->columns : 0;
            uint32_t rows = ffi->rows <= FFI_MAX_ITEMS ? ffi->rows : 0;
            for (uint32_t k = 0; names && k < columns; k++) std::free(names[k]);
            std::free(names);
            FfiValue* cells = ffi->extent.cells;
            for (uint64_t i = 0; cells && i < uint64_t(rows) * columns; i++)
                FreeFfiValue(&cells[i]);
            std::free(cells);
            break;
        }
        default:
            break;
    }
}

// True when every element is an object with the same keys in the same order: rows keyed id, name
// match each other, but name, id does not match id, name. ArrayFromFfi can then build the key
// Strings once. These rows skip ConvertFfiToValue, so the length and null checks here take the
// place of Refused.
bool IsUniformObjectArray(const FfiValue* elements, uint32_t count) {
    if (!elements || count == 0 || elements[0].tag != FFI_OBJECT ||
        elements[0].extent.n.length > FFI_MAX_ITEMS)
        return false;
    uint32_t width = elements[0].extent.n.length;
    auto* first = static_cast<const FfiObjectEntry*>(elements[0].payload.p);
    for (uint32_t i = 0; i < count; i++) {
        const FfiValue& e = elements[i];
        if (e.tag != FFI_OBJECT) return false;
        if (width == 0) {
            if (e.extent.n.length != 0) return false;
            continue;
        }
        auto* entries = static_cast<const FfiObjectEntry*>(e.payload.p);
        if (e.extent.n.length != width || !entries || !first) return false;
        for (uint32_t k = 0; k < width; k++) {
            // A null key equals an empty one, in line with StringOfKey.
            const char* a = first[k].key ? first[k].key : "";
            const char* b = entries[k].key ? entries[k].key : "";
            if (std::strcmp(a, b) != 0) return false;
        }
    }
    return true;
}

// Records the blocks among the direct arguments, replacing earlier pins; blocks inside arrays or
// objects are not recorded. Once the table is full the rest go unpinned, and returning one of
// those gives a copy. Blocks without memory are left out, so a null address never matches a pin.
void PinFfiBlockArgs(const Value* args, uint32_t count) {
    g_pinCount = 0;
    for (uint32_t i = 0; i < count && g_pinCount < FFI_MAX_PINS; i++) {
        if (args[i] && IsBlock(args[i]) && AsCell(args[i])->payloadA.p) {
            g_pins[g_pinCount++] = {AsCell(args[i])->payloadA.p, args[i]};
        }
    }
}

// The pins hold no references, so forgetting them is enough. It must happen before the arguments
// are released, or a later match could retain a dead block.
void ClearFfiPins() { g_pinCount = 0; }

}  // namespace pelkor
