// Checked raw loads and stores.  Every access goes through the region check
// first; offsets are added with an overflow test so that an address can never
// wrap around into a registered region.
#include "stdlib/data/raw_memory.h"

#include <cstring>

#include "core/error.h"
#include "core/object.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/data/raw_bytes.h"
#include "stdlib/data/unsafe_permission.h"

namespace pelkor {

namespace {

constexpr char kAddressForms[] = "Memory address must be an int, string, block or pointer";

inline uint8_t* At(uintptr_t address) { return reinterpret_cast<uint8_t*>(address); }

inline bool IsIntArg(const Value* args, int count, int i) {
    return i < count && args[i] != VALUE_NONE && IsInt(args[i]);
}

// The address of an Int-only member plus its optional offset, or false.
bool IntAddressArg(Value* args, int count, int offsetIndex, uintptr_t* address) {
    if (!IsIntArg(args, count, 0)) return false;
    const uintptr_t base = uintptr_t(ValueToInt(args[0]));
    if (base == 0) return false;
    const int64_t offset = count > offsetIndex ? ValueToInt(args[offsetIndex]) : 0;
    return OffsetAddress(base, offset, address);
}

}  // namespace

bool AddressFromValue(Value v, uintptr_t* address) {
    *address = 0;
    if (v != VALUE_NONE && IsInt(v)) {
        *address = uintptr_t(ValueToInt(v));
        return true;
    }
    if (v != VALUE_NONE && IsCellValue(v)) {
        const Cell* c = AsCell(v);
        if (c->type == TYPE_STRING) {
            *address = reinterpret_cast<uintptr_t>(StringBytes(c));
            return true;
        }
        if (c->type == TYPE_BLOCK || c->type == TYPE_POINTER) {
            *address = reinterpret_cast<uintptr_t>(c->payloadA.p);
            return true;
        }
    }
    RaiseErrorWithType(ERR_INVALID_ARGUMENTS, kAddressForms, v == VALUE_NONE ? NilValue() : v);
    return false;
}

bool OffsetAddress(uintptr_t address, int64_t offset, uintptr_t* out) {
    const uint64_t magnitude = offset < 0 ? 0 - uint64_t(offset) : uint64_t(offset);
    const bool wraps = offset < 0 ? magnitude > address : address + magnitude < address;
    if (wraps) {
        RaiseError(ERR_INVALID_MEMORY_ACCESS);
        return false;
    }
    *out = offset < 0 ? address - magnitude : address + magnitude;
    return true;
}

bool CheckRawRange(uintptr_t address, int64_t n) {
    // A length the check itself would accept but one access may not cover is
    // passed as 0, which fails it in the same order (guard, null, length).
    if (n > MAX_RAW_ACCESS) n = 0;
    return CheckMemoryAccess(reinterpret_cast<const void*>(address), n) == 1;
}

uint64_t LoadRawChecked(uintptr_t address, int width, bool* ok) {
    *ok = false;
    if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
    if (!CheckRawRange(address, width)) return 0;
    *ok = true;
    return LoadUnsigned(At(address), width, false);
}

int StoreRawChecked(uintptr_t address, uint64_t value, int width) {
    if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
    if (!CheckRawRange(address, width)) return 0;
    StoreUnsigned(At(address), value, width, false);
    return 1;
}

double LoadRawFloatChecked(uintptr_t address, int width, bool* ok) {
    *ok = false;
    const int n = width == 4 ? 4 : 8;
    if (!CheckRawRange(address, n)) return 0.0;
    *ok = true;
    const uint64_t bits = LoadUnsigned(At(address), n, false);
    return n == 4 ? double(SingleFromBits(uint32_t(bits))) : DoubleFromBits(bits);
}

int StoreRawFloatChecked(uintptr_t address, int width, double value) {
    const int n = width == 4 ? 4 : 8;
    if (!CheckRawRange(address, n)) return 0;
    const uint64_t bits = n == 4 ? SingleBits(RoundToSingle(value)) : DoubleBits(value);
    StoreUnsigned(At(address), bits, n, false);
    return 1;
}

uint64_t MeasureReadableSpan(uintptr_t address) {
    const void* p = reinterpret_cast<const void*>(address);
    if (!IsRegisteredMemory(p, 1)) return 0;
    // Double until a size fails, then bisect between the last that passed and
    // the first that failed.
    uint64_t good = 1, bad = 0;
    for (uint64_t size = 2; size <= MAX_STRING_SIZE; size *= 2) {
        if (!IsRegisteredMemory(p, int64_t(size))) {
            bad = size;
            break;
        }
        good = size;
    }
    if (bad == 0) return good;  // the whole cap is readable
    while (bad - good > 1) {
        const uint64_t mid = good + (bad - good) / 2;
        if (IsRegisteredMemory(p, int64_t(mid))) {
            good = mid;
        } else {
            bad = mid;
        }
    }
    return good;
}

Value ReadMemoryScalar(Value* args, int count, int width) {
    if (!RequireUnsafePermission()) return NilValue();
    uintptr_t address;
    if (!IntAddressArg(args, count, 1, &address)) return NilValue();
    bool ok;
    const uint64_t v = LoadRawChecked(address, width, &ok);
    return ok ? MakeInt(int64_t(v)) : NilValue();
}

Value WriteMemoryScalar(Value* args, int count, int width) {
    if (!RequireUnsafePermission()) return NilValue();
    if (!IsIntArg(args, count, 1)) return NilValue();
    uintptr_t address;
    if (!IntAddressArg(args, count, 2, &address)) return NilValue();
    StoreRawChecked(address, uint64_t(ValueToInt(args[1])), width);
    return NilValue();
}

}  // namespace pelkor
