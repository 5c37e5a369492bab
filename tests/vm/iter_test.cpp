// Loops, tests and conversions on hand-built chunks: FOREACH over every
// iterable kind with value and key, range loops in both directions, LEN,
// TYPE, the nil, array and object tests, HAS_KEY, and the conversions with
// their results and errors.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/class.h"
#include "core/function.h"
#include "core/ops.h"
#include "core/print.h"
#include "element_test_support.h"

namespace pelkor {
namespace {

using test::ArrayOf;
using test::Str;
using test::Text;

// Runs hand-assembled bytecode for loops, tests and conversions on the element fixture. Its two
// helpers serve the FOREACH tests: one drives a loop turn by turn, the other turns each Value into
// text, so that a failed comparison prints readable pairs.
struct IterTest : test::ElementVm {
    // Steps FOREACH (value slot 1, key slot 2 or none, container slot 0,
    // cursor slot 3) until it jumps to its exit; the (value, key) of each turn
    // as display texts.
    std::vector<std::pair<std::string, std::string>> Turns(Value container, bool withKey) {
        // FOREACH fills offsets 0 to 6, its exit target in the last two bytes with the low one
        // first. NIL is at 7 and YIELD at 8, so a turn stops at 9. The exit jump also lands on 9
        // but runs on through the trailing code, so it stops at another offset.
        constexpr uint8_t EXIT = 9;  // the trailing NIL, YIELD
        Code({OP_FOREACH, 1, uint8_t(withKey ? 2 : 0xFF), 0, 3, EXIT, 0, OP_NIL, OP_YIELD});
        Run({container, NilValue(), NilValue(), MakeInt(-1)});
        std::vector<std::pair<std::string, std::string>> turns;
        // Another turn is recognised by where the code stopped, not by the value it left, so a nil
        // element does not end the loop early. The guard gives up after 100 turns if the exit is
        // never taken.
        for (int guard = 0; guard < 100 && Finished() && StopOffset() == EXIT; guard++) {
            turns.push_back({Show(Slot(1)), withKey ? Show(Slot(2)) : ""});
            Resume();
        }
        EXPECT_TRUE(Finished()) << ErrorText();
        EXPECT_EQ(Slot(1), NilValue());  // the end sets the loop variables to nil
        if (withKey) {
            EXPECT_EQ(Slot(2), NilValue());
        }
        return turns;
    }
    // Strings are quoted so that the string "2" and the int 2 differ in the expected pairs. Chars
    // are shown by code, which keeps the separate bytes of a UTF-8 sequence readable, such as
    // "char 195". VALUE_NONE is sorted out before any other check looks at the value.
    static std::string Show(Value v) {
        if (v == VALUE_NONE) return "<none>";
        if (IsString(v)) return "\"" + Text(v) + "\"";
        if (IsChar(v)) return "char " + std::to_string(GetCharCode(v));
        return ValueToCString(v);
    }
};

using Turn = std::pair<std::string, std::string>;

TEST_F(IterTest, ForEachGivesElementsAndPositionsOfArraysAndStrings) {
    // The nil at position 2 must count as a turn of its own, shown as "null".
    EXPECT_EQ(Turns(ArrayOf({Str("a"), MakeInt(2), NilValue()}), true),
              (std::vector<Turn>{{"\"a\"", "0"}, {"2", "1"}, {"null", "2"}}));
    EXPECT_EQ(Turns(test::IntArrayOf({7, 8}), true), (std::vector<Turn>{{"7", "0"}, {"8", "1"}}));
    EXPECT_EQ(Turns(test::FloatArrayOf({0.5}), false), (std::vector<Turn>{{"0.5", ""}}));
    EXPECT_EQ(Turns(ArrayOf({}), true), (std::vector<Turn>{}));
    // The bytes of é are two turns.
    EXPECT_EQ(Turns(Str("a\xC3\xA9"), true),
              (std::vector<Turn>{{"char 97", "0"}, {"char 195", "1"}, {"char 169", "2"}}));
    EXPECT_EQ(Turns(Str(""), false), (std::vector<Turn>{}));
}

TEST_F(IterTest, ForEachGivesMembersInInsertionOrder) {
    // The names are added in an order that is not alphabetical, so a walk in sorted order would
    // fail here.
    Value obj = NewObject();
    SetMember(obj, Str("zeta"), MakeInt(1));
    SetMember(obj, Str("alpha"), Str("two"));
    SetMember(obj, Str("mid"), MakeInt(3));
    EXPECT_EQ(Turns(obj, true),
              (std::vector<Turn>{{"1", "\"zeta\""}, {"\"two\"", "\"alpha\""}, {"3", "\"mid\""}}));

    // An exception has a member map too.
    Value e = NewObject();
    AsCell(e)->type = TYPE_EXCEPTION;  // an exception cell keeps its members in a map as well
    SetMember(e, Str("Code"), MakeInt(4));
    SetMember(e, Str("Error"), Str("gone"));
    EXPECT_EQ(Turns(e, true), (std::vector<Turn>{{"4", "\"Code\""}, {"\"gone\"", "\"Error\""}}));

    // Classes and instances have none: no turn at all.
    Value cls = NewClass();
    DefineClassMember(cls, HashName("x"), MEMBER_FIELD, MakeInt(1), Str("x"));
    Value instance = NewInstance(cls);
    // This reference pairs with the release at the end of the test: Turns hands cls over to slot
    // 0, and the class is still needed for its instance afterwards.
    RetainValue(cls);
    EXPECT_EQ(Turns(cls, true), (std::vector<Turn>{}));
    EXPECT_EQ(Turns(instance, true), (std::vector<Turn>{}));
    ReleaseValue(cls);
}

TEST_F(IterTest, ForEachRefusesWhatCannotBeIterated) {
    for (Value v : {NilValue(), MakeInt(3), NewBlock(2, 1)}) {
        // The expected text is built before Run is handed v, so the type name is read while the
        // test still holds the value.
        const std::string text =
            std::string("foreach expects an array, string or object (got ") + GetTypeName(v) + ")";
        Code({OP_FOREACH, 1, 0xFF, 0, 3, 9, 0, OP_NIL, OP_YIELD});
        Run({v, NilValue(), NilValue(), MakeInt(-1)});
        EXPECT_EQ(ErrorCode(), ERR_INVALID_ARGUMENTS);
        EXPECT_EQ(ErrorText(), text);
    }
}

TEST_F(IterTest, RangesRunInclusiveOfTheBoundAndSkipEmptyOnes) {
    // Besides plain, empty and single-turn ranges, one case crosses 2^61 and one ends at
    // INT64_MAX. In the last, the loop has to stop at the bound without stepping past it, as the
    // next int does not exist.
    struct Case {
        Value low;
        Value high;
        // Only the number of turns and the last value are checked against this list; the next test
        // checks the whole sequence.
        std::vector<int64_t> expected;
    } cases[] = {
        {MakeInt(1), MakeInt(3), {1, 2, 3}},
        {MakeInt(3), MakeInt(1), {}},
        {MakeInt(5), MakeInt(5), {5}},
        {MakeInt(-3), MakeInt(-1), {-3, -2, -1}},
        {MakeInt((int64_t(1) << 61) - 1),
         MakeInt((int64_t(1) << 61) + 1),
         {(int64_t(1) << 61) - 1, int64_t(1) << 61, (int64_t(1) << 61) + 1}},
        {MakeInt(INT64_MAX - 1), MakeInt(INT64_MAX), {INT64_MAX - 1, INT64_MAX}},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(ValueToCString(t.low));
        // 0: ITER_BEGIN 0 1 -> 19; 5: SET_ARR_LLL 2 3 0 (last[0] = i);
        // 9: ARITH_ELC 4 3 ADD 1 (turns[0] += 1); 14: ITER_NEXT 0 1 -> 5; 19: exit.
        Code({OP_ITER_BEGIN, 0, 1, 19, 0, OP_SET_ARR_LLL, 2, 3, 0, OP_ARITH_ELC, 4, 3, BINOP_ADD, 1,
              OP_ITER_NEXT, 0, 1, 5, 0});
        // Slot 3 stays 0 and indexes both arrays, so each turn overwrites last[0] and adds 1 to
        // turns[0]. For 1 to 3, last[0] becomes 1, 2, 3 and turns[0] ends at 3.
        Run({t.low, t.high, ArrayOf({}), MakeInt(0), test::IntArrayOf({0})});
        ASSERT_TRUE(Finished()) << ErrorText();
        EXPECT_EQ(test::Element(Slot(4), 0), MakeInt(int64_t(t.expected.size())));
        // An empty range never enters the body, so the array in slot 2 has no element 0 to read.
        if (t.expected.empty()) continue;
        Value last = test::Element(Slot(2), 0);
        Value want = MakeInt(t.expected.back());
        // The bounds can be very large ints, so they are compared by value rather than as raw
        // Values like the small turn count above. Both references are released afterwards.
        EXPECT_TRUE(ValuesEqual(last, want));
        ReleaseValue(last);
        ReleaseValue(want);
    }
}

TEST_F(IterTest, RangeTurnsSeeEveryCounterValue) {
    // Body: out[k] = i with k counting up; k is advanced with INC_LOCAL.
    // 0: ITER_BEGIN 0 1 -> 18; 5: SET_ARR_LLL 2 3 0; 9: INC_LOCAL 3;
    // 11: ITER_NEXT 0 1 -> 5; 16: NOP NOP; 18: exit.
    for (auto [low, high] : {std::pair<int64_t, int64_t>{-2, 2}, {4, 1}, {7, 7}}) {
        SCOPED_TRACE(low);
        Code({OP_ITER_BEGIN, 0, 1, 18, 0, OP_SET_ARR_LLL, 2, 3, 0, OP_INC_LOCAL, 3, OP_ITER_NEXT, 0,
              1, 5, 0, OP_NOP, OP_NOP});
        // Slot 3 is both the next index and the turn count, so every store appends. The range -2
        // to 2 leaves [-2, -1, 0, 1, 2] in slot 2, while 4 to 1 leaves it empty.
        Run({MakeInt(low), MakeInt(high), ArrayOf({}), MakeInt(0)});
        ASSERT_TRUE(Finished()) << ErrorText();
        std::vector<int64_t> seen;
        Value out = Slot(2);
        // For an array cell, aux is the number of elements.
        for (uint32_t i = 0; i < AsCell(out)->aux; i++)
            seen.push_back(ValueToInt(test::Element(out, i)));
        std::vector<int64_t> expected;
        for (int64_t i = low; i <= high; i++) expected.push_back(i);
        EXPECT_EQ(seen, expected);
        // The counter ends at the bound (or where it started for an empty range).
        EXPECT_EQ(Slot(0), MakeInt(low <= high ? high : low));
    }
}

TEST_F(IterTest, RangeBoundsMustBeIntsAndNotTooFarApart) {
    // The widest distance allowed is 2^60, so the first case is one too far. INT64_MIN to 0 is
    // 2^63 apart, a difference that int64_t cannot hold, and it must still be refused as too wide.
    // Either bound can be the one that is not an int, and the message names the type of that one.
    struct Case {
        Value low;
        Value high;
        std::string text;
    } cases[] = {
        {MakeInt(0), MakeInt((int64_t(1) << 60) + 1), "iter range too wide to execute (got int)"},
        {MakeInt(INT64_MIN), MakeInt(0), "iter range too wide to execute (got int)"},
        {MakeInt(SMALL_INT_MIN), MakeInt(2), "iter range too wide to execute (got int)"},
        {MakeInt(0), MakeFloat(3.0), "iter range bound is not an int (got float)"},
        {Str("1"), MakeInt(3), "iter range bound is not an int (got string)"},
    };
    for (Case& t : cases) {
        // Exit target 5 is the offset just after this five-byte instruction, so an accepted range
        // goes on at the same place whether or not it is empty.
        Code({OP_ITER_BEGIN, 0, 1, 5, 0});
        Run({t.low, t.high});
        EXPECT_EQ(ErrorCode(), ERR_INVALID_ARGUMENTS);
        EXPECT_EQ(ErrorText(), t.text);
    }
    // 2^60 apart is still allowed (the loop itself is not run here).
    Code({OP_ITER_BEGIN, 0, 1, 5, 0});
    Run({MakeInt(0), MakeInt(int64_t(1) << 60)});
    EXPECT_TRUE(Finished());
}

TEST_F(IterTest, RangeBackEdgesAreSafePoints) {
    // A quantum of 3 ends the slice at the third back-edge, resuming at the body.
    Code({OP_ITER_BEGIN, 0, 1, 12, 0, OP_INC_LOCAL, 2, OP_ITER_NEXT, 0, 1, 5, 0});
    f->quantum = 3;
    // Each turn adds 1 to slot 2, then ITER_NEXT steps the counter and jumps back to 5. The
    // counter goes 1, 2, 3, 4 over three back-edges, so the slice ends with slot 2 at 3 and the
    // counter already at 4, its body not yet run.
    Run({MakeInt(1), MakeInt(100), MakeInt(0)});
    f->quantum = 0;
    EXPECT_EQ(Slot(2), MakeInt(3));
    EXPECT_EQ(StopOffset(), 5u);
    EXPECT_EQ(Slot(0), MakeInt(4));
}

// One instruction on one operand (or two for HAS_KEY): the single result.
struct Unary {
    const char* name;
    uint8_t op;
    std::vector<Value> operands;
};

TEST_F(IterTest, LengthTypeAndKindTests) {
    Value cls = NewClass();
    DefineClassMember(cls, HashName("a"), MEMBER_FIELD, MakeInt(1), Str("a"));
    DefineClassMember(cls, HashName("b"), MEMBER_FIELD, MakeInt(2), Str("b"));
    // The class now gets two methods and a constant beside its two fields. Its length is expected
    // to be 3 and that of an instance 2, so neither is the total of five members.
    for (const char* m : {"f", "g", "K"}) {
        DefineClassMember(cls, HashName(m), m[0] == 'K' ? MEMBER_CONST : MEMBER_METHOD,
                          m[0] == 'K' ? MakeInt(1) : NewFunction(m, 0, nullptr), Str(m));
    }
    Value obj = NewObject();
    SetMember(obj, Str("x"), MakeInt(1));
    SetMember(obj, Str("y"), MakeInt(2));
    auto instance = [&] { return NewInstance(cls); };
    // Run takes over the operands it is given. obj and cls occur in several cases, so each use
    // brings its own reference, and the test drops its own at the end.
    auto retained = [](Value v) {
        RetainValue(v);
        return v;
    };
    // LEN counts bytes for a string, so "h" and a two-byte é give 3, and it gives 0 for a number
    // instead of failing. VALUE_NONE is not nil: IS_NIL is false for it, and TYPE gives it a
    // result of its own. A float array reports the same type as a plain one.
    struct Case {
        uint8_t op;
        Value operand;
        Value expected;
    } cases[] = {
        {OP_LEN, retained(obj), MakeInt(2)},
        {OP_LEN, retained(cls), MakeInt(3)},
        {OP_LEN, instance(), MakeInt(2)},
        {OP_LEN, MakeInt(12345), MakeInt(0)},
        {OP_LEN, Str("h\xC3\xA9"), MakeInt(3)},
        {OP_LEN, test::IntArrayOf({1, 2, 3}), MakeInt(3)},
        {OP_LEN, NewBlock(4, 2), MakeInt(4)},
        {OP_LEN, VALUE_NONE, MakeInt(0)},
        {OP_TYPE, NilValue(), MakeInt(1)},
        {OP_TYPE, ArrayOf({MakeInt(1)}), MakeInt(64)},
        {OP_TYPE, test::FloatArrayOf({1.0}), MakeInt(64)},
        {OP_TYPE, VALUE_NONE, MakeInt(-1)},
        {OP_TYPE, MakeChar('a'), MakeInt(TYPE_CHAR)},
        {OP_TYPE, MakeBool(1), MakeInt(TYPE_BOOL)},
        {OP_TYPE, MakeFloat(1.5), MakeInt(TYPE_FLOAT)},
        {OP_TYPE, instance(), MakeInt(TYPE_INSTANCE)},
        {OP_IS_NIL, NilValue(), MakeBool(1)},
        {OP_IS_NIL, VALUE_NONE, MakeBool(0)},
        {OP_IS_NOT_NIL, VALUE_NONE, MakeBool(1)},
        {OP_IS_NOT_NIL, NilValue(), MakeBool(0)},
        {OP_IS_ARRAY, test::IntArrayOf({}), MakeBool(1)},
        {OP_IS_ARRAY, retained(obj), MakeBool(0)},
        {OP_IS_OBJECT, retained(obj), MakeBool(1)},
        {OP_IS_OBJECT, instance(), MakeBool(0)},
        {OP_IS_OBJECT, retained(cls), MakeBool(0)},
    };
    for (Case& t : cases) {
        // Built before Run takes the operand. The VALUE_NONE cases are labelled "NULL" without
        // asking for a type name.
        SCOPED_TRACE(std::string(OpcodeName(t.op)) + " of " +
                     (t.operand ? GetTypeName(t.operand) : "NULL"));
        Code({t.op});
        Run({}, {t.operand});
        ASSERT_TRUE(Finished());
        // The operand has been replaced by the result, not left beneath it.
        ASSERT_EQ(Height(), 1u);
        EXPECT_TRUE(ValuesEqual(Operand(0), t.expected)) << ValueToCString(Operand(0));
    }
    ReleaseValue(obj);
    ReleaseValue(cls);
}

TEST_F(IterTest, HasKeySearchesStringsArraysAndObjects) {
    Value obj = NewObject();
    SetMember(obj, Str("k"), NilValue());
    // Strings are searched for a substring, arrays for an element and objects for a member name. 1
    // is found in [1] although that array has no index 1, and 1.0 is not, since int and float do
    // not match here. A member whose value is nil still counts as present. A char is searched for
    // as its UTF-8 bytes, so 0xD800, a surrogate with no such encoding, is simply not found.
    struct Case {
        const char* name;
        Value container;
        Value key;
        bool found;
    } cases[] = {
        {"substring", Str("hello world"), Str("lo w"), true},
        {"missing substring", Str("hello"), Str("hellos"), false},
        {"empty in empty", Str(""), Str(""), true},
        {"char as UTF-8", Str("caf\xC3\xA9"), MakeChar(0xE9), true},
        {"char not there", Str("cafe"), MakeChar(0xE9), false},
        {"char without an encoding", Str("a"), MakeChar(0xD800), false},
        {"1.0 in [1]", ArrayOf({MakeInt(1)}), MakeFloat(1.0), false},
        {"1 in [1]", ArrayOf({MakeInt(1)}), MakeInt(1), true},
        {"member", obj, Str("k"), true},
        {"absent member", NewObject(), Str("k"), false},
        {"number", MakeInt(123), MakeInt(1), false},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.name);
        Code({OP_HAS_KEY});
        // The container goes on the stack first, with the key on top of it.
        Run({}, {t.container, t.key});
        ASSERT_TRUE(Finished());
        ASSERT_EQ(Height(), 1u);
        EXPECT_EQ(Operand(0), MakeBool(t.found));
    }
}

TEST_F(IterTest, ToStringGivesTheTextForm) {
    char number[48];
    // The expected float text comes from the number formatter itself, so this case checks that
    // TO_STRING agrees with it instead of fixing a format.
    FormatNumber(number, sizeof number, 2.5);
    Value cls = NewClass();
    Value block = NewBlock(2, 1);
    // The two bytes are copied without a terminator, so the text of the block has to be bounded by
    // its size.
    std::memcpy(AsCell(block)->payloadA.p, "hi", 2);
    // Chars come out in quotes, containers as a short tag rather than their contents, and nil as
    // "nil", unlike the "null" that ValueToCString gives in the FOREACH test.
    struct Case {
        Value v;
        std::string text;
    } cases[] = {
        {MakeChar('a'), "'a'"},
        {MakeChar(0xE9), "'\xC3\xA9'"},
        {MakeFloat(2.5), number},
        {MakeInt(-42), "-42"},
        {MakeInt(INT64_MIN), "-9223372036854775808"},
        {MakeBool(0), "false"},
        {NilValue(), "nil"},
        {ArrayOf({MakeInt(1), MakeInt(2)}), "<array[2]>"},
        {NewObject(), "<object>"},
        {block, "hi"},
        {NewFunction("f", 0, nullptr), "<fn>"},
        {NewInstance(cls), "<unknown type 33554432>"},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(t.text);
        Code({OP_TO_STRING});
        Run({}, {t.v});
        ASSERT_TRUE(Finished());
        ASSERT_EQ(Height(), 1u);
        EXPECT_EQ(Text(Operand(0)), t.text);
    }
    // A string is its own text.
    Value s = Str("same");
    // Keeps the string alive after Run has used its operand, so that the comparison below shows
    // the very same cell came back and not an equal copy.
    RetainValue(s);
    Code({OP_TO_STRING});
    Run({}, {s});
    EXPECT_EQ(Operand(0), s);
    ReleaseValue(s);
    ReleaseValue(cls);
}

TEST_F(IterTest, NumberAndCharConversions) {
    // A string converts by its leading number, so "42abc" gives 42 and "x" gives 0. Floats are cut
    // towards zero, NaN gives 0, and numbers out of range stop at the nearest int64_t limit.
    // TO_CHAR takes the first char of a string, or 0 if it is empty, and refuses floats although
    // TO_INT accepts them.
    struct Case {
        uint8_t op;
        Value v;
        Value expected;  // VALUE_NONE: InvalidArguments
    } cases[] = {
        {OP_TO_INT, Str("42abc"), MakeInt(42)},
        {OP_TO_INT, Str(" -7"), MakeInt(-7)},
        {OP_TO_INT, Str("x"), MakeInt(0)},
        {OP_TO_INT, Str("99999999999999999999"), MakeInt(INT64_MAX)},
        {OP_TO_INT, MakeFloat(3.99), MakeInt(3)},
        {OP_TO_INT, MakeFloat(-3.99), MakeInt(-3)},
        {OP_TO_INT, MakeFloat(NAN), MakeInt(0)},
        {OP_TO_INT, MakeFloat(1e30), MakeInt(INT64_MAX)},
        {OP_TO_INT, MakeFloat(-1e30), MakeInt(INT64_MIN)},
        {OP_TO_INT, NilValue(), MakeInt(0)},
        {OP_TO_INT, MakeChar('A'), MakeInt(65)},
        {OP_TO_INT, MakeBool(1), MakeInt(1)},
        {OP_TO_INT, ArrayOf({MakeInt(1)}), VALUE_NONE},
        {OP_TO_INT, VALUE_NONE, VALUE_NONE},
        {OP_TO_FLOAT, MakeInt(3), MakeFloat(3.0)},
        {OP_TO_FLOAT, Str("2.5e1"), MakeFloat(25.0)},
        {OP_TO_FLOAT, NilValue(), MakeFloat(0.0)},
        {OP_TO_FLOAT, MakeChar('A'), MakeFloat(65.0)},
        {OP_TO_FLOAT, NewObject(), VALUE_NONE},
        {OP_TO_CHAR, MakeInt(65), MakeChar('A')},
        {OP_TO_CHAR, Str(""), MakeChar(0)},
        {OP_TO_CHAR, Str("xy"), MakeChar('x')},
        {OP_TO_CHAR, NilValue(), MakeChar(0)},
        {OP_TO_CHAR, MakeFloat(1.5), VALUE_NONE},
        {OP_TO_CHAR, ArrayOf({}), VALUE_NONE},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(std::string(OpcodeName(t.op)) + " of " + (t.v ? ValueToCString(t.v) : "NULL"));
        Code({t.op});
        Run({}, {t.v});
        if (t.expected == VALUE_NONE) {
            EXPECT_EQ(ErrorCode(), ERR_INVALID_ARGUMENTS);
            EXPECT_EQ(ErrorText(), ErrorMessage(ERR_INVALID_ARGUMENTS));
            // The refused operand has been taken off the stack as well, hence 0 and not 1.
            EXPECT_EQ(Height(), 0u);  // nothing pushed
            continue;
        }
        ASSERT_TRUE(Finished());
        ASSERT_EQ(Height(), 1u);
        EXPECT_TRUE(ValuesEqual(Operand(0), t.expected)) << ValueToCString(Operand(0));
        ReleaseValue(t.expected);
    }
    // A float gives a new float cell of the same value.
    Value x = MakeFloat(1.25);
    // While x is alive, a new cell cannot reuse its address, so the inequality below proves that a
    // second cell was made.
    RetainValue(x);
    Code({OP_TO_FLOAT});
    Run({}, {x});
    ASSERT_TRUE(IsFloat(Operand(0)));
    EXPECT_NE(Operand(0), x);
    EXPECT_EQ(AsCell(Operand(0))->payloadA.f, 1.25);
    ReleaseValue(x);
}

TEST_F(IterTest, FixedWidthConversionsWrap) {
    // These keep the low bits instead of stopping at a limit as TO_INT does: 300 - 256 = 44, 200 -
    // 256 = -56, 40000 - 65536 = -25536. Strings and floats become an int first, so "257" wraps to
    // 1 and -1.9 is cut to -1 before narrowing.
    struct Case {
        uint8_t op;
        Value v;
        int64_t expected;
    } cases[] = {
        {OP_TO_U8, MakeInt(300), 44},
        {OP_TO_U8, MakeInt(-1), 255},
        {OP_TO_U8, Str("257"), 1},
        {OP_TO_I8, MakeInt(200), -56},
        {OP_TO_I16, MakeInt(40000), -25536},
        {OP_TO_U16, MakeInt(70000), 4464},
        {OP_TO_U32, MakeInt(-1), 4294967295},
        {OP_TO_I32, MakeInt(int64_t(1) << 31), -2147483648LL},
        {OP_TO_I32, MakeFloat(-1.9), -1},
        {OP_TO_U8, NilValue(), 0},
    };
    for (Case& t : cases) {
        SCOPED_TRACE(OpcodeName(t.op));
        Code({t.op});
        Run({}, {t.v});
        ASSERT_TRUE(Finished());
        ASSERT_EQ(Height(), 1u);
        EXPECT_EQ(Operand(0), MakeInt(t.expected));
    }
}

}  // namespace
}  // namespace pelkor

