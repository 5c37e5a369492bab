// Builtin-module lookups over a small test table, and host-module registration
// with every refusal leaving the registry unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "core/hash.h"
#include "core/modules.h"

namespace pelkor {
namespace {

// Stands in wherever a function pointer is required; the tests look functions up and compare
// records but do not call it.
Value Handler(Value*, int) { return 0; }

const BuiltinSignature kSig = {TYPE_INT, {TYPE_ARRAY, 0, 0, 0, 0, 0}, 0};
// The position in this array is the member index that the lookups return, so kArrayNames must list
// the names in the same order and the 3 in kTestArray must match both. "Sort" is second in each
// and is therefore found as 1.
const BuiltinMember kArrayMembers[] = {
    BuiltinFn(Handler, 1, 0, kSig, MEMBER_PURE),
    BuiltinFn(Handler, 2, 1, kSig),
    BuiltinIntConstant(3),
};
const char* const kArrayNames[] = {"Length", "Sort", "Max"};
const BuiltinModule kTestArray = {"Array", kArrayMembers, kArrayNames, 3};

// Runs each test on a copy of the real module table in which only the Array entry is replaced, so
// every module keeps its id. The copy lives in the fixture, so TearDown must point
// g_builtinModules back to the real table before the fixture goes away.
struct RegistryTest : ::testing::Test {
    const BuiltinModule* table[BUILTIN_MODULE_COUNT];
    void SetUp() override {
        for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) table[i] = kBuiltinModuleTable[i];
        table[MOD_ARRAY] = &kTestArray;
        g_builtinModules = table;
        // Member indexes built for another table would answer for the wrong members, so they are
        // reset whenever the table changes, here and in TearDown.
        ResetBuiltinMemberIndexes();
    }
    void TearDown() override {
        // Host modules are global too; one left over would break the exact module counts in the
        // next test.
        FreeHostModules();
        ResetBuiltinMemberIndexes();
        g_builtinModules = kBuiltinModuleTable;
    }
};

HostFunctionEntry Entry(const char* name, uint8_t required = 0, uint8_t optional = 0) {
    // Zeroes every field that is not set below. A return or parameter kind of 0 means any, so a
    // plain entry has an unrestricted signature.
    HostFunctionEntry e = {};
    e.name = name;
    e.function = Handler;
    e.required = required;
    e.optional = optional;
    return e;
}

TEST_F(RegistryTest, ModuleIdsFollowTheTable) {
    // The position in this list is the expected id. The loop below runs to BUILTIN_MODULE_COUNT,
    // so a module added to the table needs its name added here at the same position.
    const char* names[] = {
        "Object", "VM",      "Array",   "Hash",  "Json",      "Math",        "Net",       "String",
        "Stream", "Timers",  "Console", "Debug", "File",      "Path",        "Directory", "Time",
        "Os",     "Buffer",  "Regex",   "Fiber", "Scheduler", "Collections", "Memory",    "Event",
        "Crypto", "Convert", "Class",   "Ffi",   "FileWatch", "Type",        "Char",      "Random"};
    for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) EXPECT_EQ(FindBuiltinModule(names[i]), i);
    EXPECT_EQ(FindBuiltinModule("Math"), 5);
    // Names are matched with case, and a null name is answered with -1 like an unknown one.
    EXPECT_EQ(FindBuiltinModule("math"), -1);
    EXPECT_EQ(FindBuiltinModule(nullptr), -1);
}

TEST_F(RegistryTest, MembersByNameAndHash) {
    EXPECT_EQ(FindBuiltinMember(MOD_ARRAY, "Sort"), 1);
    EXPECT_EQ(FindBuiltinMember(MOD_ARRAY, "sort"), -1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(LookupBuiltinMemberByHash(MOD_ARRAY, HashName(kArrayNames[i])), i);
    }
    EXPECT_EQ(LookupBuiltinMemberByHash(MOD_ARRAY, HashName("Nope")), -1);
    // A module id beyond the table is answered with -1, as an unknown member is.
    EXPECT_EQ(LookupBuiltinMemberByHash(64, HashName("Sort")), -1);
    EXPECT_EQ(LookupBuiltinMemberByHash(MOD_MATH, HashName("Pi")), -1);  // empty module
}

TEST_F(RegistryTest, BuiltinNames) {
    // The address of a builtin's member record serves directly as its Value, so no cell has to be
    // made for the lookup of its name.
    EXPECT_STREQ(GetBuiltinName(reinterpret_cast<Value>(&kArrayMembers[1])), "Array.Sort");
    HostFunctionEntry e = Entry("Twice", 1);
    ASSERT_EQ(RegisterHostModule("Host", &e, 1), 0);
    // The head of the module list can be passed as the module because "Host" is the only one
    // registered.
    Value host = FindHostFunctionByHash(GetHostModuleList(), uint32_t(HashName("Twice")));
    ASSERT_NE(host, 0u);
    EXPECT_STREQ(GetBuiltinName(host), "<unknown builtin>");
    // A small integer is no record address, so the name lookup has to tell it apart before reading
    // anything through it.
    EXPECT_STREQ(GetBuiltinName(MakeInt(1)), "<unknown builtin>");
}

