// The Memory module: loads and stores by address, bits, strings and byte runs,
// copies, fills and comparisons, raw regions allocated and pinned, byte swaps,
// the per-element transform and the native-word bridge; the member table.
// Every member but IsLittleEndian and the swaps needs the unsafe permission,
// and every access stays inside the registered regions (raw_memory).
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/function.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/data/block_storage.h"
#include "stdlib/data/process_bridge.h"
#include "stdlib/data/raw_bytes.h"
#include "stdlib/data/raw_memory.h"
#include "stdlib/data/unsafe_permission.h"
#include "vm/argcheck.h"
#include "vm/bridge.h"
#include "vm/fiber.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// Most elements one Memory.Process walk may cover.
constexpr int64_t MAX_PROCESS_ELEMENTS = int64_t(1) << 24;

inline uint8_t* At(uintptr_t address) { return reinterpret_cast<uint8_t*>(address); }

// The permission, the address form and the optional offset at index i of a
// single-location member.  false (nil, raised or not) when the member stops;
// a null address stops it without an error.
bool LocationArg(Value* args, int count, int offsetIndex, uintptr_t* address) {
    if (!RequireUnsafePermission()) return false;
    uintptr_t base;
    if (!AddressFromValue(args[0], &base) || base == 0) return false;
    const int64_t offset = count > offsetIndex ? ValueToInt(args[offsetIndex]) : 0;
    return OffsetAddress(base, offset, address);
}

// --- loads and stores ---

template <int W>
Value ReadSmall(Value* args, int count) {
    uintptr_t a;
    if (!LocationArg(args, count, 1, &a)) return NilValue();
    bool ok;
    const uint64_t v = LoadRawChecked(a, W, &ok);
    return ok ? MakeInt(int64_t(v)) : NilValue();
}

Value MemoryRead32(Value* args, int count) { return ReadMemoryScalar(args, count, 4); }
Value MemoryRead64(Value* args, int count) { return ReadMemoryScalar(args, count, 8); }

Value MemoryWrite8(Value* args, int count) {
    uintptr_t a;
    if (LocationArg(args, count, 2, &a)) StoreRawChecked(a, uint64_t(ValueToInt(args[1])), 1);
    return NilValue();
}

Value MemoryWrite16(Value* args, int count) { return WriteMemoryScalar(args, count, 2); }
Value MemoryWrite32(Value* args, int count) { return WriteMemoryScalar(args, count, 4); }
Value MemoryWrite64(Value* args, int count) { return WriteMemoryScalar(args, count, 8); }

template <int W>
Value ReadFloat(Value* args, int count) {
    uintptr_t a;
    if (!LocationArg(args, count, 1, &a)) return NilValue();
    bool ok;
    const double d = LoadRawFloatChecked(a, W, &ok);
    return ok ? MakeFloat(d) : NilValue();
}

template <int W>
Value WriteFloat(Value* args, int count) {
    uintptr_t a;
    if (LocationArg(args, count, 2, &a)) StoreRawFloatChecked(a, W, ValueToFloat(args[1]));
    return NilValue();
}

// The bytes before the first zero within the readable span, or -1 when no
// zero byte lies there.
int64_t TerminatedLength(uintptr_t a) {
    const uint64_t span = MeasureReadableSpan(a);
    const void* zero = span ? std::memchr(At(a), 0, size_t(span)) : nullptr;
    return zero ? int64_t(static_cast<const uint8_t*>(zero) - At(a)) : -1;
}

Value MemoryReadString(Value* args, int count) {
    uintptr_t a;
    if (!LocationArg(args, count, 1, &a)) return NilValue();
    const int64_t n = TerminatedLength(a);
    if (n < 0) return NilValue();
    if (n == 0) return EmptyStringValue();
    return NewStringLazyHash(reinterpret_cast<const char*>(At(a)), uint32_t(n));
}

Value MemoryReadBytes(Value* args, int count) {
    uintptr_t a;
    if (!LocationArg(args, count, 1, &a)) return NilValue();
    const int64_t n = TerminatedLength(a);
    if (n < 0) return NilValue();
    Value b = NewBlock(uint32_t(n), 1);
    if (IsBlock(b) && n) std::memcpy(BlockData(AsCell(b)), At(a), size_t(n));
    return b;
}

