// The Object, Class and Type modules' tables are complete.
#include <gtest/gtest.h>

#include "core/modules.h"
#include "module_table_support.h"

namespace pelkor {
namespace {

using test::MemberRow;
// Flags given beside CELL_STATIC, which ExpectModuleTable adds itself; a row with 0 here therefore
// expects CELL_STATIC alone.
constexpr uint32_t P = MEMBER_PURE, J = MEMBER_JIT_CALLABLE, OR_ = MEMBER_OBJECT_RESULT;
// Masks are unions of type bits. By the values in kTypeConstants, OL is Object 0x20 with Class
// 0x1000000 and Instance 0x2000000, and CI is the last two. OL lacks the Module bit 0x40000, so it
// is narrower than the ObjectLike constant, 0x3040020.
constexpr uint32_t ANY = TYPE_ANY, OL = 0x3000020, FN = TYPE_CALLABLE, OB = TYPE_OBJECT,
                   STR = TYPE_STRING, AR = TYPE_ARRAY, BO = TYPE_BOOL, IN = TYPE_INT,
                   INST = TYPE_INSTANCE, CLS = TYPE_CLASS, CI = 0x3000000;
constexpr uint8_t V = ARGS_VARIADIC;

// Order matters: row i must sit at index i of the module's table. Argument masks left out of a row
// are zero and are compared too, so a signature with a mask in an unused slot fails.
const MemberRow kObject[] = {
    {"Clone", 1, 0, 0, ANY, {ANY}},
    {"Keys", 1, 0, 0, AR, {OL}},
    {"Values", 1, 0, 0, AR, {OL}},
    {"Entries", 1, 0, 0, AR, {OL}},
    {"Count", 1, 0, J, IN, {OL}},
    {"HasKey", 2, 0, J, BO, {OB, STR}},
    {"TryGet", 3, 0, 0, ANY, {OB, STR, ANY}},
    {"Delete", 2, 0, 0, BO, {OB, STR}},
    {"Clear", 1, 0, 0, BO, {OB}},
    {"Merge", 2, 0, 0, BO, {OB, OB}},
    {"Freeze", 1, 0, 0, BO, {OB}},
    {"IsFrozen", 1, 0, J, BO, {OB}},
    {"Select", 2, 0, 0, OB, {OB, FN}},
    {"Where", 2, 0, 0, OB, {OB, FN}},
    {"MapKeys", 2, 0, 0, OB, {OB, FN}},
    {"Invert", 1, 0, 0, OB, {OB}},
    {"Reduce", 3, 0, 0, ANY, {OB, FN, ANY}},
    {"Any", 2, 0, 0, BO, {OB, FN}},
    {"All", 2, 0, 0, BO, {OB, FN}},
    {"Pick", 2, 0, 0, OB, {OB, AR}},
    {"FromKeys", 2, 0, 0, OB, {AR, ANY}},
    {"FromEntries", 1, 0, 0, OB, {AR}},
    {"IsNil", 1, 0, P, BO, {ANY}},
    {"NotNil", 1, 0, P, BO, {ANY}},
};

// For the variadic Invoke and New, the masks cover just the fixed arguments; the slots after them
// are expected to be zero.
const MemberRow kClass[] = {
    {"Of", 1, 0, 0, CLS, {CI}},
    {"GetBase", 1, 0, 0, CLS, {CI}},
    {"GetName", 1, 0, 0, STR, {CI}},
    {"Name", 1, 0, 0, STR, {CI}},
    {"IsInstance", 1, 0, P, BO, {ANY}},
    {"IsClass", 1, 0, P, BO, {ANY}},
    {"InstanceOf", 2, 0, J, BO, {INST, CLS}},
    {"SubclassOf", 2, 0, J, BO, {CLS, CLS}},
    {"Fields", 1, 0, 0, AR, {INST}},
    {"StaticMethods", 1, 0, 0, AR, {CLS}},
    {"InstanceMethods", 1, 0, 0, AR, {CLS}},
    {"AllMethods", 1, 0, 0, AR, {CI}},
    {"HasMethod", 2, 0, 0, BO, {CI, STR}},
    {"GetField", 2, 0, 0, ANY, {INST, STR}},
    {"SetField", 3, 0, 0, BO, {INST, STR, ANY}},
    {"GetMethod", 2, 0, 0, ANY, {CI, STR}},
    {"Invoke", 2, V, 0, ANY, {CI, STR}},
    {"Instantiate", 1, 0, 0, INST, {STR}},
    {"New", 1, V, 0, INST, {CLS | STR}},
    {"Define", 2, 0, 0, CLS, {STR, OB}},
};

// Rows run left to right, then down, and follow the constants in the module's table: Is is at
// index 24, Name at 25. The third mask of Assert, its optional argument, is zero.
const MemberRow kTypeFunctions[] = {
    {"Is", 2, 0, P, BO, {ANY, IN}},        {"Name", 1, 0, P | OR_, STR, {ANY}},
    {"Assert", 2, 1, P, BO, {ANY, IN, 0}}, {"Of", 1, 0, P, IN, {ANY}},
    {"NameOf", 1, 0, P | OR_, STR, {IN}},  {"IsInt", 1, 0, P, BO, {ANY}},
    {"IsFloat", 1, 0, P, BO, {ANY}},       {"IsNumber", 1, 0, P, BO, {ANY}},
    {"IsString", 1, 0, P, BO, {ANY}},      {"IsBool", 1, 0, P, BO, {ANY}},
    {"IsChar", 1, 0, P, BO, {ANY}},        {"IsNil", 1, 0, P, BO, {ANY}},
    {"IsArray", 1, 0, P, BO, {ANY}},       {"IsObject", 1, 0, P, BO, {ANY}},
    {"IsFunction", 1, 0, P, BO, {ANY}},    {"IsCallable", 1, 0, P, BO, {ANY}},
    {"IsInstance", 1, 0, P, BO, {ANY}},    {"IsClass", 1, 0, P, BO, {ANY}},
    {"IsFiber", 1, 0, P, BO, {ANY}},       {"IsStream", 1, 0, P, BO, {ANY}},
    {"IsBlock", 1, 0, P, BO, {ANY}},       {"IsException", 1, 0, P, BO, {ANY}},
    {"IsModule", 1, 0, P, BO, {ANY}},
};

struct Constant {
    const char* name;
    // Compared with the integer kept in the member's handler.i.
    int64_t value;
};
// The last four are unions of the single bits above them: Number 0xC is Float 4 with Int 8, and
// Numeric 0x8E adds Char 2 and Bool 0x80. A type bit that moves must be changed in its unions as
// well.
const Constant kTypeConstants[] = {
    {"Nil", 0x1},
    {"Bool", 0x80},
    {"Char", 0x2},
    {"Int", 0x8},
    {"Float", 0x4},
    {"String", 0x10},
    {"Array", 0x40},
    {"Object", 0x20},
    {"Function", 0x10000},
    {"BuiltinFunction", 0x20000},
    {"FFIFunction", 0x800000},
    {"BoundMethod", 0x100000},
    {"Class", 0x1000000},
    {"Instance", 0x2000000},
    {"Module", 0x40000},
    {"Fiber", 0x400000},
    {"Exception", 0x80000},
    {"Stream", 0x4000000},
    {"Block", 0x100},
    {"Pointer", 0x200000},
    {"Number", 0xC},
    {"Numeric", 0x8E},
    {"Callable", 0x930000},
    {"ObjectLike", 0x3040020},
};

TEST(ReflectionModules, ObjectTable) {
    EXPECT_EQ(g_builtinModules[MOD_OBJECT], &kObjectModule);
    test::ExpectModuleTable(MOD_OBJECT, kObject);
}

TEST(ReflectionModules, ClassTable) {
    EXPECT_EQ(g_builtinModules[MOD_CLASS], &kClassModule);
    test::ExpectModuleTable(MOD_CLASS, kClass);
}

// The constants come first in this table and have no signature to check, so they are compared in a
// loop of their own and the functions are checked from the offset after them.
TEST(ReflectionModules, TypeTable) {
    EXPECT_EQ(g_builtinModules[MOD_TYPE], &kTypeModule);
    const size_t constants = sizeof kTypeConstants / sizeof kTypeConstants[0];
    ASSERT_EQ(constants, 24u);
    // A fatal assertion in the helper ends the helper but not this test, so the constants below
    // are still compared.
    test::ExpectModuleTable(MOD_TYPE, kTypeFunctions, constants);
    for (size_t i = 0; i < constants; i++) {
        const BuiltinMember& b = kTypeModule.members[i];
        EXPECT_STREQ(kTypeModule.memberNames[i], kTypeConstants[i].name);
        EXPECT_EQ(b.flags, uint32_t(CELL_STATIC));
        EXPECT_EQ(b.type, uint32_t(TYPE_INT));
        // A constant's record holds its value in the handler field, where a function's record
        // holds its entry point.
        EXPECT_EQ(b.handler.i, kTypeConstants[i].value) << kTypeConstants[i].name;
    }
}

}  // namespace
}  // namespace pelkor
