// The analyser's passes one by one: scopes and symbols (kinds, masks, counts,
// scope ids), imports against a module's exports, the root check, flow
// queries, the limits of nil narrowing, and the result of a whole analysis.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "analysis_dump.h"
#include "core/sysmem.h"
#include "frontend/analyser_flow.h"
#include "frontend/analyser_scopes.h"
#include "frontend/infer_expr.h"
#include "frontend/infer_stmt.h"
#include "parse_util.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor {
namespace {

// Runs the first passes on a parsed source and keeps the state for inspection.
struct PassFixture : ::testing::Test {
    // The scopes, symbols and class table in state refer to nodes of this tree, so it has to
    // outlive them. It does, because members are destroyed only after TearDown has run.
    test::Parsed parsed;
    AnalyserState state = {};
    // Run copies these into state before the first pass, so a test that wants other options has to
    // change them before it calls Run.
    AnalysisOptions options = DEFAULT_ANALYSIS_OPTIONS;
    std::string diagnostics;

    void TearDown() override {
        // Unwinding writes the saved masks back into symbols, so it has to happen while the scopes
        // still exist.
        PopNarrowing(&state, 0);
        FreeAnalysisScopes(&state);
        FreeClassTable(&state);
        // Only the two arrays are released here; the function nodes they point to belong to the
        // tree.
        std::free(state.inferredReturns.nodes);
        std::free(state.withdrawnReturns.nodes);
        EndDiagnostics();
        // The hooks are global. Without this reset, a module lister installed by one test would
        // answer the imports of the next.
        g_analyserHooks = {};
    }

    // Passes 1 to `last` (1 scopes, 2 symbols, 3 flow, 4 types, 5 returns).
    void Run(const std::string& source, int last) {
        // A fatal assertion returns from Run alone, not from the test that called it. After a
        // failed parse the test goes on with a state in which no pass has run.
        test::ParseInto(&parsed, source);
        ASSERT_FALSE(parsed.hadError) << parsed.errors;
        state.options = options;
        state.root = parsed.root;
        // The sink is given the address of the copy in state, which is why the options are
        // assigned before this call.
        BeginDiagnostics(&state.sink, "t.pk", &state.options);
        state.nodeScopes = NewHashMap();
        // The first scope made gets id 1, and the ids expected by the tests build on that: in the
        // scope test the first function gets 2 and its body 3.
        state.globalScope = NewAnalysisScope(&state, nullptr, 0);
        state.currentScope = state.globalScope;
        CreateScopes(&state, parsed.root);
        if (last >= 2) DeclareSymbols(&state, parsed.root);
        if (last >= 3) CheckFlowReachability(&state, parsed.root, 1);
        // Inference starts from the global scope, whatever scope the earlier passes left current.
        state.currentScope = state.globalScope;
        if (last >= 4) {
            InferTypes(&state, parsed.root);
            // Drops any narrowing still on the stack, so that the return pass and the test see the
            // declared masks and not ones narrowed by some condition.
            PopNarrowing(&state, 0);
        }
        if (last >= 5) InferReturns(&state, parsed.root);
        // The passes only collect into the sink, and the text appears at the flush. Capturing
        // starts here, so anything a pass wrote straight to standard error would not be in
        // diagnostics.
        testing::internal::CaptureStderr();
        FlushDiagnostics(&state.sink);
        diagnostics = testing::internal::GetCapturedStderr();
    }

