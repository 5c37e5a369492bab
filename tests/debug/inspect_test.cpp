// Value inspection: paths in a frame, the one-line texts, type names and
// children of arrays, objects and instances.
#include "debug/inspect.h"

#include <gtest/gtest.h>

#include <string>

#include "../vm/vm_test_support.h"
#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "vm/frame.h"

namespace pelkor {
namespace {

// Builds one call frame by hand and checks how the values in it are found by path, shown as text
// and split into children. SetUp fills the chunk's name table, the frame's slots and one global.
// Text takes a path through evaluation and formatting in one go, while the children test calls
// those steps itself. A shared index joins each name to its slot, so the two tables must grow
// together.
struct Inspection : test::VmFixture {
    Chunk* chunk = nullptr;
    CallFrame frame = {};
    Value instance = 0;

    // Name and value go under the same index, and count follows slotsInUse: the first call fills
    // index 0 and sets count to 1. The slot takes over the caller's reference, which TearDown
    // releases.
    void Local(const char* name, Value v) {
        int i = frame.slotsInUse++;
        chunk->debugNames->names[i] = DupCString(name);
        chunk->debugNames->count = uint8_t(i + 1);
        frame.slots[i] = v;
    }

    void SetUp() override {
        test::VmFixture::SetUp();
        chunk = NewChunk();
        if (!chunk->debugNames) {
            chunk->debugNames = static_cast<ChunkDebugNames*>(AllocMemory(sizeof(ChunkDebugNames)));
        }
        frame.chunk = chunk;
        Value list = NewArray(3);
        // The elements are 10, 20 and 30, so a.b[2] must give 30 and a.b[3] is the first index out
        // of range.
        for (int i = 1; i <= 3; i++) AppendToArray(list, MakeInt(i * 10), 0);
        Value a = NewObject();
        SetObjectStringKey(a, NewString("b"), list);
        SetObjectStringKey(a, NewString("name"), NewString("x"));
        Local("a", a);
        Local("s", NewString("hi\xC8"));
        Value ints = NewIntArray(2);
        // The value is 4611686018427387909. Doubles of this size lie 1024 apart, so a detour
        // through double would lose the 5 and fail the test.
        static_cast<int64_t*>(AsCell(ints)->payloadB.p)[1] = (int64_t(1) << 62) + 5;
        Local("ints", ints);
        Value floats = NewFloatArray(2);
        static_cast<double*>(AsCell(floats)->payloadB.p)[1] = 2.5;
        Local("floats", floats);
        Value cls = NewClass();
        GetClassRecord(cls)->name = NewString("Point");
        DefineClassMember(cls, HashName("x"), MEMBER_FIELD, MakeInt(0), NewString("x"));
        DefineClassMember(cls, HashName("y"), MEMBER_FIELD, MakeInt(0), NewString("y"));
        instance = NewInstance(cls);
        // Both fields default to 0, so reading 7 from p.y proves that the instance's own value is
        // used.
        SetInstanceField(instance, HashName("y"), MakeInt(7));
        Local("p", instance);
        // Only the local reference goes here. The tests still inspect p as a Point, so the
        // instance has to keep its class alive.
        ReleaseValue(cls);
        DefineInScope(g_rootScope, HashName("answer"), MakeInt(42));
    }
    // Values and chunk are released while the base fixture is still up, the reverse of the order
    // in SetUp.
    void TearDown() override {
        for (int i = 0; i < frame.slotsInUse; i++) ReleaseValue(frame.slots[i]);
        FreeChunk(chunk);
        ReleaseDebugInspection();
        test::VmFixture::TearDown();
    }

