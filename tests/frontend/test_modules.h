// Test helper: the builtin registry with a small Math module of known
// members (the module tables themselves live above the front end), every
// other module an empty placeholder, for the analyser's member checks.
#pragma once

#include "core/modules.h"

namespace pelkor::test {

inline Value NoHandler(Value*, int) { return 0; }

constexpr BuiltinSignature kSqrtSignature = {TYPE_FLOAT, {TYPE_NUMBER}, 0};
constexpr BuiltinSignature kMaxSignature = {TYPE_NUMBER, {TYPE_NUMBER}, 0};
constexpr BuiltinSignature kNowSignature = {TYPE_INT, {}, 0};
constexpr BuiltinSignature kJoinSignature = {TYPE_STRING, {TYPE_ARRAY, TYPE_STRING}, 0};

constexpr BuiltinMemberRow kTestMathRows[] = {
    {"Sqrt", BuiltinFn(NoHandler, 1, 0, kSqrtSignature, MEMBER_PURE)},
    {"Max", BuiltinFn(NoHandler, 1, ARGS_VARIADIC, kMaxSignature, MEMBER_PURE)},
    {"Now", BuiltinFn(NoHandler, 0, 0, kNowSignature)},
    {"Join", BuiltinFn(NoHandler, 1, 1, kJoinSignature)},
    {"Pi", BuiltinFloatConstant(3.141592653589793)},
    {"Rounding.Nearest", BuiltinIntConstant(0)},
};
constexpr auto kTestMathTable = MakeBuiltinMemberTable(kTestMathRows);
inline const BuiltinModule kTestMathModule = MakeBuiltinModule(MOD_MATH, kTestMathTable);

// Installs the table for the life of the record.
struct TestModules {
    const BuiltinModule* table[BUILTIN_MODULE_COUNT];
    const BuiltinModule* const* saved;
    uint32_t savedCount;
    TestModules() : saved(g_builtinModules), savedCount(g_builtinModuleCount) {
        for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) table[i] = kBuiltinModuleTable[i];
        table[MOD_MATH] = &kTestMathModule;
        g_builtinModules = table;
        g_builtinModuleCount = BUILTIN_MODULE_COUNT;
        ResetBuiltinMemberIndexes();
    }
    ~TestModules() {
        g_builtinModules = saved;
        g_builtinModuleCount = savedCount;
        ResetBuiltinMemberIndexes();
    }
    TestModules(const TestModules&) = delete;
    TestModules& operator=(const TestModules&) = delete;
};

}  // namespace pelkor::test