// The text up to its first zero byte, with one zero byte after it or not.
Value WriteText(Value* args, int count, bool terminate) {
    uintptr_t a;
    if (!LocationArg(args, count, 2, &a)) return NilValue();
    if (args[1] == VALUE_NONE || !IsString(args[1])) return NilValue();
    const char* text = StringBytes(AsCell(args[1]));
    const size_t n = MeasureCString(text);
    if (!CheckRawRange(a, int64_t(n) + (terminate ? 1 : 0))) return NilValue();
    std::memcpy(At(a), text, n + (terminate ? 1 : 0));
    return NilValue();
}

Value MemoryWriteString(Value* args, int count) { return WriteText(args, count, true); }
Value MemoryWriteBytes(Value* args, int count) { return WriteText(args, count, false); }

// --- ranges: a null address goes on to the region check, which raises NullPtr ---

// Copy and Move: the source is checked before the destination; the bytes move
// as if through a temporary buffer.
Value MemoryCopy(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    uintptr_t dst, src;
    if (!AddressFromValue(args[0], &dst) || !AddressFromValue(args[1], &src)) return NilValue();
    const int64_t n = ValueToInt(args[2]);
    if (!CheckRawRange(src, n) || !CheckRawRange(dst, n)) return NilValue();
    std::memmove(At(dst), At(src), size_t(n));
    return NilValue();
}

Value MemoryFill(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    uintptr_t a;
    if (!AddressFromValue(args[0], &a)) return NilValue();
    const int64_t v = ValueToInt(args[1]), n = ValueToInt(args[2]);
    if (v < 0 || v > 255 || !CheckRawRange(a, n)) return NilValue();
    std::memset(At(a), int(v), size_t(n));
    return NilValue();
}

// The sign of b's bytes against a's at the first difference.
Value MemoryCompare(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    uintptr_t a, b;
    if (!AddressFromValue(args[0], &a) || !AddressFromValue(args[1], &b)) return NilValue();
    const int64_t n = ValueToInt(args[2]);
    if (!CheckRawRange(a, n) || !CheckRawRange(b, n)) return NilValue();
    const int c = std::memcmp(At(b), At(a), size_t(n));
    return MakeInt(c < 0 ? -1 : c > 0 ? 1 : 0);
}

// --- bits: the bit numbered by the low three bits of n in the byte ---

enum BitOp { BIT_SET, BIT_CLEAR, BIT_TOGGLE, BIT_TEST };

template <BitOp OP>
Value BitMember(Value* args, int count) {
    uintptr_t a;
    if (!LocationArg(args, count, 2, &a) || !CheckRawRange(a, 1)) return NilValue();
    const uint8_t mask = uint8_t(1u << (uint64_t(ValueToInt(args[1])) & 7));
    uint8_t* p = At(a);
    switch (OP) {
        case BIT_SET:
            *p |= mask;
            break;
        case BIT_CLEAR:
            *p &= uint8_t(~mask);
            break;
        case BIT_TOGGLE:
            *p ^= mask;
            break;
        case BIT_TEST:
            return MakeBool((*p & mask) != 0);
    }
    return NilValue();
}

// --- regions ---

inline bool IsRegionSize(int64_t n) { return n >= 1 && n <= MAX_RAW_ACCESS; }

// Whether size more bytes of regions stay below MAX_BLOCK_MEMORY.
bool FitsRegionBudget(uint64_t size) {
    const uint64_t inUse = g_allocator ? g_allocator->blockBytes : 0;
    return size + inUse < MAX_BLOCK_MEMORY;
}

Value MemoryAlloc(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    const int64_t size = ValueToInt(args[0]);
    if (!IsRegionSize(size) || !FitsRegionBudget(uint64_t(size))) return NilValue();
    void* region = AllocMemory(size_t(size));
    if (!region) return NilValue();
    RegisterOwnedRegion(region, uint64_t(size), REGION_ALLOC);
    return MakeInt(int64_t(reinterpret_cast<uintptr_t>(region)));
}