    std::string Text(const char* path, std::string* error = nullptr) {
        DebugValue v;
        const char* failure = nullptr;
        EvaluateVariablePath(&v, &frame, path, &failure);
        if (error) *error = failure ? failure : "";
        // A failed path must leave no stale value in v. This has to be an EXPECT, because a fatal
        // ASSERT can't be used in a function that returns a value.
        if (failure) EXPECT_EQ(v.kind, DEBUG_VALUE_NONE) << path;
        char buffer[512];
        FormatDebugValue(buffer, sizeof buffer, v);
        return buffer;
    }
};

TEST_F(Inspection, PathsResolveInTheFrame) {
    struct Case {
        const char* path;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"a.b[2]", "30", ""},
        {"a.name", "\"x\"", ""},
        {"a.b", "array(3)", ""},
        {"s[0]", "'h'", ""},
        {"s[2]", "\\u{C8}", ""},
        {"ints[1]", "4611686018427387909", ""},
        {"ints[0]", "0", ""},
        {"floats[1]", "2.5", ""},
        {"p", "Point {2 fields}", ""},
        {"p.y", "7", ""},
        {"answer", "42", ""},  // a global
        {"a b", "<unavailable>", "unexpected character in path"},
        {"1a", "<unavailable>", "expected a variable name"},
        {"a.b[", "<unavailable>", "expected '[<integer>]'"},
        {"a.b[1", "<unavailable>", "expected '[<integer>]'"},
        {"a.b[3]", "<unavailable>", "index out of range"},
        {"a.b[-1]", "<unavailable>", "index out of range"},
        {"s[3]", "<unavailable>", "index out of range"},
        {"a[0]", "<unavailable>", "value is not indexable"},
        {"a.", "<unavailable>", "expected a field name after '.'"},
        {"a.missing", "<unavailable>", "no such field"},
        {"s.x", "<unavailable>", "value has no fields"},
        {"s[0].x", "<unavailable>", "value has no members"},
        {"nope", "<unavailable>", "no such variable in this frame"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Text(c.path, &error), c.text) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST_F(Inspection, TypeNamesAndChildren) {
    DebugValue v;
    const char* error = nullptr;
    EvaluateVariablePath(&v, &frame, "a", &error);
    ASSERT_EQ(error, nullptr);
    EXPECT_STREQ(DebugValueTypeName(v), "object");
    ASSERT_EQ(DebugValueChildCount(v), 2);
    DebugValue child;
    char name[64];
    DebugValueChild(&child, 0, name, sizeof name, v);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(DebugValueChildCount(child), 3);
    DebugValueChild(&child, 1, name, sizeof name, v);
    EXPECT_STREQ(name, "name");
    // Index 2 is one past the last child. The name must come back empty rather than still hold the
    // text of the call before.
    DebugValueChild(&child, 2, name, sizeof name, v);
    EXPECT_EQ(child.kind, DEBUG_VALUE_NONE);
    EXPECT_STREQ(name, "");

    EvaluateVariablePath(&v, &frame, "p", &error);
    ASSERT_EQ(DebugValueChildCount(v), 2);
    DebugValueChild(&child, 1, name, sizeof name, v);
    EXPECT_STREQ(name, "y");
    char text[64];
    FormatDebugValue(text, sizeof text, child);
    EXPECT_STREQ(text, "7");

    EvaluateVariablePath(&v, &frame, "floats", &error);
    DebugValueChild(&child, 1, name, sizeof name, v);
    EXPECT_STREQ(name, "[1]");
    EXPECT_EQ(child.kind, DEBUG_VALUE_FLOAT);
    EXPECT_STREQ(DebugValueTypeName(child), "float");
    EXPECT_STREQ(DebugValueTypeName({DEBUG_VALUE_BYTE, 0, 0, 65}), "char");
    EXPECT_STREQ(DebugValueTypeName({DEBUG_VALUE_VALUE, 0, 0, 0}), "nil");
    EXPECT_STREQ(DebugValueTypeName({DEBUG_VALUE_NONE, 0, 0, 0}), "");
    EXPECT_EQ(DebugValueChildCount({DEBUG_VALUE_FLOAT, 0, 1.0, 0}), 0);
}

TEST_F(Inspection, AFrameWithoutNamesStillFindsGlobals) {
    ChunkDebugNames* names = chunk->debugNames;
    // Slot 0 still holds a, but without the table nothing links the name to it. The global is
    // found through the root scope and needs no table.
    chunk->debugNames = nullptr;
    EXPECT_EQ(LookupDebugVariable(&frame, "a"), Value(0));
    EXPECT_EQ(Text("answer"), "42");
    // The table goes back before TearDown, so that FreeChunk gets the chunk as SetUp left it.
    chunk->debugNames = names;
}

}  // namespace
}  // namespace pelkor
