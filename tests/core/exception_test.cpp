// Error messages and exception names, the Exception class and its methods, stack
// traces and the uncaught-exception report, over a stand-in current fiber.
#include <cstring>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/exception.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/print.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

// A fake fiber: a few frames and a pending-exception slot.
struct FakeFiber {
    // While this is false, BuildStackTrace gives nil and a raise ends as one line on standard
    // error. SetUp resets it, so a test that wants a current fiber sets it to true.
    bool present = false;
    uint32_t id = 7;
    // Index 0 becomes the first line of a trace. The name pointers are borrowed, so the text
    // behind them must outlive the call that builds the trace.
    std::vector<StackFrameView> frames;
    // Owns one reference; 0 means that nothing is pending.
    Value pending = 0;
    int unwound = 0;
    int postMortems = 0;
};
// The lambdas in FakeView capture nothing, so they reach the fake's state through this one global.
// SetUp assigns a new FakeFiber before each test.
FakeFiber g_fake;

FiberView FakeView() {
    FiberView v = {};
    // The id is written even when no fiber is present. The last part of UnhandledReport relies on
    // this: the report must print 0 there, not the 7 left in the out parameter.
    v.current = [](uint32_t* id) {
        *id = g_fake.id;
        return g_fake.present;
    };
    v.frameCount = [] { return int(g_fake.frames.size()); };
    // No range check, so the caller must keep i below frameCount.
    v.frame = [](int i, StackFrameView* out) {
        *out = g_fake.frames[size_t(i)];
        return true;
    };
    // The chunk pointer is compared and not dereferenced, so made-up addresses will do. 0x1000 has
    // a name; any other address gives null, which leads to "<anon>" in a trace.
    v.nameOfChunk = [](const void* chunk) -> const char* {
        return chunk == reinterpret_cast<const void*>(0x1000) ? "found" : nullptr;
    };
    v.pending = [] { return g_fake.pending; };
    // Takes over the caller's reference to e: the old pending value is released and the new one is
    // stored without a retain.
    v.setPending = [](Value e) {
        ReleaseValue(g_fake.pending);
        g_fake.pending = e;
    };
    // These two just count their calls. Since nothing is really unwound, the pending exception is
    // still there after a report and the test has to release it.
    v.unwindAndFinish = [] { g_fake.unwound++; };
    v.postMortem = [](Value) { g_fake.postMortems++; };
    return v;
}

struct ExceptionTest : test::CoreFixture {
    Scope* root = nullptr;
    void SetUp() override {
        test::CoreFixture::SetUp();
        g_throwHook = nullptr;  // raise through the fiber view
        g_fake = FakeFiber{};
        g_fiberView = FakeView();
        root = NewScope();
        g_rootScope = root;
        RegisterExceptionClass(root);
    }
    // Undoes SetUp from the inside out: the pending exception goes while the view and the scope
    // holding its class still exist, and the base fixture goes last.
    void TearDown() override {
        ReleaseValue(g_fake.pending);
        g_fake.pending = 0;
        g_fiberView = FiberView{};
        g_rootScope = nullptr;
        ReleaseScope(root);
        test::CoreFixture::TearDown();
    }
    // Gives "" for a missing or nil member and for one that is not a string, so an empty result
    // does not tell these cases apart. The member value is not released here; it still belongs to
    // e.
    std::string Field(Value e, const char* name) {
        Value v = GetMember(e, HashName(name));
        return v && IsString(v) ? StringBytes(AsCell(v)) : "";
    }
    // Calls a method of Exception on the receiver without running any VM code. Index 1 is
    // ToString, 2 is Name and any other number is StackTraceString.
    std::string CallString(int memberIndex, Value receiver) {
        ClassMember* m = FindClassMember(ExceptionClassValue(),
                                         HashName(memberIndex == 1   ? "ToString"
                                                  : memberIndex == 2 ? "Name"
                                                                     : "StackTraceString"));
        EXPECT_NE(m, nullptr);
        // A built-in method keeps its C++ function pointer in payloadA of its cell. The receiver
        // is passed as the first argument, so a method without parameters gets a count of 1.
        auto handler = reinterpret_cast<BuiltinHandler>(AsCell(m->value)->payloadA.p);
        Value args[1] = {receiver};
        Value s = handler(args, 1);
        // The text is copied out first, because the handler's result belongs to the caller and is
        // released on the next line.
        std::string text = IsString(s) ? StringBytes(AsCell(s)) : "<not a string>";
        ReleaseValue(s);
        return text;
    }
};