// Only the start of a region made by Alloc is freed; any other registered
// address is left alone.
Value MemoryFree(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    const uintptr_t a = uintptr_t(ValueToInt(args[0]));
    if (!CheckRawRange(a, 1)) return NilValue();
    void* region = reinterpret_cast<void*>(a);
    if (FindOwnedRegion(region, REGION_ALLOC) && UnregisterOwnedRegion(region, REGION_ALLOC))
        std::free(region);
    return NilValue();
}

// A pin needs a real range (1..2^31 - 1 bytes, not null, not wrapping, within
// the region budget) and may not reach out of the block storage or allocated
// region it starts in, ends in or covers: that would open the memory next to it.
Value MemoryPin(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    const uintptr_t a = uintptr_t(ValueToInt(args[0]));
    const int64_t size = ValueToInt(args[1]);
    if (a == 0 || !IsRegionSize(size) || a + uint64_t(size) < a) return NilValue();
    void* start = reinterpret_cast<void*>(a);
    if (!FitsRegionBudget(uint64_t(size)) || StraddlesOwnedRegion(start, uint64_t(size)))
        return NilValue();
    RegisterOwnedRegion(start, uint64_t(size), REGION_PIN);
    return MakeInt(int64_t(a));
}

// Only ranges made by Pin are removed.
Value MemoryUnpin(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    void* start = reinterpret_cast<void*>(uintptr_t(ValueToInt(args[0])));
    return MakeBool(UnregisterOwnedRegion(start, REGION_PIN) == 1);
}

Value MemoryIsLittleEndian(Value* args, int count) { return VALUE_TRUE; }

template <int W>
Value Swap(Value* args, int count) {
    return MakeInt(int64_t(ByteSwap(uint64_t(ValueToInt(args[0])), W)));
}

// --- Memory.Process ---

// How the callback is called: its handler directly, its native code, or the
// operand stack.
enum ProcessPath { PATH_BUILTIN, PATH_NATIVE, PATH_STACK };

// A builtin handler is called directly only when its counts admit the two
// arguments: a handler must never read an argument that is not there.  Other
// builtins go the stack path, where the engine checks them.
ProcessPath ChoosePath(Value f) {
    if (IsBuiltinFunction(f)) {
        const uint32_t aux = AsCell(f)->aux;
        const uint32_t required = aux & 0xFF, optional = (aux >> 8) & 0xFF;
        return required <= 2 && required + optional >= 2 ? PATH_BUILTIN : PATH_STACK;
    }
    const FunctionRecord* record = IsFunction(f) ? GetFunctionRecord(f) : nullptr;
    return record && record->nativeEntry ? PATH_NATIVE : PATH_STACK;
}

// One call f(element, i); the owned result, or VALUE_NONE when the walk stops.
Value CallElement(Value f, ProcessPath path, int64_t element, int64_t i) {
    Value args[8] = {MakeInt(element), MakeInt(i)};
    if (path == PATH_BUILTIN) {
        const auto handler = reinterpret_cast<BuiltinHandler>(AsCell(f)->payloadA.p);
        Value r = handler(args, 2);
        ReleaseValues(args, 2);
        return r ? r : NilValue();
    }
    if (path == PATH_NATIVE) {
        Value r = CallFunctionFromNative(f, args, 2);
        ReleaseValues(args, 2);
        if (CurrentFiberHasException()) {
            ReleaseValue(r);
            return VALUE_NONE;
        }
        return r;
    }
    PushOperandOwned(args[0]);
    PushOperandOwned(args[1]);
    PushOperand(f);
    Value r = CallWithStackArgs(2);
    return r ? r : VALUE_NONE;
}

