// Shared by the module-table tests: a member's expected registration.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/class.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/slab.h"

namespace pelkor::test {

struct MemberRow {
    const char* name;
    int required, optional;  // optional ARGS_VARIADIC: any number more
    uint32_t flags;          // beside CELL_STATIC
    uint32_t result;
    uint32_t args[6];
};

// Every row is registered under its name at its position, with its counts,
// flags and signature masks; no other member is.
template <size_t N>
void ExpectModuleTable(int moduleId, const MemberRow (&rows)[N], size_t constants = 0) {
    const BuiltinModule* m = g_builtinModules[moduleId];
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->memberCount, N + constants) << m->name;
    for (size_t i = 0; i < N; i++) {
        const MemberRow& r = rows[i];
        const size_t at = constants + i;
        const BuiltinMember& b = m->members[at];
        EXPECT_STREQ(m->memberNames[at], r.name);
        EXPECT_EQ(FindBuiltinMember(moduleId, r.name), int(at)) << r.name;
        EXPECT_EQ(b.type, uint32_t(TYPE_BUILTIN)) << r.name;
        EXPECT_EQ(b.required, r.required) << r.name;
        EXPECT_EQ(b.optional, r.optional) << r.name;
        EXPECT_EQ(b.flags, CELL_STATIC | r.flags) << r.name;
        ASSERT_NE(b.signature, nullptr) << r.name;
        EXPECT_EQ(b.signature->result, r.result) << r.name;
        for (int a = 0; a < 6; a++)
            EXPECT_EQ(b.signature->args[a], r.args[a]) << r.name << " " << a;
    }
}

// The method record of a standard-library object, or NULL.
inline const BuiltinMember* MethodOf(Value object, const char* name) {
    Value cls = FromCell(ClassById(InstanceClassId(AsCell(object))));
    ClassMember* member = FindClassMember(cls, HashName(name));
    return member ? reinterpret_cast<const BuiltinMember*>(AsCell(member->value)) : nullptr;
}

// Calls a method the way the engine does: the object first.
inline Value CallMethod(Value object, const char* name, std::initializer_list<Value> args) {
    const BuiltinMember* m = MethodOf(object, name);
    EXPECT_NE(m, nullptr) << name;
    if (!m) return VALUE_NONE;
    Value argv[8] = {object};
    int n = 1;
    for (Value v : args) argv[n++] = v;
    return m->handler.fn(argv, n);
}

}  // namespace pelkor::test