    AstNode* Statement(int i) { return parsed.root->block.statements[i]; }
    AnalysisSymbol* Global(const char* name) { return FindLocalSymbol(state.globalScope, name); }
    // The node must own a scope itself, since only that one scope is searched and not its parents.
    // Parameters are found through the function, a for variable through the loop, but foreach,
    // iter and catch variables through the body block.
    AnalysisSymbol* In(AstNode* node, const char* name) {
        return FindLocalSymbol(ScopeOfNode(&state, node), name);
    }
};

// The source declares nothing but Main, so each name in the table has to come from the analyser
// itself. The declared mask says what the name is, the result mask what calling it yields: len is
// a builtin whose call gives an int.
TEST_F(PassFixture, PredeclaredNamesAreGlobalSymbols) {
    Run("fn Main() { }", 2);
    struct Row {
        const char* name;
        int32_t kind;
        uint32_t declared;
        uint32_t result;
    } rows[] = {
        {"Math", SYM_MODULE, TYPE_MODULE, 0},
        {"Random", SYM_MODULE, TYPE_MODULE, 0},
        {"len", SYM_BUILTIN_FUNCTION, TYPE_BUILTIN, TYPE_INT},
        {"is_nil", SYM_BUILTIN_FUNCTION, TYPE_BUILTIN, TYPE_BOOL},
        {"str", SYM_BUILTIN_FUNCTION, TYPE_BUILTIN, TYPE_STRING},
        {"float", SYM_BUILTIN_FUNCTION, TYPE_BUILTIN, TYPE_FLOAT},
        {"char", SYM_BUILTIN_FUNCTION, TYPE_BUILTIN, TYPE_CHAR},
        {"i32", SYM_BUILTIN_FUNCTION, TYPE_BUILTIN, TYPE_INT},
        {"Exception", SYM_BUILTIN_CLASS, TYPE_CLASS, 0},
    };
    for (const Row& r : rows) {
        AnalysisSymbol* s = Global(r.name);
        ASSERT_NE(s, nullptr) << r.name;
        EXPECT_EQ(s->kind, r.kind) << r.name;
        EXPECT_EQ(s->declaredMask, r.declared) << r.name;
        EXPECT_EQ(s->resultMask, r.result) << r.name;
        EXPECT_EQ(s->readOnly, 1) << r.name;
        // Being predeclared counts as the one write, just as an initialiser does for a global of
        // the program.
        EXPECT_EQ(s->writeCount, 1) << r.name;
        EXPECT_EQ(s->scopeId, 1) << r.name;
    }
    EXPECT_EQ(Global("Exception")->currentMask, TYPE_CLASS);
    EXPECT_EQ(state.hasMain, 1);
}

// Checks the parent links and the numbering. Ids follow creation order: the global scope is 1, F
// is 2 and the body of F is 3. A for loop has a scope of its own, between the enclosing block and
// its body, because its variable must be visible in the condition and the step.
TEST_F(PassFixture, ScopesNestFunctionsBlocksLoopsAndClasses) {
    Run("fn F(p) { for (let i = 0; i < 2; i++) { let x = i; } while (p) { let w = 1; } }\n"
        "class C { let f = 1; fn M() { } }",
        2);
    AstNode* f = Statement(0);
    AnalysisScope* fs = ScopeOfNode(&state, f);
    AnalysisScope* body = ScopeOfNode(&state, f->function.body);
    AstNode* loop = f->function.body->block.statements[0];
    AstNode* whileLoop = f->function.body->block.statements[1];
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->parent, state.globalScope);
    EXPECT_EQ(body->parent, fs);
    EXPECT_EQ(ScopeOfNode(&state, loop)->parent, body);
    EXPECT_EQ(ScopeOfNode(&state, whileLoop), nullptr);  // only its body block has one
    EXPECT_NE(ScopeOfNode(&state, whileLoop->whileStmt.body), nullptr);
    EXPECT_EQ(fs->id, 2);
    EXPECT_EQ(body->id, 3);
    EXPECT_NE(In(f, "p"), nullptr);
    EXPECT_NE(In(loop, "i"), nullptr);
    AnalysisScope* cs = ScopeOfNode(&state, Statement(1));
    EXPECT_EQ(cs->isClass, 1);
    EXPECT_EQ(In(Statement(1), "f")->kind, SYM_VARIABLE);
    EXPECT_EQ(In(Statement(1), "M")->kind, SYM_FUNCTION);
}

