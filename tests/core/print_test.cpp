// Type names, text forms and number formats, the display form of every kind,
// the verbose prefixes, the debug dump, the print depth cut and TypeMask texts.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/class.h"
#include "core/exception.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

using PrintTest = test::CoreFixture;

// Checks the exact text produced for each kind of value. Values are built, sent through one of
// several routes (type name, text in a caller's buffer, display print to stdout, debug dump, type
// mask) and compared with expected strings, often from a table of cases. Printed captures stdout
// around one PrintValue call and flushes stdio before reading it back. Containers take over the
// references handed to them, so a value that is shared or used again later is retained to keep the
// counts balanced.
std::string Printed(Value v) {
    testing::internal::CaptureStdout();
    PrintValue(v);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The trailing 0 makes AppendToArray take over the caller's reference, so items may be temporaries
// and go away with the array. Retain an item first if it is needed separately.
Value Array(std::initializer_list<Value> items) {
    Value a = NewArray(0);
    for (Value v : items) AppendToArray(a, v, 0);
    return a;
}

// Makes a cell of a given type without that kind's own constructor. aux and both payloads are
// cleared by hand, so code that looks at them finds zero or null.
Cell* BareCell(uint32_t type) {
    Cell* c = AllocCell();
    c->type = type;
    c->aux = 0;
    c->payloadA.u = 0;
    c->payloadB.u = 0;
    return c;
}

TEST_F(PrintTest, TypeNames) {
    Value s = NewString("s"), a = NewIntArray(0), o = NewObject(), f = NewFunction("f", 0, nullptr);
    Value cls = NewClass();
    Value inst = NewInstance(cls);
    Value block = NewBlock(1, 1), stream = NewStream(-1, 0);
    Value bound = NewBoundMethod(MakeInt(1), f);
    Value builtin = NewBuiltinFunction(nullptr, 0, 0), module = NewModuleValue(nullptr);
    Cell* boxedBool = BareCell(TYPE_BOOL);
    Cell* exception = BareCell(TYPE_EXCEPTION);
    Cell* pointer = BareCell(TYPE_POINTER);
    Cell* fiber = BareCell(TYPE_FIBER);
    Cell* ffi = BareCell(TYPE_FFI_FUNCTION);
    // 2^61 lies outside the small integer range, which starts at -2^60, so this integer gets a
    // cell of its own and must be released, unlike MakeInt(1).
    Value boxed = MakeInt(int64_t(1) << 61), real = MakeFloat(1);
    struct Case {
        Value v;
        const char* name;
    } cases[] = {
        {0, "<unknown>"},
        {MakeInt(1), "int"},
        {boxed, "int"},
        {VALUE_TRUE, "bool"},
        {FromCell(boxedBool), "bool"},
        {MakeChar('c'), "char"},
        {a, "array"},
        {NilValue(), "nil"},
        {real, "float"},
        {s, "string"},
        {o, "object"},
        {block, "block"},
        {f, "function"},
        {builtin, "builtin"},
        {module, "module"},
        {FromCell(exception), "exception"},
        {bound, "bound-method"},
        {FromCell(pointer), "pointer"},
        {FromCell(fiber), "fiber"},
        {FromCell(ffi), "FFI-function"},
        {cls, "class"},
        {inst, "instance"},
        {stream, "<unknown>"},
    };
    for (const Case& c : cases) EXPECT_STREQ(GetTypeName(c.v), c.name);
    // A bound method retains its parts, so f is released here as well as through bound. Tagged
    // values and nil need no release.
    for (Value v : {s, a, o, inst, cls, block, stream, bound, f, builtin, module, boxed, real,
                    FromCell(boxedBool), FromCell(exception), FromCell(pointer), FromCell(fiber),
                    FromCell(ffi)})
        ReleaseValue(v);
}

TEST_F(PrintTest, TextForms) {
    Cell* falseCell = BareCell(TYPE_BOOL);
    Value fn = NewFunction("callback", 0, nullptr), anon = NewFunction(nullptr, 0, nullptr);
    Value text = NewString("own bytes"), obj = NewObject(), arr = NewArray(0);
    Cell* exception = BareCell(TYPE_EXCEPTION);
    Value block = NewBlock(1, 1);
    // Whole numbers that fit in int64 print as plain digits, so 9e18 gives 9000000000000000000,
    // while 1e19 is past the limit of about 9.22e18 and gives 1e+19. Other finite values keep six
    // significant digits, and -0.0 loses its sign.
    Value floats[] = {MakeFloat(2.0),        MakeFloat(0.1),    MakeFloat(1e19),
                      MakeFloat(3.14159265), MakeFloat(-0.0),   MakeFloat(9e18),
                      MakeFloat(-9e18),      MakeFloat(1.5e18), MakeFloat(NAN),
                      MakeFloat(-INFINITY),  MakeFloat(-2.5)};
    struct Case {
        Value v;
        const char* text;
    } cases[] = {
        {0, "null"},
        {NilValue(), "null"},
        {MakeInt(-42), "-42"},
        {MakeInt(SMALL_INT_MIN), "-1152921504606846976"},
        {VALUE_TRUE, "true"},
        {FromCell(falseCell), "false"},
        {MakeChar(0x20AC), "\xE2\x82\xAC"},
        {MakeChar(0xD800), "?"},
        {floats[0], "2"},
        {floats[1], "0.1"},
        {floats[2], "1e+19"},
        {floats[3], "3.14159"},
        {floats[4], "0"},
        {floats[5], "9000000000000000000"},
        {floats[6], "-9000000000000000000"},
        {floats[7], "1500000000000000000"},
        {floats[8], "nan"},
        {floats[9], "-inf"},
        {floats[10], "-2.5"},
        {text, "own bytes"},
        {EmptyStringValue(), ""},
        {arr, "[array]"},
        {obj, "[object]"},
        {FromCell(exception), "[exception]"},
        {fn, "callback"},
        {anon, "null"},
        {block, "[unknown]"},
    };
    char buffer[64];
    for (const Case& c : cases) {
        EXPECT_STREQ(ValueToText(c.v, buffer, sizeof buffer), c.text);
        EXPECT_STREQ(ValueToCString(c.v), c.text);
    }
    // A string comes back as a pointer to its own bytes, not as a copy in buffer, so the result
    // must not be used after the string is released.
    EXPECT_EQ(ValueToText(text, buffer, sizeof buffer), StringBytes(AsCell(text)));
    // Cut by the caller's buffer.
    char small[4];
    EXPECT_STREQ(ValueToText(MakeInt(123456), small, sizeof small), "123");
    // The result is the length stored, 3, not the 5 characters that 0.125 takes in full; the
    // fourth byte holds the terminator.
    EXPECT_EQ(FormatNumber(small, sizeof small, 0.125), 3);
    EXPECT_STREQ(small, "0.1");
    // Room for the longest int64: a sign, 19 digits and the terminator make 21. The returned 20
    // leaves the terminator out.
    char digits[21];
    EXPECT_EQ(FormatInt(INT64_MIN, digits), 20);
    EXPECT_STREQ(digits, "-9223372036854775808");
    for (Value v : floats) ReleaseValue(v);
    for (Value v : {FromCell(falseCell), fn, anon, text, obj, arr, FromCell(exception), block})
        ReleaseValue(v);
}

TEST_F(PrintTest, DisplayFormOfEveryKind) {
    Value nested =
        Array({MakeInt(1), NewString("a"), NilValue(), Array({MakeFloat(2.5), Array({})})});
    Value object = NewObject();
    SetMember(object, NewString("x"), MakeInt(1));
    SetMember(object, NewString("y"), Array({MakeInt(2)}));
    SetMemberByHash(object, 0x1234, MakeInt(3));  // no key text: not shown
    Cell* bare = BareCell(TYPE_OBJECT);           // no map at all: nothing
    Value ints = NewIntArray(2);
    // Number arrays keep raw 8-byte numbers in payloadB, not Values, so elements are written
    // directly. The element left alone must print as 0, which also checks that new storage starts
    // cleared.
    static_cast<int64_t*>(AsCell(ints)->payloadB.p)[1] = -7;
    Value floats = NewFloatArray(2);
    static_cast<double*>(AsCell(floats)->payloadB.p)[0] = 0.1;
    // The arguments are element count and element width in bytes. Hex is padded to two digits per
    // byte, so the untouched element of b2 prints as 0x0000. Width 3 has no number form, and its
    // elements leave just the separators.
    Value b1 = NewBlock(2, 1), b2 = NewBlock(2, 2), b4 = NewBlock(1, 4), b8 = NewBlock(1, 8),
          b3 = NewBlock(3, 3);
    static_cast<uint8_t*>(AsCell(b1)->payloadA.p)[1] = 0xFF;
    static_cast<uint16_t*>(AsCell(b2)->payloadA.p)[0] = 0x1234;
    static_cast<uint32_t*>(AsCell(b4)->payloadA.p)[0] = 0xDEADBEEF;
    static_cast<uint64_t*>(AsCell(b8)->payloadA.p)[0] = 0x0123456789ABCDEFull;
    Value fn = NewFunction("f", 2, nullptr);
    GetFunctionRecord(fn)->flags = FN_ASYNC | FN_METHOD;
    char fnText[64];
    std::snprintf(fnText, sizeof fnText, "<fn(2) Flags:3 Hash:%llX>",
                  static_cast<unsigned long long>(HashName("f")));

    Value base = NewClass();
    GetClassRecord(base)->name = NewString("Base");
    DefineClassMember(base, HashName("k"), MEMBER_CONST, MakeInt(9), NewString("k"));
    Value cls = NewClass();
    ClassRecord* r = GetClassRecord(cls);
    r->name = NewString("Point");
    // Set by hand to a number unrelated to base, so the ABC in the expected text must come from
    // this field and not from the parent.
    r->parentHash = 0xABC;
    // The record holds its own reference to the parent, because base is also released separately
    // at the end.
    RetainValue(base);
    r->parent = base;
    // px is declared without a value, so the class prints nil for it, while py starts at 0. The
    // instance shows its own 3 and 0, without the parent's constant.
    DeclareClassField(cls, HashName("px"));
    DefineClassMember(cls, HashName("py"), MEMBER_FIELD, MakeInt(0), NewString("py"));
    Value point = NewInstance(cls);
    SetInstanceField(point, HashName("px"), MakeInt(3));
    Value anonymous = NewClass();
    DeclareClassField(anonymous, 1);
    Value anonInstance = NewInstance(anonymous);

    Cell* exception = BareCell(TYPE_EXCEPTION);
    SetMember(FromCell(exception), NewString("Code"), MakeInt(3));
    SetMember(FromCell(exception), NewString("Error"), NewString("boom"));
    Cell* pointer = BareCell(TYPE_POINTER);
    // The address is only formatted, never followed. The output of %p differs between C libraries,
    // so the expected text is made with snprintf.
    pointer->payloadA.p = reinterpret_cast<void*>(0x1234);
    char pointerText[32];
    std::snprintf(pointerText, sizeof pointerText, "%p", pointer->payloadA.p);
    Cell* unused = BareCell(TYPE_UNUSED);
    Cell* strange = BareCell(0x4000);
    Value boolCell = FromCell(BareCell(TYPE_BOOL));
    Value builtin = NewBuiltinFunction(nullptr, 0, 0), module = NewModuleValue(nullptr);
    Value bound = NewBoundMethod(MakeInt(1), fn), stream = NewStream(-1, 0);
    Value fiber = FromCell(BareCell(TYPE_FIBER)), ffi = FromCell(BareCell(TYPE_FFI_FUNCTION));
    Value text = NewString("text"), real = MakeFloat(3.14159265), tiny = MakeFloat(1e-20);

    struct Case {
        Value v;
        std::string shown;
    } cases[] = {
        {0, ""},
        {MakeInt(-5), "-5"},
        {VALUE_FALSE, "false"},
        {boolCell, "false"},
        {MakeChar(0xE9), "\xC3\xA9"},
        {MakeChar(0x110000), "?"},
        {NilValue(), "nil"},
        {real, "3.14159265"},
        {tiny, "1e-20"},
        {text, "text"},
        {EmptyStringValue(), ""},
        {nested, "[1, a, nil, [2.5, []]]"},
        {object, "{x: 1, y: [2]}"},
        {FromCell(bare), ""},
        {ints, "[0, -7]"},
        {floats, "[0.1, 0]"},
        {b1, "[0x00, 0xFF]"},
        {b2, "[0x1234, 0x0000]"},
        {b4, "[0xDEADBEEF]"},
        {b8, "[0x0123456789ABCDEF]"},
        {b3, "[, , ]"},
        {fn, fnText},
        {builtin, "<unknown builtin>"},
        {module, "<module ?> "},
        {FromCell(exception), "Exception (code 3): boom\n"},
        {bound, "<bound method>"},
        {FromCell(pointer), pointerText},
        {fiber, "fiber [-1]"},
        {ffi, "<ffi-fn>"},
        {cls, "Class: Point, {nil, 0}. Proto (ABC)=Class: Base, {9}"},
        {point, "Instance: Point, {3, 0}"},
        {anonInstance, "{nil}"},
        {stream, "<stream FD: -1>"},
        {FromCell(unused), "<unknown/unused>"},
        {FromCell(strange), "[Unknown 16384]"},
    };
    for (const Case& c : cases) EXPECT_EQ(Printed(c.v), c.shown);

    testing::internal::CaptureStdout();
    PrintArray(text);
    PrintObjectEntries(nullptr);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<not-an-array>");

    // Pieces without a type tag of their own: a bare cell's type field is rewritten.
    unused->type = TYPE_POINTER;
    strange->type = TYPE_POINTER;
    for (Value v : {nested,
                    object,
                    FromCell(bare),
                    ints,
                    floats,
                    b1,
                    b2,
                    b4,
                    b8,
                    b3,
                    point,
                    cls,
                    base,
                    anonInstance,
                    anonymous,
                    FromCell(exception),
                    FromCell(pointer),
                    FromCell(unused),
                    FromCell(strange),
                    boolCell,
                    builtin,
                    module,
                    bound,
                    fn,
                    stream,
                    fiber,
                    ffi,
                    text,
                    real,
                    tiny})
        ReleaseValue(v);
}

TEST_F(PrintTest, VerbosePrefixes) {
    Value shared = NewString("s");
    RetainValue(shared);
    Value array = Array({MakeInt(1), shared});
    uint32_t saved = GetLogOptionBits();
    SetLogOptionBits(0x1000);
    EXPECT_EQ(Printed(MakeInt(5)), "R:1 5");
    EXPECT_EQ(Printed(shared), "R:2 s");
    // This bit adds a leading space and marks the elements too, so separator and prefix together
    // leave two spaces before R:2. A tagged integer has no cell to count and shows -12 here.
    SetLogOptionBits(0x800);
    EXPECT_EQ(Printed(array), " R:1 [ R:-12 1,  R:2 s]");
    SetLogOptionBits(saved);
    ReleaseValue(array);
    ReleaseValue(shared);
}

// The capture is compared as a whole, so the pieces of want must follow the order of the dump
// calls. The pointer shown is the Value word itself, tagged or a cell address, so those lines are
// formatted at run time.
TEST_F(PrintTest, DebugDump) {
    Value text = NewString("hi");
    char expected[160];
    testing::internal::CaptureStdout();
    DebugDumpValue(0);
    DebugDumpValue(MakeChar('A'));
    DebugDumpValue(VALUE_TRUE);
    DebugDumpValue(MakeInt(7));
    DebugDumpValue(text);
    DebugDumpValue(NilValue());
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string want = "Value is NULL\n";
    std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type char. Value: 65\n",
                  reinterpret_cast<void*>(MakeChar('A')));
    want += expected;
    std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type bool. Value: true\n",
                  reinterpret_cast<void*>(VALUE_TRUE));
    want += expected;
    std::snprintf(expected, sizeof expected, "DBG-VAL: [%p] type int <boxed>. Value:7\n",
                  reinterpret_cast<void*>(MakeInt(7)));
    want += expected;
    std::snprintf(expected, sizeof expected,
                  "DBG-VAL: [%p] type string. Refs 1 Static 0. Alloc: 1 Value:hi\n",
                  reinterpret_cast<void*>(text));
    want += expected;
    // Nil is a static cell whose count reads -1 instead of a number of owners, so only the string
    // is released at the end.
    std::snprintf(expected, sizeof expected,
                  "DBG-VAL: [%p] type nil. Refs -1 Static 2. Alloc: 0 Value:nil\n",
                  reinterpret_cast<void*>(NilValue()));
    want += expected;
    EXPECT_EQ(out, want);
    ReleaseValue(text);
}

