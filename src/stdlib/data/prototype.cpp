// Nameless built-in classes of the standard library.
#include "stdlib/data/prototype.h"

#include <cstdlib>

#include "core/hash.h"
#include "core/slab.h"

namespace pelkor {

Value PrototypeClass(Prototype& p) {
    Value cls = FromCell(&p.cell);
    const uint32_t id = uint32_t(p.record.classId);
    // A nonzero id is not enough, since it may come from an earlier VM's table; the current table
    // must map it back to this very cell.
    if (id != 0 && ClassById(id) == &p.cell) return cls;
    // Both pointers must be freed before the record is reset, which would lose them. On the first
    // build they are null, which std::free accepts.
    std::free(p.record.declared);
    std::free(p.record.resolved);
    p.record = ClassRecord{};
    p.cell.payloadB.p = &p.record;
    p.record.classId = int32_t(RegisterClassId(&p.cell));
    for (size_t i = 0; i < p.methodCount; i++) {
        Value method = FromCell(reinterpret_cast<const Cell*>(&p.methods[i].member));
        DefineClassMember(cls, HashName(p.methods[i].name), MEMBER_METHOD, method, VALUE_NONE);
    }
    for (size_t i = 0; i < p.fieldCount; i++) DeclareClassField(cls, HashName(p.fields[i]));
    return cls;
}

Value NewPrototypeInstance(Prototype& p) { return NewInstance(PrototypeClass(p)); }

}  // namespace pelkor
