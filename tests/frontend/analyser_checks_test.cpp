// The last three analyser passes through whole analyses: purity marks on
// functions and calls, assigned-once marks, the entry point and unused names,
// host module members, suggestions, and the small predicates the type checks
// share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "analysis_dump.h"
#include "parse_util.h"
#include "core/modules.h"
#include "frontend/analyser_purity.h"
#include "frontend/check_call.h"
#include "frontend/check_expr.h"
#include "frontend/infer_expr.h"
#include "frontend/suggest.h"
#include "test_modules.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor {
namespace {

// Counts top-level statements of any kind from 0 in source order, so a global before a function
// makes the function number 1. The index isn't checked and must be below block.count.
AstNode* Decl(const test::Analysed& a, int i) { return a.root->block.statements[i]; }

// Searches the top level only, so methods and nested functions aren't found. Callers use the
// result without a null check, so the name must be declared in the test's source.
AstNode* FindFunction(const test::Analysed& a, const char* name) {
    for (int32_t i = 0; i < a.root->block.count; i++) {
        AstNode* s = a.root->block.statements[i];
        if (s->type == AST_FUNCTION && std::strcmp(s->function.name, name) == 0) return s;
    }
    return nullptr;
}

// Only parsing has to succeed here; a->passed is left to the caller, since many tests expect
// diagnostics. The function must stay void because ASSERT_TRUE returns from it.
void Analyse(test::Analysed* a, const std::string& source) {
    AnalysisOptions options = test::ContextOptions();
    test::AnalyseInto(a, source, "t.pk", &options);
    ASSERT_TRUE(a->parsed) << a->errors;
}

// The first call in the subtree, in tree order.
AstNode* FirstCall(AstNode* node) {
    if (node == nullptr) return nullptr;
    if (node->type == AST_CALL) return node;
    AstNode* found = nullptr;
    // The lambda captures nothing, so the result travels through the context pointer to found.
    ForEachAstChild(
        node,
        [](AstNode* child, void* context) {
            auto** out = static_cast<AstNode**>(context);
            // Once a call is found, later siblings are no longer searched. A node is tested before
            // its children, so for F(G(x)) the outer call is returned.
            if (*out == nullptr) *out = FirstCall(child);
        },
        &found);
    return found;
}

// Changing its own locals and parameters, looping and calling itself leave a function pure.
// Reading a global, an element or a field, building an object or a nested function, being async,
// or calling an impure function doesn't. Even a parameter named len is enough to lose the mark.
TEST(PurityTest, OnlyFunctionsOfTheirArgumentsArePure) {
    struct Row {
        const char* source;
        bool pure;
    } rows[] = {
        {"fn F(a, b) { let c = a * b; c++; return c + 1; }", true},
        {"fn F(n) { if (n < 2) { return n; } return F(n - 1) + F(n - 2); }", true},
        {"fn F(a) { iter (i from 0 to a) { a = a + i; } return a; }", true},
        {"global g = 1;\nfn F(a) { return a + g; }", false},
        {"fn F(a) { return a[0]; }", false},
        {"fn F(a) { return { v: a }; }", false},
        {"fn F(a) { return a.size; }", false},
        {"fn G(a) { Console.WriteLine(a); return a; }\nfn F(a) { return G(a); }", false},
        {"fn F(len) { return len; }", false},
        {"async fn F(a) { return a; }", false},
        {"fn F(a) { let f = fn(x) { return x; }; return a; }", false},
    };
    for (const Row& r : rows) {
        test::Analysed a;
        Analyse(&a, r.source);
        EXPECT_EQ(FindFunction(a, "F")->function.isPure, r.pure ? 1 : 0) << r.source;
    }
}

TEST(PurityTest, CalleesBeforeCallersAndAtMostEightRounds) {
    // Declared callers first: one round per link, so the ninth link stays impure.
    std::string chain;
    // Builds F1 calling F2 and so on up to F9, which just returns x. F9 is marked in round 1, F8
    // in round 2 and F2 in round 8; F1 would need a ninth.
    for (int i = 1; i <= 9; i++) {
        chain += "fn F" + std::to_string(i) + "(x) { return " +
                 (i < 9 ? "F" + std::to_string(i + 1) + "(x)" : std::string("x")) + "; }\n";
    }
    test::Analysed a;
    Analyse(&a, chain);
    EXPECT_EQ(FindFunction(a, "F1")->function.isPure, 0);
    for (int i = 2; i <= 9; i++)
        EXPECT_EQ(FindFunction(a, ("F" + std::to_string(i)).c_str())->function.isPure, 1) << i;
    // The marked callee makes the call pure too.
    AstNode* call = FirstCall(FindFunction(a, "F2"));
    EXPECT_EQ(call->call.isPure, 1);
    // A call's mark follows the function called, not the one around it: F1 is impure, yet its call
    // to F2 is pure.
    EXPECT_EQ(FirstCall(FindFunction(a, "F1"))->call.isPure, 1);

    // Each function waits for the other's mark, so neither ever gets one, however many rounds run.
    // Direct recursion, as in the table above, is accepted.
    test::Analysed mutual;
    Analyse(&mutual, "fn A(x) { return B(x); }\nfn B(x) { return A(x); }");
    EXPECT_EQ(FindFunction(mutual, "A")->function.isPure, 0);
    EXPECT_EQ(FindFunction(mutual, "B")->function.isPure, 0);
}

TEST(PurityTest, PurityLocalsHoldEachNameOnceUpToTheLimit) {
    auto* locals = new PurityLocals{};
    // One name more than the limit, so that the last one can cause the overflow. The strings
    // outlive locals, which keeps their c_str pointers valid throughout.
    std::string names[MAX_PURITY_LOCALS + 1];
    for (int i = 0; i <= MAX_PURITY_LOCALS; i++) names[i] = "n" + std::to_string(i);
    AddPurityLocal(locals, "n0");
    AddPurityLocal(locals, "n0");
    EXPECT_EQ(locals->count, 1);
    for (int i = 1; i < MAX_PURITY_LOCALS; i++) AddPurityLocal(locals, names[i].c_str());
    EXPECT_EQ(locals->overflow, 0);
    // The list is full now, but a name it already holds must not count as overflow, so the search
    // for duplicates has to come before the check for room.
    AddPurityLocal(locals, "n0");
    EXPECT_EQ(locals->overflow, 0);
    // The first new name beyond the limit sets the flag and isn't stored, so count stays at the
    // maximum.
    AddPurityLocal(locals, names[MAX_PURITY_LOCALS].c_str());
    EXPECT_EQ(locals->overflow, 1);
    EXPECT_EQ(locals->count, MAX_PURITY_LOCALS);
    delete locals;
}

// The initializer counts as the one assignment. A later = or ++ is a second one and takes the mark
// away.
TEST(UsageTest, LocalsAssignedOnceAreMarked) {
    test::Analysed a;
    Analyse(&a,
            "global g = 1;\nfn F(p) { let once = 1; let twice = 2; twice = 3; "
            "let stepped = 0; stepped++; return once + twice + stepped + p; }");
    AstNode* body = Decl(a, 1)->function.body;
    EXPECT_EQ(Decl(a, 0)->var.usageMark, 0);  // globals are not marked
    EXPECT_EQ(body->block.statements[0]->var.usageMark, 1);
    EXPECT_EQ(body->block.statements[1]->var.usageMark, 0);
    // Index 3, because the assignment twice = 3 is statement 2.
    EXPECT_EQ(body->block.statements[3]->var.usageMark, 0);
}

TEST(UsageTest, EntryPointAndUnusedNamesFollowTheOptions) {
    const char* source = "fn Helper(x) { let y = 1; return 0; }";
    // Run as a file: the entry point is needed, unused names stay quiet.
    AnalysisOptions run;
    // Fills in the defaults first; the warning is then switched off on top of them.
    InitAnalysisOptions(&run);
    DisableWarningByName(&run, "2000");
    test::Analysed file;
    test::AnalyseInto(&file, source, "t.pk", &run);
    EXPECT_FALSE(file.passed);
    EXPECT_EQ(file.errors,
              "❌ Error: t.pk:0:0: 1012: The program has no Main-function (fn Main) and no "
              "export-statements ( export {...} ) - no entry-point defined or library structure\n"
              "Errors detected: 1\n");
    // The usage marks are set even though the analysis fails for lack of an entry point.
    EXPECT_EQ(Decl(file, 0)->function.body->block.statements[0]->var.usageMark, 1);
    // Loaded into a context: accepted.
    test::Analysed loaded;
    Analyse(&loaded, source);
    EXPECT_TRUE(loaded.passed);
    EXPECT_EQ(loaded.errors, "");
    // An export is an entry point too.
    test::Analysed library;
    // The options are the same as in the failing run, so the export alone makes the difference.
    test::AnalyseInto(&library, std::string(source) + "\nexport { Helper };", "t.pk", &run);
    EXPECT_TRUE(library.passed) << library.errors;
    // With warnings off entirely, the entry point is still checked.
    AnalysisOptions quiet = run;
    quiet.warningsEnabled = 0;
    test::Analysed silent;
    test::AnalyseInto(&silent, source, "t.pk", &quiet);
    EXPECT_FALSE(silent.passed);
}

// The types list runs parallel to the exported names. K has its type from the annotation, s from
// its initializer.
TEST(UsageTest, ExportTypeListsTakeTheSymbolsMasks) {
    test::Analysed a;
    Analyse(&a, "const K: int = 1;\nglobal s = \"x\";\nexport { K, s };");
    AstNode* ex = Decl(a, 2);
    ASSERT_EQ(ex->type, AST_EXPORT);
    EXPECT_EQ(uint32_t(ex->exportDecl.types[0]), TYPE_INT);
    EXPECT_EQ(uint32_t(ex->exportDecl.types[1]), TYPE_STRING);
}

// A host module "Sensor" with Read (0 to 1 arguments) and Reset (none).
struct HostModuleFixture : ::testing::Test {
    void SetUp() override {
        // Static, so the table is still there after SetUp returns, while the test uses the module.
        static const HostFunctionEntry entries[] = {
            {"Read", test::NoHandler, 0, {0, 0, 0, 0, 0, 0}, 0, 1, 0},
            {"Reset", test::NoHandler, 0, {0, 0, 0, 0, 0, 0}, 0, 0, 0},
        };
        ASSERT_EQ(RegisterHostModule("Sensor", entries, 2), 0);
    }
    // The registration isn't tied to the fixture object, so it has to be undone here or Sensor
    // would still be there for later tests.
    void TearDown() override { FreeHostModules(); }
};

// An unknown member is reported at its name: Raed starts at column 17. A wrong argument count is
// reported at the closing parenthesis, as at column 63 for Sensor.Read(1, 2). The last call has no
// arguments, which Read allows.
TEST_F(HostModuleFixture, HostMembersAreCheckedAgainstTheirEntries) {
    test::Analysed a;
    Analyse(&a,
            "fn F() { Sensor.Raed(); let r = Sensor.Count; Sensor.Read(1, 2); "
            "Sensor.Reset(1); return Sensor.Read(); }");
    EXPECT_EQ(a.errors,
              "❌ Error: t.pk:1:17: 1003: Host module 'Sensor' has no member 'Raed'. It exports: "
              "Read, Reset\n"
              "❌ Error: t.pk:1:40: 1003: Host module 'Sensor' has no member 'Count'. It "
              "exports: Read, Reset\n"
              "❌ Error: t.pk:1:63: 1001: Sensor.Read expects at most 1 arguments, got 2.\n"
              "❌ Error: t.pk:1:80: 1001: Sensor.Reset takes no arguments, got 1.\n"
              "Errors detected: 4\n");
}

// In F the local object hides the module, so Math.Nope passes. Calls through super are accepted
// even though A has no Missing, and cb, a parameter without a type, can be both called and set to
// nil.
TEST(CallCheckTest, NamesThatHideModulesAndSuperCallsAreNotChecked) {
    test::TestModules modules;
    test::Analysed a;
    Analyse(&a,
            "fn F() { let Math = { Nope: 1 }; return Math.Nope(1); }\n"
            "class A { fn Run() { return 1; } }\n"
            "class B : A { fn Run() { return super.Missing(1, 2, 3) + super(); } }\n"
            "fn G(cb, n: int) { cb(n); cb = nil; return Math.Max(1, 2, 3, 4); }");
    EXPECT_EQ(a.errors, "");
    EXPECT_TRUE(a.passed);
}

// Nil and an array of ints both pass for an array parameter; only the string fails. The error
// stands at the argument itself, column 87, not at the closing parenthesis.
TEST(CallCheckTest, ModuleArgumentsOfTypedArraysAndNil) {
    test::TestModules modules;
    test::Analysed a;
    Analyse(&a,
            "fn F(xs: [int], ys: [float], s: string) { Math.Join(xs, s); Math.Join(nil); "
            "Math.Join(s); return Math.Sqrt(nil); }");
    EXPECT_EQ(a.errors,
              "❌ Error: t.pk:1:87: 1000: Argument 1 to Math.Join: expected array, got string.\n"
              "Errors detected: 1\n");
}

// Bits beside TYPE_ARRAY give the element type, and a mask without them fits any array. So an int
// doesn't fit an array of ints, although the two masks share the TYPE_INT bit. An unknown bit in
// the argument lets it pass whatever else is set.
TEST(CallCheckTest, ArgumentCompatibility) {
    struct Row {
        uint32_t argument, parameter;
        bool fits;
    } rows[] = {
        {TYPE_INT, TYPE_NUMBER, true},
        {TYPE_STRING, TYPE_NUMBER, false},
        {MASK_UNKNOWN | TYPE_STRING, TYPE_INT, true},
        {TYPE_ARRAY | TYPE_INT, TYPE_ARRAY | TYPE_INT, true},
        {TYPE_ARRAY | TYPE_INT, TYPE_ARRAY | TYPE_FLOAT, false},
        {TYPE_ARRAY, TYPE_ARRAY | TYPE_FLOAT, true},
        {TYPE_ARRAY | TYPE_INT, TYPE_ARRAY, true},
        {TYPE_INT, TYPE_ARRAY | TYPE_INT, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(IsArgumentCompatible(r.argument, r.parameter), r.fits)
            << std::hex << r.argument << " " << r.parameter;
}

// Int widens to float and char to int, but float doesn't narrow to int. A union passes only if all
// of it fits, so int or nil is refused where int is expected.
TEST(TypeCheckTest, Assignability) {
    struct Row {
        uint32_t value, expected;
        bool ok;
    } rows[] = {
        {TYPE_INT, TYPE_FLOAT, true},         {TYPE_CHAR, TYPE_INT, true},
        {TYPE_FLOAT, TYPE_INT, false},        {TYPE_STRING, TYPE_ANY, true},
        {MASK_UNKNOWN, TYPE_INT, true},       {TYPE_INT | TYPE_NIL, TYPE_INT, false},
        {TYPE_ARRAY, TYPE_ARRAY | 0x8, true}, {TYPE_ARRAY | 0x4, TYPE_ARRAY | 0x8, false},
        {TYPE_ARRAY, TYPE_STRING, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(IsAssignable(r.value, r.expected), r.ok)
            << std::hex << r.value << " " << r.expected;
    // Nil goes where a reference is expected, not where a number is.
    EXPECT_TRUE(PassesDeclaredType(TYPE_NIL, TYPE_STRING));
    // Adding the nil bit to the declared type is what lets an int variable take nil; the next line
    // shows the refusal without it.
    EXPECT_TRUE(PassesDeclaredType(TYPE_NIL, TYPE_INT | TYPE_NIL));
    EXPECT_FALSE(PassesDeclaredType(TYPE_NIL, TYPE_INT));
}

// The type of x is unknown, so the exact TYPE_INT on the initializer can come only from the cast.
TEST(TypeCheckTest, CastsCarryTheirTargetMask) {
    test::Analysed a;
    Analyse(&a, "fn F(x) { let n: int = (int) x; return n; }");
    EXPECT_TRUE(a.passed) << a.errors;
    AstNode* let = Decl(a, 0)->function.body->block.statements[0];
    EXPECT_EQ(uint32_t(let->var.initializer->staticType), TYPE_INT);
}

TEST(TypeCheckTest, AReturnOutsideEveryFunction) {
    // The parser never puts one there; a tree built by hand can.
    test::Parsed p;
    test::ParseInto(&p, "fn F() { return 1; }");
    AstNode* fn = p.root->block.statements[0];
    AstNode* ret = fn->function.body->block.statements[0];
    // The return now gets a new owner. Emptying the body first keeps FreeAst(fn) from freeing ret
    // along with the function.
    fn->function.body->block.count = 0;
    // Takes the function out of the tree, so it must be freed by hand. The moved node keeps its
    // source position, which is why the error names column 10.
    p.root->block.statements[0] = ret;
    FreeAst(fn);
    AnalysisOptions options = test::ContextOptions();
    testing::internal::CaptureStderr();
    // Standard output is captured only to keep it out of the test log; the text is dropped below.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(AnalyseProgram(p.root, "r.pk", &options));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "❌ Error: r.pk:1:10: 1006: return used outside function.\n"
              "Errors detected: 1\n");
}

TEST(SuggestTest, LimitTieBreakAndLength) {
    EXPECT_EQ(SuggestionLimit(3), 1);
    EXPECT_EQ(SuggestionLimit(4), 1);
    EXPECT_EQ(SuggestionLimit(6), 2);
    EXPECT_EQ(SuggestionLimit(8), 2);
    EXPECT_EQ(SuggestionLimit(9), 3);
    EXPECT_EQ(SuggestionLimit(40), 3);
    Suggestion s;
    BeginSuggestion(&s, "cat");
    ConsiderSuggestion(&s, "cut");
    // Both cut and bat are one edit from cat. The later bat still replaces cut, so a tie isn't
    // simply won by the first candidate.
    ConsiderSuggestion(&s, "bat");
    ConsiderSuggestion(&s, "cat");     // the name itself
    ConsiderSuggestion(&s, "cattle");  // too far in length
    EXPECT_STREQ(s.best, "bat");
    // Starts afresh, so bat is forgotten. The name has 11 letters, which allows 3 edits.
    BeginSuggestion(&s, "Calculation");
    ConsiderSuggestion(&s, "Calcultn");  // three edits
    EXPECT_STREQ(s.best, "Calcultn");
    ConsiderSuggestion(&s, "Calculatio");  // one edit wins
    EXPECT_STREQ(s.best, "Calculatio");
    // The two names differ by one letter, well within the limit of 3, but names this long get no
    // suggestion at all.
    std::string longName(65, 'a');
    std::string misspelt = longName + "b";
    BeginSuggestion(&s, misspelt.c_str());
    ConsiderSuggestion(&s, longName.c_str());
    EXPECT_EQ(s.best, nullptr);
}

// Calcultn was accepted for Calculation in the test above, but here it is the misspelt name, and
// its own shorter length sets the limit. Calcxlxtixn has three letters replaced and just fits.
TEST(SuggestTest, UndefinedNamesGetTheNearestDeclaredName) {
    // The limit follows the misspelt name: 8 bytes allow 2 edits, so an
    // 11-byte candidate is too long; 11 bytes allow 3; a swap costs 2.
    test::Analysed a;
    Analyse(&a,
            "fn Calculation(x) { return x; }\nfn Main() { return Calcultn(1) + Calcxlxtixn(2) + "
            "lne(3); }");
    EXPECT_EQ(a.errors,
              "❌ Error: t.pk:2:30: 1003: Call to undefined function 'Calcultn'.\n"
              "❌ Error: t.pk:2:47: 1003: Call to undefined function 'Calcxlxtixn'. Did you mean "
              "'Calculation'?\n"
              "❌ Error: t.pk:2:56: 1003: Call to undefined function 'lne'.\n"
              "Errors detected: 3\n");
}

TEST(ExprTest, NoEffectSameExprAndText) {
    test::Analysed a;
    Analyse(&a, "fn F(o, x) { return o.inner.size; }");
    AstNode* member = Decl(a, 0)->function.body->block.statements[0]->returnStmt.value;
    char text[256];
    ExprText(member, text, sizeof text);
    EXPECT_STREQ(text, "o.inner.size");
    EXPECT_TRUE(SameExpr(member, member));
    // The second expression is o.inner, the object part of the first, so one chain containing the
    // other isn't enough.
    EXPECT_FALSE(SameExpr(member, member->member.object));
    EXPECT_TRUE(HasNoEffect(member));
    // A function declaration isn't an expression that can be written out, so a placeholder
    // replaces the earlier text.
    ExprText(Decl(a, 0), text, sizeof text);
    EXPECT_STREQ(text, "?");
}

}  // namespace
}  // namespace pelkor