TEST_F(PassFixture, DeclarationsCarryKindsMasksAndCounts) {
    Run("global g: int = 1;\nglobal h = nil;\nconst K = 2;\nenum E { A }\n"
        "fn F(a: int, b?: string, c) {\n"
        "  foreach (k, v in [1]) { }\n  iter (n from 0 to 3) { }\n  try { } catch (err) { }\n}\n"
        "export { K };",
        2);
    AnalysisSymbol* g = Global("g");
    EXPECT_EQ(g->kind, SYM_VARIABLE);
    EXPECT_EQ(g->declaredMask, TYPE_INT);
    EXPECT_EQ(g->writeCount, 1);
    EXPECT_EQ(g->line, 1);
    // An initialiser of nil is a write like any other.
    EXPECT_EQ(Global("h")->writeCount, 1);
    EXPECT_EQ(Global("K")->kind, SYM_CONSTANT);
    EXPECT_EQ(Global("K")->readOnly, 1);
    EXPECT_EQ(Global("K")->exported, 1);
    // Inference has not run at this point, so the single use comes from the export statement.
    EXPECT_EQ(Global("K")->useCount, 1);
    EXPECT_EQ(state.hasExports, 1);
    EXPECT_EQ(Global("E")->kind, SYM_ENUM);
    EXPECT_EQ(Global("E")->declaredMask, TYPE_OBJECT);
    EXPECT_EQ(Global("F")->declaredMask, TYPE_FUNCTION);
    // Index 4, because g, h, K and E are the statements before F.
    AstNode* f = Statement(4);
    EXPECT_EQ(In(f, "a")->declaredMask, TYPE_INT);
    EXPECT_EQ(In(f, "b")->declaredMask, TYPE_STRING);  // the optional bit removed
    EXPECT_EQ(In(f, "c")->declaredMask, TYPE_ANY);     // untyped: any value
    EXPECT_EQ(In(f, "a")->kind, SYM_PARAMETER);
    AstNode** body = f->function.body->block.statements;
    // Both foreach variables are declared in the scope of the body block; the loop statement is
    // not the place to look them up.
    AnalysisSymbol* k = In(body[0]->foreach.body, "k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, SYM_LOOP_VARIABLE);
    EXPECT_EQ(k->readOnly, 1);
    EXPECT_NE(In(body[0]->foreach.body, "v"), nullptr);
    EXPECT_EQ(In(body[1]->iter.body, "n")->declaredMask, TYPE_INT);
    AnalysisSymbol* err = In(body[2]->tryStmt.catchBlock, "err");
    EXPECT_EQ(err->kind, SYM_CATCH_VARIABLE);
    EXPECT_EQ(err->declaredMask, TYPE_INSTANCE);
    // h, E and F are never used, yet the first two passes say nothing about it.
    EXPECT_EQ(diagnostics, "");
}

// A class's layout lists its own members first and then the inherited ones. For Kid the fields are
// c, then a and B from Base, where the constant B counts as a field. The methods are N and O, then
// M; the N of Base is overridden and does not appear a second time.
TEST_F(PassFixture, ClassLayoutsFlattenAndParametersKnowTheirClass) {
    Run("class Base { let a = 1; const B = 2; fn M(x) { } fn N() { } }\n"
        "class Kid : Base { let c = 3; fn N() { } fn O() { } }\n"
        "fn Use(k: Kid, other: Nothing): Kid { return k; }",
        2);
    ASSERT_EQ(state.classCount, 2);
    const ClassInfo& kid = state.classes[1];
    ASSERT_EQ(kid.fieldCount, 3);
    EXPECT_STREQ(kid.fieldNames[0], "c");
    EXPECT_STREQ(kid.fieldNames[1], "a");
    EXPECT_STREQ(kid.fieldNames[2], "B");
    ASSERT_EQ(kid.methodCount, 3);
    EXPECT_STREQ(kid.methods[0]->function.name, "N");
    EXPECT_STREQ(kid.methods[1]->function.name, "O");
    EXPECT_STREQ(kid.methods[2]->function.name, "M");
    EXPECT_EQ(kid.unresolved, 0);
    AstNode* use = Statement(2);
    // The optional bit of the unannotated -1 stays, as for parameters.
    EXPECT_EQ(uint32_t(use->function.returnType), TYPE_INSTANCE | PARAM_OPTIONAL);
    // Unlike the return type above, an annotated parameter that is not optional carries no
    // optional bit.
    EXPECT_EQ(uint32_t(use->function.paramTypes[0]), TYPE_INSTANCE);
    EXPECT_EQ(In(use, "k")->classNode, kid.node);
    EXPECT_EQ(use->function.paramTypeNames[1], nullptr);  // no such class: dropped
    // Inherited methods are shared, not copied: the lookup through Kid returns the very node that
    // Base declares.
    EXPECT_EQ(FindClassMethod(&kid, "M"), state.classes[0].methods[0]);
}

TEST_F(PassFixture, UnknownOrCircularParentsLeaveClassesUnresolved) {
    Run("class A : B { }\nclass B : A { }\nclass C : Gone { }\nclass D : C { }", 2);
    // A and B name each other and C names a class that does not exist. D has a parent that does
    // exist, but is unresolved as well because C is.
    for (int i = 0; i < 4; i++) EXPECT_EQ(state.classes[i].unresolved, 1) << i;
}

TEST_F(PassFixture, ARedeclaredNameKeepsItsFirstSymbol) {
    Run("global x = 1;\nfn x() { }", 2);
    EXPECT_EQ(Global("x")->kind, SYM_VARIABLE);
    EXPECT_EQ(diagnostics, "❌ Error: t.pk:2:1: 1004: Redeclaration of 'x'.\n");
}

TEST_F(PassFixture, UsesAndWritesAreCounted) {
    // Runs through inference, so that the body of F has been walked and not merely its
    // declarations collected.
    Run("global n = 0;\nfn F() { n = 1; n += 2; n++; return n + n; }", 4);
    AnalysisSymbol* n = Global("n");
    EXPECT_EQ(n->writeCount, 4);  // declaration, two assignments, the increment
    EXPECT_EQ(n->useCount, 5);    // both targets, the operand of ++, two reads
    EXPECT_EQ(n->currentMask, TYPE_INT);
}

TEST_F(PassFixture, NarrowingKeepsAtMostEightFactsAndRestoresMasks) {
    std::string params, test;
    // Builds nine parameters of type int|nil and one condition that tests all of them, p0 != nil
    // && ... && p8 != nil, which is one fact more than can be kept.
    for (int i = 0; i < 9; i++) {
        params += std::string(i ? ", " : "") + "p" + std::to_string(i) + ": int|nil";
        test += std::string(i ? " && " : "") + "p" + std::to_string(i) + " != nil";
    }
    // Stops after the symbol pass, so no narrowing has been applied before the calls below.
    Run("fn F(" + params + ") { if (" + test + ") { } }", 2);
    AstNode* f = Statement(0);
    AstNode* cond = f->function.body->block.statements[0]->ifStmt.condition;
    // The names in the condition are resolved from the current scope, and the parameters live in
    // the scope of F.
    state.currentScope = ScopeOfNode(&state, f);
    AnalysisSymbol* facts[MAX_NIL_FACTS + 1] = {};
    int32_t count = 0;
    CollectNilFacts(&state, cond, 1, facts, &count, 0);
    // Facts are taken from left to right until the limit, so p0 to p7 are kept and p8 is dropped.
    EXPECT_EQ(count, MAX_NIL_FACTS);
    count = 0;
    CollectNilFacts(&state, cond, 0, facts, &count, 0);
    EXPECT_EQ(count, 0);  // a false && proves nothing
    ApplyNarrowing(&state, cond, 1);
    EXPECT_EQ(state.narrowingDepth, MAX_NIL_FACTS);
    EXPECT_EQ(In(f, "p0")->declaredMask, TYPE_INT);
    // The ninth parameter keeps its nil. Losing a fact only makes the analysis less precise, it
    // does not produce a wrong mask.
    EXPECT_EQ(In(f, "p8")->declaredMask, TYPE_INT | TYPE_NIL);
    PopNarrowing(&state, 0);
    EXPECT_EQ(In(f, "p0")->declaredMask, TYPE_INT | TYPE_NIL);
    // A full stack drops further facts.
    state.narrowingDepth = NARROWING_STACK_SIZE;
    ApplyNarrowing(&state, cond, 1);
    EXPECT_EQ(state.narrowingDepth, NARROWING_STACK_SIZE);
    EXPECT_EQ(In(f, "p0")->declaredMask, TYPE_INT | TYPE_NIL);
    // Back to zero before TearDown, which would otherwise unwind entries that were never written.
    state.narrowingDepth = 0;
}

// AlwaysExits asks whether control can reach the code after a statement. An endless loop therefore
// counts as exiting until a break belongs to it; a break in an inner loop does not matter. A do
// body with a continue can reach its condition, a switch needs a default and no break, and a try
// needs both its block and its catch to exit.
TEST_F(PassFixture, AlwaysExitsFollowsEveryStatementForm) {
    struct Case {
        const char* body;
        bool exits;
    } cases[] = {
        {"return 1;", true},
        {"{ throw x; }", true},
        {"if (x) { return 1; }", false},
        {"if (x) { return 1; } else { throw x; }", true},
        {"while (true) { x = 1; }", true},
        {"while (true) { break; }", false},
        {"while (true) { while (x) { break; } }", true},
        {"for (;;) { }", true},
        {"do { return 1; } while (x);", true},
        {"do { if (x) { continue; } return 1; } while (x);", false},
        {"switch (x) { case 1: return 1; default: throw x; }", true},
        {"switch (x) { case 1: break; default: return 1; }", false},
        {"switch (x) { case 1: return 1; }", false},
        {"switch (x) { default: if (x) { break; } return 1; }", false},
        {"try { return 1; } catch (e) { return 2; }", true},
        {"try { return 1; } catch (e) { }", false},
        {"try { return 1; } finally { x = 1; }", false},
    };
    for (const Case& c : cases) {
        test::Parsed p;
        test::ParseInto(&p, std::string("fn F(x) { ") + c.body + " }");
        ASSERT_FALSE(p.hadError) << c.body << p.errors;
        // Only the first statement of the body is judged. The function works on the bare tree, so
        // no pass has to run first.
        const AstNode* s = p.root->block.statements[0]->function.body->block.statements[0];
        EXPECT_EQ(AlwaysExits(s), c.exits) << c.body;
    }
}

TEST_F(PassFixture, ContainsValueReturnSkipsNestedFunctions) {
    struct Case {
        const char* body;
        int32_t found;
    } cases[] = {
        {"if (x) { return 1; }", 1},
        {"return;", 0},
        {"let f = fn() { return 1; };", 0},
    };
    for (const Case& c : cases) {
        test::Parsed p;
        test::ParseInto(&p, std::string("fn F(x) { ") + c.body + " }");
        // Starts at zero for each case, so a 1 can only come from this walk. A return without a
        // value leaves it at zero, and so does one that belongs to a nested function.
        int32_t found = 0;
        ContainsValueReturn(p.root->block.statements[0]->function.body, &found);
        EXPECT_EQ(found, c.found) << c.body;
    }
}

// ---- imports against a library's exports ----

int32_t ListShapesExports(const char* module, ModuleExport** list) {
    // Any other module gives a count of 0 and leaves the list pointer alone, which the analyser
    // takes as nothing known rather than as a library without exports. The https name gets a real
    // list without Volume, so that the missing error in the test below shows that such imports are
    // not checked.
    if (std::strcmp(module, "shapes") != 0 && std::strcmp(module, "https://x/shapes") != 0)
        return 0;
    const char* names[] = {"Area", "Perimeter"};
    // The array and the names are fresh allocations to which this stub keeps no pointer; they pass
    // to the caller.
    auto* out = static_cast<ModuleExport*>(AllocMemoryArray(sizeof(ModuleExport), 2));
    for (int i = 0; i < 2; i++) out[i] = {DupCString(names[i]), i == 0 ? TYPE_FLOAT : 0u};
    *list = out;
    return 2;
}

TEST_F(PassFixture, ImportsAreCheckedAgainstTheExports) {
    // Has to be set before Run, because imports are checked during the symbol pass.
    g_analyserHooks.listModuleExports = ListShapesExports;
    Run("import { Area, area as a2, Volume } from library(\"shapes\", \"1.0\");\n"
        "import { Volume as V2 } from library(\"https://x/shapes\", \"1.0\");\n"
        "import { Anything } from library(\"elsewhere\", \"1.0\");",
        2);
    // Both errors stand at the import statement, 1:1, and are not in the order of the import list.
    // A name that differs only in case gets a suggestion, while Volume gets just the list of
    // exports.
    EXPECT_EQ(diagnostics,
              "❌ Error: t.pk:1:1: 1009: Library 'shapes' has no export 'Volume'. Exports: Area, "
              "Perimeter\n"
              "❌ Error: t.pk:1:1: 1009: Library 'shapes' has no export 'area' - did you mean "
              "'Area'? (exports: Area, Perimeter)\n");
    AnalysisSymbol* area = Global("Area");
    EXPECT_EQ(area->kind, SYM_IMPORT);
    EXPECT_EQ(area->declaredMask, TYPE_FLOAT);  // the export's word fills an untyped import
    EXPECT_EQ(area->currentMask, TYPE_FLOAT);
    EXPECT_NE(Global("a2"), nullptr);  // declared under the alias, also after the error
    EXPECT_NE(Global("V2"), nullptr);
    EXPECT_EQ(Global("Anything")->declaredMask, TYPE_ANY);  // no type written, nothing known
}

// Thirty exports of 10 bytes: the list stops within 255 bytes with ", ...".
int32_t ListManyExports(const char*, ModuleExport** list) {
    auto* out = static_cast<ModuleExport*>(AllocMemoryArray(sizeof(ModuleExport), 30));
    for (int i = 0; i < 30; i++) {
        char name[16];
        // Six letters and four digits, such as Export0007: 10 bytes and the terminator, which fit
        // the 16 of the buffer.
        std::snprintf(name, sizeof name, "Export%04d", i);
        out[i] = {DupCString(name), 0};
    }
    *list = out;
    return 30;
}

TEST_F(PassFixture, ALongExportListIsCut) {
    g_analyserHooks.listModuleExports = ListManyExports;
    Run("import { Missing } from library(\"many\", \"1.0\");", 2);
    std::string list;
    // The first name takes 10 bytes and each further one 12 with its separator, so 21 names take
    // 10 + 20 * 12 = 250. The closing ", ..." brings that to 255; a 22nd name would have gone past
    // it.
    for (int i = 0; i < 21; i++)
        list +=
            (i ? ", Export" : "Export") + std::string(i < 10 ? "000" : "00") + std::to_string(i);
    EXPECT_EQ(diagnostics,
              "❌ Error: t.pk:1:1: 1009: Library 'many' has no export 'Missing'. Exports: " + list +
                  ", ...\n");
}

// ---- whole analyses ----

TEST(AnalyseProgramTest, ARootThatIsNoBlockGivesOneDiagnostic) {
    SetLogColour(false);
    AstNode* lit = NewAstNode(AST_LITERAL);
    lit->line = 2;
    lit->column = 3;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(AnalyseProgram(lit, "r.pk", nullptr));
    // Without a root there is no position and without a name no file, hence <source>:0:0 in the
    // second message.
    EXPECT_FALSE(AnalyseProgram(nullptr, nullptr, nullptr));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "❌ Error: r.pk:2:3: 1006: Invalid AST root.\n"
              "❌ Error: <source>:0:0: 1006: Invalid AST root.\n");
    EXPECT_EQ(out, "");
    // A refused root still belongs to the caller.
    FreeAst(lit);
}

