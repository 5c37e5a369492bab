// Float fields a loop keeps in registers: before machine code is made for a
// function, a loop that reads float fields of one receiver, and in which
// nothing but its own stores can change them, reads each such field once in
// front of the loop into a register of its own, which every later read in the
// loop copies and every store in the loop refreshes.  The stores stay where
// they were, so the fields in memory are current at every exit, raise and
// safe point.
#pragma once

#include <cstdint>

namespace pelkor {

constexpr int MAX_CARRIED_FIELDS = 32;
constexpr uint8_t CARRIED_THIS = 0xFF;  // the receiver of a field of this

// One carried field, positions in the copy: the read in front of the loop,
// and the loop [top, end) in which it is carried.
struct CarriedField {
    uint32_t prelude;
    uint32_t top, end;
    uint8_t object;      // the receiver's register, or CARRIED_THIS
    uint8_t vreg;        // the float register that holds it in the loop
    bool stored;         // the loop stores it
    uint64_t classHash;  // 0 for a field of this
    uint64_t fieldHash;
};

struct CarriedFields {
    int count;
    CarriedField items[MAX_CARRIED_FIELDS];
};

// A copy of the stream with the fields of its eligible loops carried in
// registers, allocated with malloc (the caller frees it), its length in
// *outLength and what it carries in *carried; null when no loop qualifies or
// the copy could not be made.
uint8_t* CarryLoopFields(const uint8_t* ir, uint32_t length, uint8_t arity, uint32_t* outLength,
                         CarriedFields* carried);

}  // namespace pelkor
