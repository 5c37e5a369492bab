// Nameless built-in classes whose instances the standard library hands out
// (Random generators and the Collections kinds): methods are static builtin
// cells stored under the hash of their names, state lives in hidden fields.
#pragma once

#include <cstddef>

#include "core/class.h"
#include "core/modules.h"

namespace pelkor {

// One such class.  The class cell and its record live in process data; the
// record is filled again whenever the class-id table it was registered in
// belongs to an earlier VM.
struct Prototype {
    const BuiltinMemberRow* methods;
    size_t methodCount;
    const char* const* fields;  // hidden fields, declared with nil defaults
    size_t fieldCount;
    Cell cell;
    ClassRecord record;
};

template <size_t M, size_t F>
constexpr Prototype MakePrototype(const BuiltinMemberRow (&methods)[M],
                                  const char* const (&fields)[F]) {
    return {methods, M, fields, F, {CELL_STATIC, 0, TYPE_CLASS, 0, {0}, {0}}, {}};
}

// The class, built or rebuilt for the current VM as needed.
Value PrototypeClass(Prototype& prototype);

// A new instance of the class (owned), or nil.
Value NewPrototypeInstance(Prototype& prototype);

// A method record: receiver first, arguments unchecked.
constexpr BuiltinMember PrototypeMethod(BuiltinHandler h, uint8_t required, uint8_t optional = 0) {
    return BuiltinFn(h, required, optional, DefaultBuiltinSignature);
}

}  // namespace pelkor