// The element's range is checked before its read and again before its write:
// the callback may have freed or moved the memory in between.
Value MemoryProcess(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    const uintptr_t base = uintptr_t(ValueToInt(args[0]));
    const int64_t n = ValueToInt(args[1]), width = ValueToInt(args[2]);
    const Value f = args[3];
    if (width < 0 || width > 8 || n < 0 || n > MAX_PROCESS_ELEMENTS) return VALUE_FALSE;
    if (!CheckRawRange(base, n * width)) return NilValue();
    const OperandStackMirror& s = g_rt.stack;
    if (s.capacity - s.top < 3) return VALUE_FALSE;
    if (width != 1 && width != 2 && width != 4 && width != 8) return VALUE_TRUE;
    if (f == VALUE_NONE || !IsCallable(f)) return VALUE_TRUE;
    const ProcessPath path = ChoosePath(f);
    if (path == PATH_BUILTIN) {
        // The handler is called without the engine, so its masks are checked
        // here, once: every call passes two Ints.
        Value probe[2] = {MakeInt(0), MakeInt(0)};
        CheckArgs(f, probe, 2);
        if (CurrentFiberHasException()) return NilValue();
    }
    const int w = int(width);
    for (int64_t i = 0; i < n; i++) {
        const uintptr_t at = base + uintptr_t(i * width);
        if (!CheckRawRange(at, w)) return NilValue();
        const uint64_t raw = LoadUnsigned(At(at), w, false);
        // Unsigned below 8 bytes; all 8 read as a signed Int.
        Value r = CallElement(f, path, int64_t(raw), i);
        if (r == VALUE_NONE) return NilValue();
        const int64_t v = ValueToInt(r);
        ReleaseValue(r);
        if (!CheckRawRange(at, w)) return NilValue();
        StoreUnsigned(At(at), uint64_t(v), w, false);
    }
    return VALUE_TRUE;
}

// --- the native-word bridge ---

Value MemoryProcessCallback(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    if (!IsBridgeCallable(args[0]) || !IsBridgeCallable(args[4])) return NilValue();
    const uint64_t words[2] = {uint64_t(ValueToInt(args[2])), uint64_t(ValueToInt(args[3]))};
    InvokeNativeCallbackThen(args[0], uint64_t(ValueToInt(args[1])), words, 2, args[4]);
    return NilValue();
}

Value MemoryProcessEvent(Value* args, int count) {
    if (!RequireUnsafePermission()) return NilValue();
    const int64_t slot = ValueToInt(args[4]);
    if (!IsBridgeCallable(args[0]) || slot < 0 || slot >= BRIDGE_EVENT_SLOTS) return NilValue();
    const uint64_t words[2] = {uint64_t(ValueToInt(args[2])), uint64_t(ValueToInt(args[3]))};
    InvokeNativeCallbackToEvent(args[0], uint64_t(ValueToInt(args[1])), words, 2, int(slot));
    return NilValue();
}

// --- the table ---

constexpr uint32_t ADDR = TYPE_POINTER | TYPE_BLOCK | TYPE_STRING | TYPE_INT;
constexpr uint32_t INT = TYPE_INT, FLT = TYPE_FLOAT, STR = TYPE_STRING, NIL = TYPE_NIL;
constexpr uint32_t FN = TYPE_CALLABLE & ~uint32_t(TYPE_BOUND_METHOD);
constexpr uint32_t J = MEMBER_JIT_CALLABLE, O = MEMBER_OBJECT_RESULT, P = MEMBER_PURE;

