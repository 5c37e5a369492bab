// The VM module's member table: every member with its counts, flags and
// signature masks, and the signature text shared by the descriptions.
// Behaviour is covered by the script tests under tests/scripts/stdlib/vm/.
#include <gtest/gtest.h>

#include "core/modules.h"
#include "core/value.h"
#include "stdlib/system/vm_module.h"
#include "../../core/test_support.h"
#include "../data/module_table_support.h"

namespace pelkor {
namespace {

using VmModuleTest = test::CoreFixture;

// Pins the public face of the VM module as a hand-written table, which ExpectModuleTable compares
// with the registered module MOD_VM. The short mask names keep each row on a line: name, required
// count, optional count, flags, result mask and argument masks. A member that is added or changed
// in the module therefore needs the same edit in kVmRows. The second test checks the text form of
// such signatures separately, with made-up masks.
constexpr uint32_t S = TYPE_STRING, I = TYPE_INT, B = TYPE_BOOL, O = TYPE_OBJECT, NIL = TYPE_NIL;
constexpr uint32_t ANY = 0xFFFFFFFFu;
constexpr uint32_t CALLABLE = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION;

// Import, for example, takes two strings and one optional argument of any kind, and returns a
// module. ARGS_VARIADIC in the optional column stands for an open-ended list, not a count.
const test::MemberRow kVmRows[] = {
    {"Import", 2, 1, 0, TYPE_MODULE, {S, S, ANY}},
    {"Compile", 1, ARGS_VARIADIC, 0, TYPE_FUNCTION, {S, ANY, ANY, ANY, ANY, ANY}},
    {"Eval", 1, ARGS_VARIADIC, 0, ANY, {S, ANY, ANY, ANY, ANY, ANY}},
    {"Exit", 1, 0, 0, NIL, {I}},
    {"CompactMemory", 0, 0, 0, NIL, {}},
    {"PeakAllocations", 0, 0, 0, I, {}},
    {"CurrentAllocations", 0, 0, 0, I, {}},
    {"OnSignal", 2, 0, 0, B, {I, CALLABLE}},
    {"PatchFunction",
     2,
     0,
     0,
     B,
     {TYPE_FUNCTION, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION}},
    {"GetStartTimeMs", 0, 0, 0, I, {}},
    {"GetFunctionInfo", 1, 0, 0, O, {CALLABLE}},
    {"GetModuleInfo", 1, 0, 0, O | NIL, {S}},
    {"MemoryStats", 0, 0, 0, O, {}},
    {"SignalNumber", 1, 0, 0, I | NIL, {S}},
    {"SignalName", 1, 0, 0, S | NIL, {I}},
    {"RaiseSignal", 1, 0, 0, B, {I}},
    {"NotifyHost", 1, 1, 0, B, {I, ANY}},
    {"Version", 0, 0, 0, I, {}},
};

TEST_F(VmModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndMasks) {
    test::ExpectModuleTable(MOD_VM, kVmRows);
}

TEST_F(VmModuleTest, SignatureTexts) {
    const uint32_t masks[] = {TYPE_INT, TYPE_STRING};
    char out[512];
    // One required and one optional parameter use one mask each, and the optional one gets a
    // question mark.
    FormatBuiltinSignature("Mod.Name", 1, 1, masks, 6, TYPE_BOOL, out);
    EXPECT_STREQ(out, "fn Mod.Name(int, string?) - bool");
    // A null name leaves just "fn", and without masks each parameter reads "any".
    FormatBuiltinSignature(nullptr, 2, 0, nullptr, 16, 0xFFFFFFFFu, out);
    EXPECT_STREQ(out, "fn(any, any) - any");
    FormatBuiltinSignature("F", 3, 0, masks, 1, TYPE_INT, out);  // the limit cuts the list
    EXPECT_STREQ(out, "fn F(int) - int");
}

}  // namespace
}  // namespace pelkor