TEST_F(RegistryTest, HostModuleRecords) {
    HostFunctionEntry entries[2] = {Entry("Add", 2), Entry("Log", 1, 2)};
    entries[0].returnKind = TYPE_INT;
    entries[0].paramKinds[0] = TYPE_INT;
    // Of these flags only MEMBER_PURE is kept in the record. CELL_STATIC, which the entry does not
    // ask for, is added by the registration.
    entries[0].flags = MEMBER_PURE | MEMBER_OBJECT_RESULT | 0x4000;
    ASSERT_EQ(RegisterHostModule("Calc", entries, 2), 0);
    HostModule* m = FindHostModuleByName("Calc");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetHostModuleCount(), 1);
    EXPECT_EQ(FindHostModuleByHash(uint32_t(HashName("Calc"))), m);
    EXPECT_EQ(FindHostFunctionIndex(m, "Log"), 1);
    EXPECT_EQ(FindHostFunctionIndex(m, "log"), -1);
    EXPECT_EQ(FindHostFunctionIndex(nullptr, "Log"), -1);
    const BuiltinMember& add = m->functions[0];
    EXPECT_EQ(add.flags, uint32_t(CELL_STATIC | MEMBER_PURE));  // only 0x80 and 0x200 taken
    EXPECT_EQ(add.count, 1);
    EXPECT_EQ(add.type, uint32_t(TYPE_BUILTIN));
    EXPECT_EQ(add.signature->result, uint32_t(TYPE_INT));
    EXPECT_EQ(add.signature->args[0], uint32_t(TYPE_INT));
    // A kind of 0 in the entry becomes 0xFFFFFFFF in the record. The second parameter of "Add" was
    // left at 0, so it accepts any kind.
    EXPECT_EQ(add.signature->args[1], 0xFFFFFFFFu);
    EXPECT_EQ(m->functions[1].signature->result, 0xFFFFFFFFu);  // return kind 0 is any
    EXPECT_EQ(m->functions[1].signature->flags, 0u);
    EXPECT_EQ(m->functions[1].optional, 2);
    // The record is a Value whose cell fields line up.
    Value fn = FindHostFunctionByHash(m, uint32_t(HashName("Log")));
    EXPECT_TRUE(IsBuiltinFunction(fn));
    // The low byte of aux is the number of required parameters, 1 for "Log"; its 2 optional ones
    // are kept in a field of their own.
    EXPECT_EQ(AsCell(fn)->aux & 0xFF, 1u);
}

TEST_F(RegistryTest, RefusalsChangeNothing) {
    HostFunctionEntry ok = Entry("F");
    ASSERT_EQ(RegisterHostModule("First", &ok, 1), 0);
    // 4 required and 3 optional parameters make seven, one more than the six kinds a signature
    // holds. The entry after it reaches seven with required ones alone.
    HostFunctionEntry tooMany = Entry("G", 4, 3);
    HostFunctionEntry sevenRequired = Entry("G", 7, 0);
    HostFunctionEntry noName = Entry("");
    HostFunctionEntry noFunction = Entry("G");
    noFunction.function = nullptr;
    // Each twin would be accepted alone. The second one is refused with -2 because its name is
    // already taken within the same module.
    HostFunctionEntry twins[2] = {Entry("Same"), Entry("Same")};
    // -1 stands for malformed input and -2 for a name already in use, by a builtin module such as
    // "String", by a registered one, or by a sibling function. The row with count 256 points at a
    // single entry, so the count has to be refused before the entries are walked.
    struct Case {
        const char* name;
        const HostFunctionEntry* entries;
        int count;
        int expected;
    } cases[] = {
        {nullptr, &ok, 1, -1}, {"", &ok, 1, -1},          {"M", nullptr, 1, -1},
        {"M", &ok, 0, -1},     {"M", &ok, 256, -1},       {"String", &ok, 1, -2},
        {"First", &ok, 1, -2}, {"M", &tooMany, 1, -1},    {"M", &sevenRequired, 1, -1},
        {"M", &noName, 1, -1}, {"M", &noFunction, 1, -1}, {"M", twins, 2, -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegisterHostModule(c.name, c.entries, c.count), c.expected)
            << (c.name ? c.name : "(null)");
        // Checked after every case, so a refusal that left a half-built module in the list shows
        // up at the row that caused it.
        EXPECT_EQ(GetHostModuleCount(), 1);
        EXPECT_EQ(GetHostModuleList(), FindHostModuleByName("First"));
        EXPECT_EQ(FindHostModuleByName("M"), nullptr);
    }
    FreeHostModules();
    EXPECT_EQ(GetHostModuleCount(), 0);
    EXPECT_EQ(GetHostModuleList(), nullptr);
}

// Two different names whose low 32 hash bits agree (found by the birthday bound).
std::pair<std::string, std::string> CollidingNames() {
    std::unordered_map<uint32_t, std::string> seen;
    // Has no upper bound but must end, as there are only 2^32 possible keys. With evenly spread
    // hashes a match is expected after roughly 80,000 names.
    for (int i = 0;; i++) {
        std::string name = "n" + std::to_string(i);
        // emplace leaves an existing entry alone, so on a match it->second is still the earlier
        // name. The two names differ because i does.
        auto [it, fresh] = seen.emplace(uint32_t(HashName(name.c_str())), name);
        if (!fresh) return {it->second, name};
    }
}

TEST_F(RegistryTest, HashCollisionsAreRefused) {
    auto [a, b] = CollidingNames();
    HostFunctionEntry ok = Entry("F");
    ASSERT_EQ(RegisterHostModule(a.c_str(), &ok, 1), 0);
    // -3 is kept apart from -2: the name is new, but lookups by 32-bit hash could not tell it from
    // the registered one.
    EXPECT_EQ(RegisterHostModule(b.c_str(), &ok, 1), -3);
    // The same rule holds for two functions inside one module. The module name "Other" is free, so
    // the refusal comes from the pair.
    HostFunctionEntry pair[2] = {Entry(a.c_str()), Entry(b.c_str())};
    EXPECT_EQ(RegisterHostModule("Other", pair, 2), -3);
    EXPECT_EQ(GetHostModuleCount(), 1);
}

}  // namespace
}  // namespace pelkor
