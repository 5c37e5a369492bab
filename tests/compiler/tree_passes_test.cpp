// The tree optimisations at their limits and with their messages, through the
// compile driver with the analyser and the verbose log.
#include <string>

#include "codegen/harness.h"
#include "compiler/compile.h"
#include "compiler/deadcode.h"

namespace pelkor::test {
namespace {

struct TreePassFixture : CodegenFixture {
    void SetUp() override {
        CodegenFixture::SetUp();
        SetLogColour(false);
        g_compilePassHooks = {};
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS & ~COMPILE_OPT_JIT);
        CapturedLog().clear();
    }
    void TearDown() override {
        SetDefaultCompileOptions(COMPILE_DEFAULT_OPTIONS);
        SetLogColour(true);
        ClearCompileError();
        CodegenFixture::TearDown();
    }
    // The log of compiling source; "compile failed" is appended on failure.
    std::string Log(const std::string& source) {
        CapturedLog().clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A module needs an entry point or exports.
        std::string program = source + "\nfn Main() { return 0; }\n";
        Chunk* chunk = CompileSource(program.c_str(), "t.pk", COMPILE_MODULE, nullptr);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        std::string log = CapturedLog();
        if (chunk == nullptr) log += "compile failed\n";
        FreeChunk(chunk);
        return log;
    }
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// n distinct invariant sums of locals a and b (not constants), each 5 nodes,
// in one loop.
std::string InvariantLoop(int n) {
    std::string body;
    for (int k = 0; k < n; k++)
        body += "        t = t + (a * " + std::to_string(k + 2) + " + b * 3);\n";
    return "fn F(n: int) {\n    let a = n + 2;\n    let b = n + 3;\n    let t = 0;\n    let i = "
           "0;\n"
           "    while (i < 10) {\n" +
           body + "        i++;\n    }\n    return t;\n}\n";
}

TEST_F(TreePassFixture, InvariantExpressionsUpToSixteenPerLoop) {
    EXPECT_TRUE(Has(Log(InvariantLoop(3)),
                    "info:    [LICM] Hoisted 3 invariant subexpression(s) from loop at line 6\n"));
    // The seventeenth distinct expression stays in the loop.
    EXPECT_TRUE(Has(Log(InvariantLoop(17)),
                    "info:    [LICM] Hoisted 16 invariant subexpression(s) from loop at line 6\n"));
}

// What may raise moves out of a loop only when the loop surely runs and it
// comes first in the first iteration; what cannot raise (proved from every
// definition, never from a declared type) moves out of any loop.
TEST_F(TreePassFixture, InvariantsThatMayRaiseMoveOnlyWhereTheyWouldRun) {
    const char* lets = "[LICM] Hoisted 1 invariant let(s)";
    const char* one = "[LICM] Hoisted 1 invariant subexpression(s)";
    struct Case {
        const char* source;
        const char* line;
        bool hoisted;
    } cases[] = {
        // n is a parameter never assigned; the loop surely runs.
        {"fn F(n: int) {\n let t = 0;\n for (var i = 0; i < 10; i++) {\n let x = n * 2 + 1;\n"
         " t = t + x;\n }\n return t;\n}\n",
         lets, true},
        // The let that reads i stays.
        {"fn F(n: int) {\n let t = 0;\n for (var i = 0; i < 10; i++) {\n let y = i * 2 + 1;\n"
         " t = t + y;\n }\n return t;\n}\n",
         "[LICM] Hoisted", false},
        // The condition runs even when the body does not.
        {"fn F(n: int, k: int) {\n let i = 0;\n while (i < n * k + 1) {\n i++;\n }\n return "
         "i;\n}\n",
         one, true},
        // n * k alone is too small.
        {"fn F(n: int, k: int) {\n let i = 0;\n while (i < n * k) {\n i++;\n }\n return i;\n}\n",
         "[LICM] Hoisted", false},
        // A loop that may not run keeps what nil would make raise.
        {"fn F(n: int, m: int) {\n let t = 0;\n let i = 0;\n while (i < m) {\n let x = n * 2 + 1;\n"
         " t = t + x;\n i++;\n }\n return t;\n}\n",
         "[LICM] Hoisted", false},
        {"fn H() { return nil; }\nfn F() {\n let q: int = H();\n let t = 0;\n let i = 0;\n"
         " while (i < 0) {\n t = t + (q * 3 + 2);\n i++;\n }\n return t;\n}\n",
         "[LICM] Hoisted", false},
        // A global set before the loop may be changed by any call.
        {"global g = 0;\nfn Touch() { g = 5; }\nfn F(n: int) {\n let t = 0;\n g = 0;\n Touch();\n"
         " while (g < 1) {\n let x = n * 2 + 1;\n t = t + x;\n g++;\n }\n return t;\n}\n",
         "[LICM] Hoisted", false},
        // So may a local that a closure shares.
        {"fn F(n: int) {\n let t = 0;\n let i = 0;\n let bump = fn() { i = 5; };\n bump();\n"
         " while (i < 1) {\n let x = n * 2 + 1;\n t = t + x;\n i++;\n }\n return t;\n}\n",
         "[LICM] Hoisted", false},
        // The right operand of ?? runs only when the left one is nil: it is
        // not the first thing of the first iteration.
        {"fn F(x, n: int) {\n let t = 0;\n for (var i = 0; i < 10; i++) {\n t = x ?? (n * 2 + 1);\n"
         " }\n return t;\n}\n",
         "[LICM] Hoisted", false},
        // A do-while body runs at least once.
        {"fn F(n: int) {\n let t = 0;\n let i = 0;\n do {\n let x = n * 2 + 1;\n t = t + x;\n"
         " i++;\n } while (i < 3);\n return t;\n}\n",
         lets, true},
        // Proved numbers move out of any loop.
        {"fn F(m: int) {\n let a = m * 4;\n let b = a - 3;\n let t = 0;\n let i = 0;\n"
         " while (i < m) {\n t = t + (a * 3 + b * 2);\n i++;\n }\n return t;\n}\n",
         one, true},
        // A number given nil elsewhere in the function is no longer proved.
        {"fn H() { return nil; }\nfn F(m: int) {\n let a = m * 4;\n a = H();\n let t = 0;\n let i "
         "= 0;\n"
         " while (i < m) {\n t = t + (a * 3 + 2);\n i++;\n }\n return t;\n}\n",
         "[LICM] Hoisted", false},
        // Once the first invariant completed, the next ones over the same
        // names cannot raise.
        {"fn F(a: int, b: int) {\n let t = 0;\n let i = 0;\n while (i < 10) {\n"
         " t = t + (a * 2 + b * 3);\n t = t + (a * 4 + b * 5);\n i++;\n }\n return t;\n}\n",
         "[LICM] Hoisted 2 invariant subexpression(s)", true},
    };
    for (const Case& c : cases) {
        std::string log = Log(c.source);
        EXPECT_EQ(Has(log, c.line), c.hoisted) << c.source << log;
        EXPECT_FALSE(Has(log, "compile failed")) << c.source << log;
    }
}

TEST_F(TreePassFixture, FunctionsWithTooManyNamesAreNotProcessed) {
    auto source = [](int names) {
        std::string s = "fn F() {\n";
        for (int k = 0; k < names; k++)
            s += "    let v" + std::to_string(k) + " = " + std::to_string(k) + ";\n";
        return s + "    return 0;\n}\n";
    };
    EXPECT_TRUE(Has(Log(source(256)), "[LICM] Processing function 'F'"));
    EXPECT_FALSE(Has(Log(source(257)), "[LICM] Processing function 'F'"));
}

TEST_F(TreePassFixture, DeadCodeMessages) {
    struct Case {
        const char* source;
        const char* line;
    } cases[] = {
        {"fn F(x: int) { return 1; x = 2; x = 3; }",
         "info:    - block-statement shrunk to 1 from 3\n"},
        {"fn F(x: int) { x; 5; return x; }", "info:    - dropped 2 pure expression statement(s)\n"},
        {"fn F(x: int) {\n if (false) { x = 1; }\n return x; }",
         "info:    - if-statement removed at line 2\n"},
        {"fn F(x: int) {\n while (false) { x = 1; }\n return x; }",
         "info:    - while-statement removed at line 2\n"},
        {"fn F(x: int) {\n iter (i from 5 to 1) { x = 1; }\n return x; }",
         "info:    - iter-statement removed at line 2 (empty range)\n"},
        {"fn F() { return [1 + 2]; }", "info:   - Marked function 'F'\n"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(Has(Log(c.source), c.line)) << c.source << Log(c.source);
    // iter from 1.5 to 1.2 runs once: its truncated bounds are equal.
    EXPECT_FALSE(Has(Log("fn F(x: int) { iter (i from 1.5 to 1.2) { x = 1; } return x; }"),
                     "iter-statement removed"));
}

// The parser refuses such depths, so the tree is built by hand: 300 nested
// blocks around a dead statement.
TEST_F(TreePassFixture, DeepStatementsAreLeftAlone) {
    AstNode* inner = NewAstNode(AST_EXPR_STMT);
    inner->exprStmt.expression = NewAstNode(AST_LITERAL);
    inner->exprStmt.expression->literal.kind = LIT_NIL;
    AstNode* root = inner;
    for (int k = 0; k < 300; k++) {
        AstNode* block = NewAstNode(AST_BLOCK);
        block->line = 7;
        AstNodeList statements = {};
        PushAstNode(&statements, root);
        block->block.statements = statements.nodes;
        block->block.count = 1;
        root = block;
    }
    CapturedLog().clear();
    EliminateDeadCode(&root);
    EXPECT_TRUE(Has(CapturedLog(), "info: [DCE] Max depth reached at line 7 - skipping subtree\n"))
        << CapturedLog();
    // The statement below the limit is still there.
    const AstNode* n = root;
    int depth = 0;
    while (n->type == AST_BLOCK && n->block.count == 1) {
        n = n->block.statements[0];
        depth++;
    }
    EXPECT_EQ(depth, 300);
    EXPECT_EQ(n->type, AST_EXPR_STMT);
    FreeAst(root);
}

// Each literal may hold 64 KiB; 65 of them joined pass the 4 MiB limit.
TEST_F(TreePassFixture, TooLongConstantConcatenationStays) {
    std::string piece = "\"" + std::string(65536, 'a') + "\"";
    std::string sum = piece;
    for (int k = 1; k < 65; k++) sum += " + " + piece;
    std::string log = Log("fn F() { return " + sum + "; }");
    EXPECT_TRUE(Has(log,
                    "error: String too large when concatenating in constant folding. Max size is "
                    "4194304\n"));
    EXPECT_FALSE(Has(log, "compile failed")) << log;
}

TEST_F(TreePassFixture, OnlySmallReturnedExpressionsAreMarked) {
    auto source = [](int elements) {
        std::string s = "fn F() { return [0";
        for (int k = 1; k < elements; k++) s += ", " + std::to_string(k);
        return s + "]; }";
    };
    EXPECT_TRUE(Has(Log(source(63)), "Marked function 'F'"));  // 64 nodes with the array
    EXPECT_FALSE(Has(Log(source(64)), "Marked function 'F'"));
}

TEST_F(TreePassFixture, OptimisationOffFoldsOnly) {
    SetDefaultCompileOptions(0);
    std::string log = Log("fn F(x: int) { return 1; x = 2; }");
    EXPECT_TRUE(Has(log, "info:  - [Optimization] Folding constants\n"));
    EXPECT_FALSE(Has(log, "shrunk"));
    EXPECT_FALSE(Has(log, "Running post-compile optimizations"));
}

}  // namespace
}  // namespace pelkor::test