TEST(AnalyseProgramTest, AConstWithoutInitialiserIsAnError) {
    test::Parsed p;
    test::ParseInto(&p, "const K = 1;");
    AstNode* k = p.root->block.statements[0];
    FreeAst(k->constDecl.initializer);
    // The slot is cleared along with the release, so that neither the analyser nor the release of
    // the tree touches the freed node.
    k->constDecl.initializer = nullptr;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Null options select the defaults, which unlike ContextOptions require an entry point. That
    // error belongs to no statement and is placed at 0:0.
    EXPECT_FALSE(AnalyseProgram(p.root, "k.pk", nullptr));
    // The defaults also want an entry point and report the unread constant.
    // The counts go with the diagnostics, to standard error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "❌ Error: k.pk:0:0: 1012: The program has no Main-function (fn Main) and no "
              "export-statements ( export {...} ) - no entry-point defined or library structure\n"
              "❌ Error: k.pk:1:1: 1006: const 'K' must have an initializer.\n"
              "⚠️ Warning: k.pk:1:1: 2000: Global 'K' is never read.\n"
              "Errors detected: 2\n"
              "Warnings detected: 1\n");
}

TEST(AnalyseProgramTest, WarningsPassUnlessTreatedAsErrors) {
    const char* source = "fn F() { return 1; return 2; }";
    AnalysisOptions options = test::ContextOptions();
    {
        test::Analysed a;
        test::AnalyseInto(&a, source, "w.pk", &options);
        EXPECT_TRUE(a.passed);
        EXPECT_EQ(a.output, "");
        EXPECT_EQ(a.errors,
                  "⚠️ Warning: w.pk:1:20: 2006: Unreachable code.\nWarnings detected: 1\n");
    }
    // The same source and the same warning, still printed as a warning. Only the result changes,
    // with one more line to say why.
    options.warningsAreErrors = 1;
    test::Analysed a;
    test::AnalyseInto(&a, source, "w.pk", &options);
    EXPECT_FALSE(a.passed);
    EXPECT_EQ(a.errors,
              "⚠️ Warning: w.pk:1:20: 2006: Unreachable code.\n"
              "Warnings detected: 1\n"
              "1 warning(s) treated as errors (-Werror).\n");
}