constexpr BuiltinSignature SigRead = {INT, {ADDR, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWrite = {NIL, {ADDR, INT, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadFloat = {FLT, {ADDR, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWriteFloat = {NIL, {ADDR, FLT, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadString = {STR, {ADDR, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadBytes = {TYPE_BLOCK, {ADDR, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWriteText = {NIL, {ADDR, STR, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCopy = {NIL, {ADDR, ADDR, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFill = {NIL, {ADDR, INT, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCompare = {INT, {ADDR, ADDR, INT, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBit = {NIL, {ADDR, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBitTest = {INT, {ADDR, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAlloc = {INT, {INT, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFree = {NIL, {INT, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigPin = {NIL, {INT, INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigEndian = {TYPE_BOOL, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSwap = {INT, {INT, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigProcess = {TYPE_BOOL, {INT, INT, INT, FN, 0, 0}, 0};
constexpr BuiltinSignature SigProcessCallback = {NIL, {FN, INT, INT, INT, FN, 0}, 0};
constexpr BuiltinSignature SigProcessEvent = {NIL, {FN, INT, INT, INT, INT, 0}, 0};

constexpr BuiltinMember Fn(BuiltinHandler h, uint8_t required, uint8_t optional,
                           const BuiltinSignature& sig, uint32_t flags) {
    return BuiltinFn(h, required, optional, sig, flags);
}

constexpr BuiltinMemberRow kMemoryRows[] = {
    {"Read8", Fn(ReadSmall<1>, 1, 1, SigRead, J)},
    {"Read16", Fn(ReadSmall<2>, 1, 1, SigRead, J)},
    {"Read32", Fn(MemoryRead32, 1, 1, SigRead, J)},
    {"Read64", Fn(MemoryRead64, 1, 1, SigRead, J)},
    {"Write8", Fn(MemoryWrite8, 2, 1, SigWrite, J)},
    {"Write16", Fn(MemoryWrite16, 2, 1, SigWrite, J)},
    {"Write32", Fn(MemoryWrite32, 2, 1, SigWrite, J)},
    {"Write64", Fn(MemoryWrite64, 2, 1, SigWrite, J)},
    {"ReadFloat32", Fn(ReadFloat<4>, 1, 1, SigReadFloat, J)},
    {"ReadFloat64", Fn(ReadFloat<8>, 1, 1, SigReadFloat, J)},
    {"WriteFloat32", Fn(WriteFloat<4>, 2, 1, SigWriteFloat, J)},
    {"WriteFloat64", Fn(WriteFloat<8>, 2, 1, SigWriteFloat, J)},
    {"ReadString", Fn(MemoryReadString, 1, 1, SigReadString, J | O)},
    {"ReadBytes", Fn(MemoryReadBytes, 1, 1, SigReadBytes, J | O)},
    {"WriteString", Fn(MemoryWriteString, 2, 1, SigWriteText, J)},
    {"WriteBytes", Fn(MemoryWriteBytes, 2, 1, SigWriteText, J)},
    {"Copy", Fn(MemoryCopy, 3, 0, SigCopy, J)},
    {"Move", Fn(MemoryCopy, 3, 0, SigCopy, J)},
    {"Fill", Fn(MemoryFill, 3, 0, SigFill, J)},
    {"Compare", Fn(MemoryCompare, 3, 0, SigCompare, J)},
    {"BitSet", Fn(BitMember<BIT_SET>, 2, 1, SigBit, J)},
    {"BitClear", Fn(BitMember<BIT_CLEAR>, 2, 1, SigBit, J)},
    {"BitToggle", Fn(BitMember<BIT_TOGGLE>, 2, 1, SigBit, J)},
    // A Bool comes back although the declared result is Int.
    {"BitTest", Fn(BitMember<BIT_TEST>, 2, 1, SigBitTest, J)},
    {"Alloc", Fn(MemoryAlloc, 1, 0, SigAlloc, 0)},
    {"Free", Fn(MemoryFree, 1, 0, SigFree, 0)},
    // Pin gives the address and Unpin a Bool, although both are declared Nil.
    {"Pin", Fn(MemoryPin, 2, 0, SigPin, 0)},
    {"Unpin", Fn(MemoryUnpin, 1, 0, SigFree, 0)},
    {"IsLittleEndian", Fn(MemoryIsLittleEndian, 0, 0, SigEndian, P)},
    {"Swap16", Fn(Swap<2>, 1, 0, SigSwap, P)},
    {"Swap32", Fn(Swap<4>, 1, 0, SigSwap, P)},
    {"Swap64", Fn(Swap<8>, 1, 0, SigSwap, P)},
    {"Process", Fn(MemoryProcess, 4, 0, SigProcess, 0)},
    {"ProcessCallback", Fn(MemoryProcessCallback, 5, 0, SigProcessCallback, 0)},
    {"ProcessEvent", Fn(MemoryProcessEvent, 5, 0, SigProcessEvent, 0)},
};
static_assert(sizeof kMemoryRows / sizeof kMemoryRows[0] == 35);

constexpr auto kMemoryTable = MakeBuiltinMemberTable(kMemoryRows);

}  // namespace

extern const BuiltinModule kMemoryModule = MakeBuiltinModule(MOD_MEMORY, kMemoryTable);

}  // namespace pelkor