TEST_F(PrintTest, NestingIsCutAtThePrintDepth) {
    Value deep = MakeInt(1);
    // Seventy arrays end up around the 1, six more than the printer opens. The 65th is replaced by
    // the dots, so the five inside it and the number never show.
    for (int i = 0; i < 70; i++) deep = Array({deep});
    std::string expected = std::string(64, '[') + "..." + std::string(64, ']');
    EXPECT_EQ(Printed(deep), expected);
    EXPECT_TRUE(test::RaisedCodes().empty());
    // The depth counter is back at zero for the next print.
    Value small = Array({Array({MakeInt(2)})});
    EXPECT_EQ(Printed(small), "[[2]]");
    ReleaseValue(deep);
    ReleaseValue(small);
}

// A container met again on the path being printed is cut; one that is merely
// shared (reached twice, but not through itself) prints in full each time.
TEST_F(PrintTest, ValuesHoldingThemselvesAreCut) {
    Value self = NewArray(0);
    // A last argument of 1 makes the array take a reference of its own, so self reaches a count of
    // 3: the test's one and one per slot.
    AppendToArray(self, self, 1);
    AppendToArray(self, self, 1);
    EXPECT_EQ(Printed(self), "[..., ...]");

    Value object = NewObject();
    // SetMember takes over a reference, and the retain that follows supplies it. The count is one
    // short between the two calls, so nothing may release the object there.
    SetMember(object, NewString("a"), object);
    RetainValue(object);
    SetMember(object, NewString("b"), object);
    RetainValue(object);
    EXPECT_EQ(Printed(object), "{a: ..., b: ...}");

    Value exception = NewInstance(ExceptionClassValue());
    SetInstanceField(exception, HashName("Error"), exception);
    RetainValue(exception);
    SetInstanceField(exception, HashName("StackTrace"), exception);
    RetainValue(exception);
    EXPECT_EQ(Printed(exception), "Instance: Exception, {0, ..., ...}");

    Value shared = Array({MakeInt(1)});
    RetainValue(shared);
    // Both references to shared, from its creation and from the retain, pass to this array, so the
    // test never releases shared itself.
    Value twice = Array({shared, shared});
    RetainValue(self);
    Value nested = Array({self});
    EXPECT_EQ(Printed(twice), "[[1], [1]]");
    EXPECT_EQ(Printed(nested), "[[..., ...]]");

    // Break the cycles so that the cells can go.
    SetInstanceField(exception, HashName("Error"), NilValue());
    SetInstanceField(exception, HashName("StackTrace"), NilValue());
    Value* items = static_cast<Value*>(AsCell(self)->payloadB.p);
    // Direct writes to the slots release nothing, so it is done by hand. Counting the reference
    // held by nested, self drops from 4 to 2 here and stays alive, which keeps items valid. The
    // slots must then become nil, or freeing the array would release self twice more.
    ReleaseValue(items[0]);
    ReleaseValue(items[1]);
    items[0] = items[1] = NilValue();
    SetMember(object, NewString("a"), NilValue());
    SetMember(object, NewString("b"), NilValue());
    ReleaseValue(self);
    ReleaseValue(object);
    ReleaseValue(exception);
    ReleaseValue(twice);
    ReleaseValue(nested);
    EXPECT_EQ(Live(), 0);
}