TEST(ErrorMessages, EveryCode) {
    // The position in this array is the error code, so a message inserted in the middle would
    // shift the codes of all that follow it.
    const char* expected[28] = {
        "Null-pointer access",
        "Division by zero",
        "Modulo by zero",
        "Invalid argument(s) - type or length mismatch",
        "Index out of bounds",
        "I/O-error",
        "Runtime-error",
        "Invalid state",
        "Out of memory",
        "Forbidden/Invalid memory-access",
        "Array/Object: maximum items exceeded",
        "Guard-check",
        "Stack full or empty",
        "Low-level I/O-error (descriptor error)",
        "Unsafe memory access is not enabled. Use --unsafe to allow.",
        "Nesting-level too deep",
        "Illegal instruction execution",
        "Out-of-chunk memory execution",
        "VM has run out of fibers",
        "Invalid assignment of const-object",
        "Checksum mismatch",
        "Attempt to call non-static method on class",
        "Type mismatch: value incompatible with typed array element type",
        "Assertion failed",
        "Instance field not declared - declare it with var/let in the class body",
        "Module disabled by the host application",
        "Fiber cancelled",
        "Execution interrupted by the host application",
    };
    for (int i = 0; i < 28; i++) EXPECT_STREQ(ErrorMessage(i), expected[i]) << i;
    // 28 and -1 are the nearest codes outside the range 0 to 27.
    EXPECT_STREQ(ErrorMessage(28), "Unknown error");
    EXPECT_STREQ(ErrorMessage(-1), "Unknown error");
    // Marks each code that has a name in the table. Of the 28 codes only 13, the descriptor error,
    // must stay unmarked, which is why the class has 27 constants.
    bool named[28] = {};
    for (const ExceptionName& e : kExceptionNames) named[e.code] = true;
    for (int i = 0; i < 28; i++) EXPECT_EQ(named[i], i != 13) << i;
}

TEST_F(ExceptionTest, ClassLayout) {
    Value cls = ExceptionClassValue();
    EXPECT_EQ(LookupInScope(root, HashName("Exception")), cls);
    EXPECT_TRUE(AsCell(cls)->flags & CELL_STATIC);
    ClassRecord* record = GetClassRecord(cls);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(StringBytes(AsCell(record->name)), "Exception");
    // Four methods come first, then 27 constants, then three fields. The loop below depends on
    // this order, and the three fields are the ones GetFieldCount reports for an instance.
    ASSERT_EQ(record->declaredCount, 4 + 27 + 3);
    EXPECT_EQ(record->declared[0].kind, MEMBER_METHOD);
    EXPECT_STREQ(StringBytes(AsCell(record->declared[0].name)), "constructor");
    EXPECT_STREQ(StringBytes(AsCell(record->declared[1].name)), "toString");
    for (int i = 0; i < 27; i++) {
        // Skips the four methods: name 0 is declared member 4 and name 26 is member 30. The
        // constant's value is the error code, which can differ from its place in the table.
        const ClassMember& m = record->declared[4 + i];
        EXPECT_EQ(m.kind, MEMBER_CONST);
        EXPECT_EQ(m.keyHash, HashName(kExceptionNames[i].name));
        EXPECT_EQ(ValueToInt(m.value), kExceptionNames[i].code);
    }
    EXPECT_EQ(kExceptionNames[14].code, 25);  // ModuleDenied is registered before NestingError
    Value e = NewException(3, "bad");
    // Slot 0 holds the code. Native code that reads it by slot number depends on the field order
    // staying as it is.
    EXPECT_EQ(GetInstanceSlot(e, 0), MakeInt(3));
    EXPECT_EQ(Field(e, "Error"), "bad");
    EXPECT_EQ(GetFieldCount(e), 3);
    ReleaseValue(e);
}