#include "compiler/compile.h"
#include "loaded_source_options.h"
#include "vm/program.h"

namespace pelkor {
namespace {

// Whole programs compiled from source: the loops, indexing forms and
// conversions as the code generator emits them; Main's exit code is the check.
struct ScriptTest : test::VmFixture {
    // Compiles and runs one program and returns its exit code; what it printed goes to out if the
    // caller passed one.
    int Run(const char* source, std::string* out = nullptr) {
        // Programs the engine must handle although the analyser would refuse them.
        Chunk* chunk =
            test::CompileUnchecked(source, "t.pk", COMPILE_MODULE, &DEFAULT_ANALYSIS_OPTIONS);
        // EXPECT with an explicit return, because the ASSERT macros only work in functions
        // returning void. No case expects -1000, so a failed compile also fails the caller's
        // comparison.
        EXPECT_NE(chunk, nullptr) << source;
        if (!chunk) return -1000;
        int r = 0;
        std::string printed;
        // Each program binds Main again in the same VM: the rebinding warning is expected.
        test::CaptureStderr(
            [&] { printed = test::CaptureStdout([&] { r = RunProgram(chunk, MAIN_NAME_HASH); }); });
        if (out) *out = printed;
        return r;
    }
};

TEST_F(ScriptTest, LoopsIndexingAndConversionsCompileAndRun) {
    // Several sums weight each turn by ten so that order matters: 1, 2, 3 gives 123, and the
    // object's members give 12. Storing a[5] in a three-element array extends it to six, hence 6 *
    // 10 + 4 = 64. The foreach over [5, 6, 7] adds 50 + 0, 60 + 1 and 70 + 2, making 183. The
    // string has one byte for "h" and two for é, so 3 turns. u8(300) wraps to 44, and 42 + 44 =
    // 86. str('a') includes its quotes, so the joined text has 2 + 3 = 5 bytes.
    const struct {
        const char* source;
        int result;
    } cases[] = {
        {"fn Main() { let a = [10, 20, 30]; return a[-1] + a[0]; }", 40},
        {"fn Main() { let a = [1, 2, 3]; a[5] = 4; return len(a) * 10 + a[5]; }", 64},
        {"fn Main() { let s = 0; foreach (v, k in [5, 6, 7]) { s = s + v * 10 + k; } return s; }",
         183},
        {"fn Main() { let n = 0; foreach (c in \"h\\u00e9\") { n = n + 1; } return n; }", 3},
        {"fn Main() { let o = {a: 1, b: 2}; let s = 0; foreach (v, k in o) { s = s * 10 + v; } "
         "return s; }",
         12},
        {"fn Main() { let s = 0; iter (i from 1 to 3) { s = s * 10 + i; } return s; }", 123},
        {"fn Main() { let s = 0; iter (i from 3 to 1) { s = s + 1; } return s; }", 0},
        {"fn Main() { let a = [1, 2, 3]; let s = 0; iter (i from 0 to len(a) - 1) { a[i] += 1; s = "
         "s + a[i]; } return s; }",
         9},
        {"fn Main() { return int(\"42abc\") + u8(300); }", 86},
        {"fn Main() { let s = str(12) + str('a'); return len(s); }", 5},
        {"fn Main() { let o = {k: 1}; return (\"k\" in o) + (\"z\" in o); }", 1},
    };
    for (const auto& t : cases) {
        std::string out;
        // A mismatch prints the source and the program's output, and the remaining programs still
        // run.
        EXPECT_EQ(Run(t.source, &out), t.result) << t.source << "\n" << out;
    }
}

}  // namespace
}  // namespace pelkor