// With the array bit, 0x40, element types go inside brackets: 0x48 adds int, 0x8, and gives [int].
// Fiber and class stay outside. Names do not follow bit order: 0xC puts int before float although
// int has the higher bit.
TEST_F(PrintTest, TypeMaskTexts) {
    struct Case {
        uint32_t mask;
        const char* text;
    } cases[] = {
        {0xC, "int|float"},
        {0x48, "[int]"},
        {0x11, "nil|string"},
        {0x50 | 0x400000, "[string]|fiber"},
        {0, "none"},
        {TYPE_CALLABLE, "fn"},
        {TYPE_ANY, "any"},
        {TYPE_ARRAY, "array"},
        {TYPE_INT | PARAM_OPTIONAL, "int"},
        {TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION,
         "function|builtin_function|ffi_function"},
        {TYPE_OBJECT | TYPE_INSTANCE | TYPE_CLASS | TYPE_MODULE | TYPE_BLOCK,
         "object|instance|class|module|block"},
        {TYPE_ARRAY | TYPE_OBJECT | TYPE_NIL | TYPE_CLASS, "class|[nil|object]"},
        {TYPE_POINTER | TYPE_EXCEPTION | TYPE_STREAM | TYPE_CHAR | TYPE_BOOL,
         "char|bool|pointer|exception|stream"},
        {TYPE_BOUND_METHOD, "none"},
    };
    char buffer[128];
    // A bit without a name leaves no trace, as PARAM_OPTIONAL beside int shows, and a mask with no
    // named bit, such as TYPE_BOUND_METHOD, reads none.
    for (const Case& c : cases) {
        FormatTypeMask(c.mask, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text) << std::hex << c.mask;
    }
    // Five characters and the terminator fit, so the text is cut inside a name and not at a
    // separator.
    char small[6];
    FormatTypeMask(0xC, small, sizeof small);
    EXPECT_STREQ(small, "int|f");
}

}  // namespace
}  // namespace pelkor