TEST(AnalyseProgramTest, PragmasSilenceFlowWarnings) {
    AnalysisOptions options = test::ContextOptions();
    test::Analysed a;
    test::AnalyseInto(&a, "fn F() {\n  return 1;\n  // pelkor-ignore\n  return 2;\n}", "p.pk",
                      &options);
    EXPECT_TRUE(a.passed);
    EXPECT_EQ(a.errors, "");
    EXPECT_EQ(a.output, "");
}

TEST(AnalyseProgramTest, HundredErrorsStopTheAnalysis) {
    std::string source;
    // Each function holds a break outside any loop, which gives 101 errors, and G adds one
    // unreachable statement: 102 diagnostics in all.
    for (int i = 0; i < 101; i++) source += "fn F" + std::to_string(i) + "() { break; }\n";
    source += "fn G() { return 1; return 2; }\n";
    AnalysisOptions options = test::ContextOptions();
    test::Analysed a;
    test::AnalyseInto(&a, source, "m.pk", &options);
    EXPECT_FALSE(a.passed);
    // Flow found them; inference and everything after was skipped.
    EXPECT_NE(a.errors.find("Too many errors, stopping analysis.\n"), std::string::npos);
    EXPECT_NE(a.errors.find("Too many errors; 1 further diagnostic(s) suppressed.\n"),
              std::string::npos);
    EXPECT_EQ(a.output, "");
    // The totals include the suppressed diagnostic.
    EXPECT_NE(a.errors.find("Errors detected: 101\nWarnings detected: 1\n"), std::string::npos);
    // F0 to F100 take the indices 0 to 100, so G is at 101. Its return type is still the -1 of a
    // function without annotation, although an inference pass would have seen it return an int.
    AstNode* g = a.root->block.statements[101];
    EXPECT_EQ(g->function.returnType, -1);
}

}  // namespace
}  // namespace pelkor
