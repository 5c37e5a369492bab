// Raw memory by address, confined to the registered block regions: the address
// forms scripts may give, the checked loads and stores that the Memory members
// and native code share, and the measure of a readable span.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Longest range one raw access may cover.
constexpr int64_t MAX_RAW_ACCESS = 0x7FFFFFFF;

// An Int as the address itself, a string's bytes, a block's storage or a
// Pointer cell's address.  Any other value raises InvalidArguments and gives false.
bool AddressFromValue(Value v, uintptr_t* address);
// address + offset; raises InvalidMemoryAccess and gives false when the sum wraps.
bool OffsetAddress(uintptr_t address, int64_t offset, uintptr_t* out);
// The region check for n bytes: raises NullPtr for a null address and
// InvalidMemoryAccess when n is outside 1..MAX_RAW_ACCESS or the range is not
// inside one registered region.
bool CheckRawRange(uintptr_t address, int64_t n);

// Checked loads and stores of native code: widths 1, 2, 4 zero-extended and 8.
uint64_t LoadRawChecked(uintptr_t address, int width, bool* ok);
int StoreRawChecked(uintptr_t address, uint64_t value, int width);
// Width 4 a single, any other width a double.
double LoadRawFloatChecked(uintptr_t address, int width, bool* ok);
int StoreRawFloatChecked(uintptr_t address, int width, double value);

// Bytes from address to the end of the registered region holding it (the
// largest when several do), at most MAX_STRING_SIZE; 0 when the address is
// not registered.  Never raises.
uint64_t MeasureReadableSpan(uintptr_t address);

// The shared bodies of Memory.Read32/Read64 and Write16/Write32/Write64: only
// an Int address (and, for the writes, an Int value) is taken; anything else
// gives nil without an error.  args are the member's, count its count.
Value ReadMemoryScalar(Value* args, int count, int width);
Value WriteMemoryScalar(Value* args, int count, int width);

}  // namespace pelkor
