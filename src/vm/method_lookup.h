// Methods of instance calls remembered by class id and name: the resolved
// member's index, its value and its function record, so that an invocation
// that meets a class again reaches the frame push without searching the class
// or reading its record.  An entry holds while the layout epoch has not moved
// (as the remembered field lookups): a resolved layout, and so each member's
// value, stays put until some layout is dropped or some class is freed, and
// both move the epoch, as does a change of the current allocator.  What may
// change under a living function (its forwarding target, its machine code) is
// read from the record at each call.
#pragma once

#include <cstdint>

#include "core/class.h"
#include "core/function.h"
#include "core/slab.h"
#include "core/value.h"

namespace pelkor {

// One entry per cache line.
struct alignas(64) MethodLookup {
    uint64_t epoch;  // 0: empty
    uint64_t keyHash;
    uint32_t classId;
    uint32_t index;                // in the class's resolved members
    Value method;                  // that member's value (borrowed: the class holds it)
    const FunctionRecord* record;  // its record, NULL when it is no script function
    // Of the record, fixed once the function is a class member: METHOD_FRAME_*
    // bits, and the argument counts a frame of it takes.
    uint8_t frameKind;
    uint8_t minArgs;
    uint8_t maxArgs;
};
// A script body (a chunk) that is neither static nor async; FN_METHOD.
constexpr uint8_t METHOD_FRAME_PLAIN = 1;
constexpr uint8_t METHOD_FRAME_BINDS_THIS = 2;
constexpr uint32_t METHOD_LOOKUP_ENTRIES = 256;
extern MethodLookup g_methodLookups[METHOD_LOOKUP_ENTRIES];

inline MethodLookup& MethodLookupEntry(uint32_t classId, uint64_t keyHash) {
    return g_methodLookups[FieldLookupIndex(classId, keyHash) & (METHOD_LOOKUP_ENTRIES - 1)];
}

// The remembered METHOD member of class id named by keyHash, or NULL.
[[gnu::always_inline]] inline const MethodLookup* RememberedMethod(uint32_t classId,
                                                                   uint64_t keyHash) {
    const MethodLookup& e = MethodLookupEntry(classId, keyHash);
    return e.epoch == g_layoutEpoch && e.classId == classId && e.keyHash == keyHash ? &e : nullptr;
}

// Searches the class (its layout resolved first) for a METHOD member named by
// keyHash: the entry describing it, remembered when the layout is current, or
// NULL when the class is gone or the key names no method.  The entry returned
// may be a scratch copy, valid until the next call.
const MethodLookup* LookUpMethod(uint32_t classId, uint64_t keyHash);

// Remembers the resolved member at index of class record r (id) when it is a
// METHOD and the layout is current.
void RememberMethod(uint32_t classId, const ClassRecord* r, uint32_t index);

// The METHOD member named by keyHash when it sits at index of the class's
// resolved members (a site's cached member), or NULL.  Only that member is
// looked at (the layout is not resolved here); it is remembered when found.
const MethodLookup* MethodAtSlow(uint32_t classId, uint64_t keyHash, uint32_t index);
[[gnu::always_inline]] inline const MethodLookup* MethodAt(uint32_t classId, uint64_t keyHash,
                                                           uint32_t index) {
    const MethodLookup* e = RememberedMethod(classId, keyHash);
    if (!e) return MethodAtSlow(classId, keyHash, index);
    return e->index == index ? e : nullptr;
}

}  // namespace pelkor