TEST_F(ExceptionTest, MethodsAndSubclassName) {
    // A null message is stored as nil, not as an empty string, and ToString then prints nothing
    // after the colon.
    Value e = NewException(7, nullptr);
    EXPECT_TRUE(IsNil(GetMember(e, HashName("Error"))));
    EXPECT_EQ(CallString(1, e), "Exception (code 7): ");
    EXPECT_EQ(CallString(2, e), "Exception");
    // A nil trace has to read as empty text, since an exception made without a current fiber has
    // no frames to show.
    SetMemberByHash(e, HashName("StackTrace"), NilValue());
    EXPECT_EQ(CallString(3, e), "");
    ReleaseValue(e);

    // The subclass is put together by hand. Its name and parentHash must be set before
    // BindParentClass, which looks for the parent by that hash.
    Value sub = NewClass();
    ClassRecord* record = GetClassRecord(sub);
    record->name = NewString("ParseError");
    record->parentHash = HashName("Exception");
    BindParentClass(sub);
    // No constructor runs here, so Code and Error are filled in by name. The strings are handed
    // over to the instance and go away with it.
    Value instance = NewInstance(sub);
    SetMemberByHash(instance, HashName("Code"), MakeInt(5));
    SetMemberByHash(instance, HashName("Error"), NewString("unexpected end"));
    // The handler comes from Exception, yet the printed name is that of the receiver's own class.
    EXPECT_EQ(CallString(1, instance), "ParseError (code 5): unexpected end");
    EXPECT_EQ(CallString(2, instance), "ParseError");
    ReleaseValue(instance);
    ReleaseValue(sub);
}

TEST_F(ExceptionTest, StackTraceLines) {
    g_fake.present = true;
    // One frame for each way to find a name: given directly, looked up from the chunk, or found in
    // neither place. The second frame also has no source, which drops the parentheses from its
    // line.
    g_fake.frames = {
        {"Main", "app.pk", nullptr, 12, 3},
        {nullptr, nullptr, reinterpret_cast<const void*>(0x1000), 40, -1},
        {nullptr, "lib.pk", reinterpret_cast<const void*>(0x2000), 0, 9},
    };
    Value trace = BuildStackTrace();
    ASSERT_TRUE(IsArray(trace));
    // For an array cell, aux is the element count and payloadB points to the elements.
    ASSERT_EQ(AsCell(trace)->aux, 3u);
    const char* expected[3] = {"at Main (app.pk) [ip=12, line=3]", "at found [ip=40, line=-1]",
                               "at <anon> (lib.pk) [ip=0, line=9]"};
    for (uint32_t i = 0; i < 3; i++) {
        Value line = static_cast<Value*>(AsCell(trace)->payloadB.p)[i];
        EXPECT_STREQ(StringBytes(AsCell(line)), expected[i]);
    }
    Value e = NewException(1, "x");
    // The exception takes over the trace, so releasing e is enough and the variable can be
    // assigned again further down.
    SetMemberByHash(e, HashName("StackTrace"), trace);
    // Lines are joined by a newline, with none after the last.
    EXPECT_EQ(CallString(3, e), std::string(expected[0]) + "\n" + expected[1] + "\n" + expected[2]);
    ReleaseValue(e);

    // Extreme numbers, and a line cut at 255 bytes as a formatted print cuts it.
    const std::string longName(300, 'n');
    g_fake.frames = {{"F", "x.pk", nullptr, INT64_MIN, INT32_MIN},
                     {longName.c_str(), "x.pk", nullptr, 1, 1}};
    trace = BuildStackTrace();
    ASSERT_TRUE(IsArray(trace));
    Value* lines = static_cast<Value*>(AsCell(trace)->payloadB.p);
    EXPECT_STREQ(StringBytes(AsCell(lines[0])),
                 "at F (x.pk) [ip=-9223372036854775808, line=-2147483648]");
    // "at " takes 3 bytes, which leaves 252 of the 300 for the name; source, ip and line are cut
    // away entirely.
    EXPECT_EQ(std::string(StringBytes(AsCell(lines[1]))), "at " + longName.substr(0, 252));
    // The hash must cover the bytes that were kept. Were it taken over the uncut text, the line
    // would not match an equal string used as a key.
    Value same = NewString(StringBytes(AsCell(lines[1])));
    EXPECT_EQ(StringHash(AsCell(lines[1])), StringHash(AsCell(same)));
    ReleaseValue(same);
    ReleaseValue(trace);

    // At the limit: 255 bytes stay whole, one more loses the last one.
    for (size_t nameLength : {size_t(237), size_t(238)}) {
        // The fixed text "at " and " [ip=1, line=1]" takes 3 + 15 = 18 bytes. A name of 237 makes
        // 255 and fits; one of 238 makes 256 and loses the closing bracket.
        const std::string name(nameLength, 'm');
        g_fake.frames = {{name.c_str(), nullptr, nullptr, 1, 1}};
        trace = BuildStackTrace();
        ASSERT_TRUE(IsArray(trace));
        const std::string whole = "at " + name + " [ip=1, line=1]";
        EXPECT_EQ(
            std::string(StringBytes(AsCell(static_cast<Value*>(AsCell(trace)->payloadB.p)[0]))),
            whole.substr(0, 255))
            << nameLength;
        ReleaseValue(trace);
    }

    // The frames are still set, so the missing fiber alone makes the result nil.
    g_fake.present = false;
    Value none = BuildStackTrace();
    EXPECT_TRUE(IsNil(none));
}

// Between VM start and shutdown a trace whose holders are all gone comes back
// for the next raise from the same places; one still held, or changed, never
// does; and shutdown leaves none of them behind.
TEST_F(ExceptionTest, TracesFromTheSamePlacesAreReusedOnlyWhenUnheld) {
    g_fake.present = true;
    g_fake.frames = {{"Main", "app.pk", nullptr, 12, 3}, {"Check", "app.pk", nullptr, 4, 8}};
    // Taken before the table exists, so that the checks after ReleasePreparedException also cover
    // everything the table held.
    const int before = Live();
    // Plays the part of VM start: from here until ReleasePreparedException the table keeps a
    // reference to traces it may hand out again.
    PrepareOutOfMemoryException();
    auto line = [](Value trace, uint32_t i) {
        return std::string(StringBytes(AsCell(static_cast<Value*>(AsCell(trace)->payloadB.p)[i])));
    };
    Value first = BuildStackTrace();
    ASSERT_TRUE(IsArray(first));
    // After this the table's reference is the last one, which is what makes the trace free for
    // reuse.
    ReleaseValue(first);
    Value again = BuildStackTrace();
    EXPECT_EQ(again, first);
    ASSERT_EQ(AsCell(again)->aux, 2u);
    EXPECT_EQ(AsCell(again)->refCount, 2);  // its holder and the table
    EXPECT_EQ(line(again, 1), "at Check (app.pk) [ip=4, line=8]");

    // Held: the next trace is another array with lines of its own.
    Value other = BuildStackTrace();
    EXPECT_NE(other, again);
    EXPECT_EQ(line(other, 0), "at Main (app.pk) [ip=12, line=3]");
    EXPECT_NE(static_cast<Value*>(AsCell(other)->payloadB.p)[0],
              static_cast<Value*>(AsCell(again)->payloadB.p)[0]);
    ReleaseValue(other);

    // Another place: its own text, whatever was kept before.
    g_fake.frames[1].ip = 40;
    Value moved = BuildStackTrace();
    EXPECT_EQ(line(moved, 1), "at Check (app.pk) [ip=40, line=8]");
    ReleaseValue(moved);
    ReleaseValue(again);

    // Many places sharing the table, twice round: every line is the one its
    // frame makes.
    char name[8] = "Check";
    char source[8] = "app.pk";
    // Builds one trace for each place in [from, to) and compares its text. The place number goes
    // into the line of the first frame and the ip of the second, so both lines differ from place
    // to place. A failed ASSERT leaves just this lambda, not the test.
    auto expectLines = [&](int from, int to) {
        for (int place = from; place < to; place++) {
            g_fake.frames = {{"Main", "app.pk", nullptr, 12, place},
                             {name, source, nullptr, place, 8}};
            Value t = BuildStackTrace();
            ASSERT_TRUE(IsArray(t));
            EXPECT_EQ(line(t, 0), "at Main (app.pk) [ip=12, line=" + std::to_string(place) + "]");
            EXPECT_EQ(line(t, 1), std::string("at ") + name + " (" + source +
                                      ") [ip=" + std::to_string(place) + ", line=8]")
                << place;
            ReleaseValue(t);
        }
    };
    // The second round may find traces kept by the first, or others that took their entries; the
    // text has to be right either way.
    expectLines(0, 100);
    expectLines(0, 100);
    // One place whose name or source text changes (the same buffer rewritten,
    // or another text), made twice each time so that the second may reuse.
    expectLines(5, 6);
    // "Check" becomes "Kheck" at the same address. Reuse decided by comparing pointers alone would
    // bring back the old text here.
    name[0] = 'K';
    expectLines(5, 6);
    expectLines(5, 6);
    source[0] = 'b';
    expectLines(5, 6);
    expectLines(5, 6);
    // Now the pointers change too, and the null source must remove the parentheses. The ip is
    // still 5 from the last expectLines call.
    g_fake.frames[1].functionName = "Checks";
    g_fake.frames[1].sourceName = nullptr;
    for (int i = 0; i < 2; i++) {
        Value renamed = BuildStackTrace();
        EXPECT_EQ(line(renamed, 1), "at Checks [ip=5, line=8]");
        ReleaseValue(renamed);
    }

    // Another VM's allocator selected: its traces are its own, never kept ones.
    Value mine = BuildStackTrace();
    ReleaseValue(mine);
    SlabAllocator* otherVm = NewAllocatorState();
    g_allocator = otherVm;
    Value foreign = BuildStackTrace();
    EXPECT_NE(foreign, mine);
    // A count of 1 means the table took no reference, so nothing from the other allocator outlives
    // its state.
    EXPECT_EQ(AsCell(foreign)->refCount, 1);
    ReleaseValue(foreign);
    // Flushed while otherVm is still selected and before its state is freed; afterwards the
    // fixture's allocator is selected again for the rest of the test.
    FlushFreeLists();
    FreeAllocatorState(otherVm);
    g_allocator = allocator;

    ReleasePreparedException();
    EXPECT_EQ(Live(), before);
    // After shutdown nothing is kept: every trace is new.
    g_fake.frames[1].ip = 4;
    Value late = BuildStackTrace();
    EXPECT_EQ(AsCell(late)->refCount, 1);
    ReleaseValue(late);
    EXPECT_EQ(Live(), before);
}

TEST_F(ExceptionTest, RaisingReplacesThePendingException) {
    g_fake.present = true;
    // A code outside the table still raises: the message falls back to "Unknown error" while the
    // Code field keeps 99.
    RaiseError(99);
    ASSERT_NE(g_fake.pending, 0u);
    Value first = g_fake.pending;
    // Keeps the first exception alive after it is replaced, so that its reference count can still
    // be read.
    RetainValue(first);
    EXPECT_EQ(Field(first, "Error"), "Unknown error");
    EXPECT_EQ(ValueToInt(GetMember(first, HashName("Code"))), 99);
    RaiseIndexError(5, 3);
    EXPECT_NE(g_fake.pending, first);
    EXPECT_EQ(AsCell(first)->refCount, 1);  // only our reference is left
    ReleaseValue(first);
    EXPECT_EQ(Field(g_fake.pending, "Error"), "Index 5 out of bounds (length 3)");
    RaiseErrorWithType(3, "Expected a string", MakeInt(1));
    EXPECT_EQ(Field(g_fake.pending, "Error"),
              std::string("Expected a string (got ") + GetTypeName(MakeInt(1)) + ")");
}

TEST_F(ExceptionTest, WithoutAFiberOnlyALine) {
    // SetUp leaves the fake without a fiber, so there is nowhere to store the exception. The text
    // goes to standard error and pending stays 0.
    testing::internal::CaptureStderr();
    ThrowError(4, "lost");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No current fiber to raise exception on - exception (code 4): lost"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_fake.pending, 0u);
}

TEST_F(ExceptionTest, UnhandledReport) {
    g_fake.present = true;
    g_fake.frames = {{"Main", "app.pk", nullptr, 3, 2}};
    // Stores an exception with code, message and trace as pending, which is where the report reads
    // them from.
    ThrowError(6, "boom");
    testing::internal::CaptureStderr();
    ReportUnhandledException();
    // A report for whoever runs the program: standard error, never standard output.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unhandled exception (code 6): boom\n"
              "Stack trace (depth: 1):\n"
              "  at Main (app.pk) [ip=3, line=2]\n");
    // The report must finish the fiber and run the post-mortem hook exactly once each.
    EXPECT_EQ(g_fake.unwound, 1);
    EXPECT_EQ(g_fake.postMortems, 1);

    // Clears the exception that the counted unwinding left behind. With a fiber but nothing
    // pending, the report can name just the fiber's id.
    ReleaseValue(g_fake.pending);
    g_fake.pending = 0;
    testing::internal::CaptureStderr();
    ReportUnhandledException();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unhandled exception in fiber 7\n");

    g_fake.present = false;
    testing::internal::CaptureStderr();
    ReportUnhandledException();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unhandled exception in fiber 0\n");

    Value e = NewException(2, "printed");
    // PrintException is ordinary program output, so it goes to standard output, unlike the report
    // above, and shows no trace.
    testing::internal::CaptureStdout();
    PrintException(e);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception (code 2): printed\n");
    ReleaseValue(e);
}

}  // namespace
}  // namespace pelkor
