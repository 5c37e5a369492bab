// Tests of the syntax-tree utilities: the node budget, deep copies, release,
// the child visitors and the constant-condition test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/sysmem.h"
#include "frontend/ast.h"
#include "parse_util.h"
#include "tree_printer.h"

namespace pelkor {
namespace {

size_t CountOccurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character further on, not after the match, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Fills the budget to exactly its limit, which must stay quiet, and then goes over it three times,
// by a new node, a clone and another new node. The report may appear only once, and the compile
// error stays marked.
TEST(AstBudget, The250001stNodeIsReportedOnce) {
    ClearCompileError();
    ResetAstNodeCount();
    SetAstSourceName("big.pk");
    std::vector<AstNode*> nodes;
    // Room for the three nodes beyond the limit, so the vector does not have to move a quarter of
    // a million pointers.
    nodes.reserve(MAX_AST_NODES + 10);
    testing::internal::CaptureStderr();
    for (int i = 0; i < MAX_AST_NODES; i++) nodes.push_back(NewAstNode(AST_BREAK));
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(quiet.empty());
    EXPECT_FALSE(HasCompileError());

    testing::internal::CaptureStderr();
    nodes.push_back(NewAstNode(AST_BREAK));
    ASSERT_NE(nodes.back(), nullptr);  // still allocated
    nodes.push_back(CloneAst(nodes.front()));
    nodes.push_back(NewAstNode(AST_CONTINUE));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(CountOccurrences(report,
                               "big.pk: too many syntax nodes in one file (limit 250000).\n"
                               "  This budget is per source file and is not shared with imports.\n"
                               "  Split this file into modules and import them.\n"),
              1u)
        << report;
    // Count, source name and error mark are global and would leak into later tests, so they are
    // reset once the nodes are gone.
    for (AstNode* node : nodes) FreeAst(node);
    ClearCompileError();
    ResetAstNodeCount();
    SetAstSourceName(nullptr);
}

// Budgets nest like a stack and have to be ended in reverse order. The outer one counts 2, the
// inner one starts again at 0 and counts its single node, and once it ends the outer one continues
// from 2 to 3.
TEST(AstBudget, ANestedBudgetCountsApartAndGivesTheOuterOneBack) {
    ClearCompileError();
    AstBudget outer = {}, inner = {};
    BeginAstBudget(&outer, "outer.pk");
    AstNode* a = NewAstNode(AST_BREAK);
    // A clone is charged to the budget like a node made by the parser.
    AstNode* b = CloneAst(a);
    EXPECT_EQ(AstNodeCount(), 2);
    BeginAstBudget(&inner, "inner.pk");
    EXPECT_EQ(AstNodeCount(), 0);
    AstNode* c = NewAstNode(AST_BREAK);
    EXPECT_EQ(inner.count, 1);
    EndAstBudget(&inner);
    EXPECT_EQ(AstNodeCount(), 2);  // the inner node did not count here
    AstNode* d = NewAstNode(AST_BREAK);
    EXPECT_EQ(outer.count, 3);
    EXPECT_STREQ(outer.sourceName, "outer.pk");
    EndAstBudget(&outer);
    // A budget only counts and owns nothing, so the nodes may be freed after both have ended.
    for (AstNode* node : {a, b, c, d}) FreeAst(node);
}

TEST(AstBudget, StopsTheParserAtItsNextToken) {
    ClearCompileError();
    Parser parser{};
    InitParser(&parser, "fn f() { a; b; c; }", "x.pk");
    ResetAstNodeCount();
    // Set after InitParser, so that the parser starts normally and meets the mark while it is
    // reading tokens.
    MarkCompileError();  // as the budget would
    AstNode* root = ParseProgram(&parser);
    EXPECT_EQ(parser.stopped, 1);
    // Once stopped, the parser sees the end of the file, so its loops over statements and
    // declarations finish by themselves.
    EXPECT_TRUE(parser.current.kind == TOK_EOF);
    FreeAst(root);
    FreeParser(&parser);
    ClearCompileError();
}

// The text is duplicated because the node owns it and FreeAst releases it. A null text is kept as
// null, for the case without one. The caller frees the node.
AstNode* Literal(int32_t kind, const char* text) {
    AstNode* node = NewAstNode(AST_LITERAL);
    node->literal.kind = kind;
    node->literal.text = text ? DupCString(text) : nullptr;
    return node;
}

// Only int and bool literals can be constantly true. 0x10 is 16 and so true, 0b0 is zero and so
// false, and the float 1.0 and the string 1 do not count. The number of twenty nines does not fit
// in 64 bits and is false rather than wrapped.
TEST(IsConstantTrue, MatchesLoopConditions) {
    struct Case {
        int32_t kind;
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {LIT_INT, "1", true},      {LIT_INT, "0", false},
        {LIT_INT, "0x10", true},   {LIT_INT, "0b0", false},
        {LIT_BOOL, "true", true},  {LIT_BOOL, "false", false},
        {LIT_FLOAT, "1.0", false}, {LIT_STRING, "1", false},
        {LIT_NIL, "nil", false},   {LIT_INT, "99999999999999999999", false},
        {LIT_INT, nullptr, false},
    };
    for (const Case& c : cases) {
        AstNode* node = Literal(c.kind, c.text);
        EXPECT_EQ(IsConstantTrue(node), c.expected) << (c.text ? c.text : "null");
        FreeAst(node);
    }
    // No condition at all means true, as in for (;;).
    EXPECT_TRUE(IsConstantTrue(nullptr));
    AstNode* name = NewAstNode(AST_IDENTIFIER);
    name->identifier.name = DupCString("x");
    EXPECT_FALSE(IsConstantTrue(name));
    FreeAst(name);
}

// Binary mode keeps the line ends as they are on disk. A file that cannot be opened gives an empty
// text, not an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every clean golden source: the copy prints exactly like the original, and
// both trees free independently (the sanitizers catch sharing).
TEST(CloneAst, CopiesEveryNodeTypeOfTheGoldenSources) {
    namespace fs = std::filesystem;
    // Counts the sources really compared, since an empty directory or a parser that rejects
    // everything would otherwise let the test pass without a single comparison.
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(PELKOR_TEST_DATA) / "parse")) {
        if (entry.path().extension() != ".pk") continue;
        std::string name = entry.path().stem().string();
        // The stem still holds the inner suffix: for loop.script.pk it is loop.script, and its
        // last 7 characters are compared. Such files are parsed in script mode.
        bool script = name.size() > 7 && name.compare(name.size() - 7, 7, ".script") == 0;
        test::Parsed parsed;
        test::ParseInto(&parsed, ReadFile(entry.path()), script);
        // Some sources are there to fail; their trees are not compared.
        if (parsed.hadError || !parsed.root) continue;
        AstNode* copy = CloneAst(parsed.root);
        EXPECT_EQ(test::TreePrinter().Print(copy), test::TreePrinter().Print(parsed.root)) << name;
        FreeAst(copy);
        checked++;
    }
    EXPECT_GE(checked, 10);
}

TEST(CloneAst, KeepsFunctionTypesFlagsAndEndReachable) {
    test::Parsed parsed;
    test::ParseInto(&parsed, "async static inline fn f(a, b?: int, c: Foo): Bar|nil { return a; }");
    AstNode* fn = test::FirstDeclaration(parsed);
    ASSERT_NE(fn, nullptr);
    // These fields are written by hand, so the test shows that the clone carries them whatever the
    // parser leaves in them.
    fn->function.endReachable = 1;
    fn->function.isPure = 1;
    fn->function.jitEligible = 1;
    fn->function.inlineMarked = 1;
    // Has to be a clone, because the returned expression already belongs to the body. Storing the
    // same node in both places would free it twice.
    fn->function.inlineExpr = CloneAst(fn->function.body->block.statements[0]->returnStmt.value);
    fn->staticType = 0x40;
    AstNode* copy = CloneAst(fn);
    const FunctionNode& c = copy->function;
    EXPECT_EQ(c.endReachable, 1);
    EXPECT_EQ(c.isPure, 1);
    EXPECT_EQ(c.jitEligible, 1);
    EXPECT_EQ(c.inlineMarked, 1);
    EXPECT_EQ(c.isAsync, 1);
    EXPECT_EQ(c.isStatic, 1);
    EXPECT_EQ(c.inlineKeyword, 1);
    EXPECT_EQ(copy->staticType, 0x40);
    ASSERT_EQ(c.paramCount, 3);
    // Bit 28 tells the two masks apart: it is clear for the untyped a and set for the optional b.
    EXPECT_EQ(uint32_t(c.paramTypes[0]), 0xEFFFFFFFu);
    EXPECT_EQ(uint32_t(c.paramTypes[1]), 0x10000008u);
    EXPECT_STREQ(c.paramTypeNames[2], "Foo");
    EXPECT_NE(c.paramTypeNames[2], fn->function.paramTypeNames[2]);
    EXPECT_EQ(c.paramTypeNames[0], nullptr);
    // The parser leaves a class as return type at -1 and only notes its name. Resolving the name
    // is left to the analyser.
    EXPECT_EQ(c.returnType, -1);
    EXPECT_STREQ(c.returnTypeName, "Bar");
    ASSERT_NE(c.inlineExpr, nullptr);
    EXPECT_NE(c.inlineExpr, fn->function.inlineExpr);
    EXPECT_STREQ(c.inlineExpr->identifier.name, "a");
    EXPECT_EQ(copy->line, fn->line);
    EXPECT_EQ(copy->endColumn, fn->endColumn);
    // Only the copy is released here; fn is part of the tree held by parsed.
    FreeAst(copy);
}

// An export without "as" stores the same pointer as its name and its alias, and FreeAst relies on
// that to release the text once. A clone therefore has to tie its own pair together again: two
// separate texts would lose the tie, and a pointer into the original would dangle.
TEST(CloneAst, ExportAliasesStayTiedToTheirNames) {
    test::Parsed parsed;
    test::ParseInto(&parsed, "export { a, b as c };");
    AstNode* ex = test::FirstDeclaration(parsed);
    ASSERT_NE(ex, nullptr);
    ASSERT_EQ(ex->exportDecl.count, 2);
    EXPECT_EQ(ex->exportDecl.aliases[0], ex->exportDecl.names[0]);
    AstNode* copy = CloneAst(ex);
    EXPECT_EQ(copy->exportDecl.aliases[0], copy->exportDecl.names[0]);
    EXPECT_NE(copy->exportDecl.names[0], ex->exportDecl.names[0]);
    EXPECT_STREQ(copy->exportDecl.aliases[1], "c");
    EXPECT_EQ(copy->exportDecl.types[1], 0);
    FreeAst(copy);  // must not free "a" twice
}

TEST(CloneAst, CopiesLabelsAndKeepsTheCallTarget) {
    AstNode* target = NewAstNode(AST_FUNCTION);
    AstNode* call = NewAstNode(AST_CALL);
    call->label = DupCString("l");
    // The target refers to a function owned elsewhere in the tree. That is why the clone keeps the
    // same pointer, while the label beside it is duplicated.
    call->call.target = target;
    call->call.isPure = 1;
    call->call.numericBuiltin = 3;
    AstNode* copy = CloneAst(call);
    EXPECT_EQ(copy->call.target, target);
    EXPECT_EQ(copy->call.isPure, 1);
    EXPECT_EQ(copy->call.numericBuiltin, 3);
    EXPECT_STREQ(copy->label, "l");
    EXPECT_NE(copy->label, call->label);
    FreeAst(copy);
    FreeAst(call);
    EXPECT_EQ(target->type, AST_FUNCTION);  // still alive: the target is borrowed
    FreeAst(target);
}

TEST(CloneAst, UnknownTypeCopiesOnlyTheHeader) {
    ClearCompileError();
    AstNode* odd = NewAstNode(AST_BREAK);
    // A type that no switch knows. The node was made as a break, which has no payload, so nothing
    // is left behind when FreeAst cannot tell what to release.
    odd->type = 99;
    odd->line = 7;
    testing::internal::CaptureStderr();
    AstNode* copy = CloneAst(odd);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unhandled AST node type 99\n"), std::string::npos) << err;
    EXPECT_TRUE(HasCompileError());
    EXPECT_EQ(copy->type, 99);
    EXPECT_EQ(copy->line, 7);
    testing::internal::CaptureStdout();
    FreeAst(copy);
    FreeAst(odd);
    std::string out = testing::internal::GetCapturedStdout();
    // One warning for each of the two nodes, on standard output, whereas the error of the clone
    // went to standard error.
    EXPECT_EQ(CountOccurrences(out, "Warning: Unknown AST node type in FreeAst: 99\n"), 2u);
    ClearCompileError();
}

// The visitors take a plain function and an untyped context, so the caller must pass a pointer to
// exactly the vector type cast to here.
void RecordType(AstNode* child, void* context) {
    static_cast<std::vector<int32_t>*>(context)->push_back(child->type);
}
void RecordSlotType(AstNode** slot, void* context) {
    static_cast<std::vector<int32_t>*>(context)->push_back((*slot)->type);
}

// Direct children only; the walk does not descend, so a block inside a for is listed but its
// statements are not.
std::vector<int32_t> ChildTypes(AstNode* node) {
    std::vector<int32_t> types;
    ForEachAstChild(node, RecordType, &types);
    return types;
}

// The source has to begin with a function whose body is not empty.
AstNode* FirstStatement(const test::Parsed& parsed) {
    return test::FirstDeclaration(parsed)->function.body->block.statements[0];
}

// The order is that of evaluation where there is one: a for gives init, condition, step and body,
// and a switch gives its subject, then the values and statements of each case, then the default.
// Parts left out are skipped, so for (;;) gives only its block. Names held as text, such as the k
// of a foreach, are no children.
TEST(Visitors, VisitChildrenInTheFixedOrder) {
    struct Case {
        const char* body;
        std::vector<int32_t> types;
    };
    const Case cases[] = {
        {"for (let i = 0; i < 3; i++) {}", {AST_VAR, AST_BINARY, AST_UNARY, AST_BLOCK}},
        {"for (;;) {}", {AST_BLOCK}},
        {"if (a) b(); else {}", {AST_IDENTIFIER, AST_EXPR_STMT, AST_BLOCK}},
        {"try {} catch (e) {} finally {}", {AST_BLOCK, AST_BLOCK, AST_BLOCK}},
        {"switch (v) { case 1, 2: a(); default: 3; }",
         {AST_IDENTIFIER, AST_LITERAL, AST_LITERAL, AST_EXPR_STMT, AST_EXPR_STMT}},
        {"foreach (k in m) {}", {AST_IDENTIFIER, AST_BLOCK}},
        {"iter (i from 0 to n) {}", {AST_LITERAL, AST_IDENTIFIER, AST_BLOCK}},
        {"x = new A(1) { y = 2; };", {AST_ASSIGN}},
        {"break;", {}},
        {"enum E { A }", {}},
    };
    for (const Case& c : cases) {
        test::Parsed parsed;
        test::ParseInto(&parsed, std::string("fn f() { ") + c.body + " }");
        ASSERT_FALSE(parsed.hadError) << c.body << parsed.errors;
        EXPECT_EQ(ChildTypes(FirstStatement(parsed)), c.types) << c.body;
    }
    test::Parsed parsed;
    test::ParseInto(&parsed,
                    "fn f() { x = new A(1) { y = 2; }.m; } class K { fn m() {} let z = 1; }");
    AstNode* member = FirstStatement(parsed)->exprStmt.expression->assign.value;
    ASSERT_EQ(member->type, AST_MEMBER);
    EXPECT_EQ(ChildTypes(member), std::vector<int32_t>{AST_NEW});
    std::vector<int32_t> slots;
    // The member name is stored as a literal node. The slot walk reaches it, so a pass can replace
    // it or a release can find it, but the plain walk leaves it out because it is not an
    // expression to evaluate.
    ForEachAstChildSlot(member, RecordSlotType, &slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{AST_NEW, AST_LITERAL}));
    EXPECT_EQ(ChildTypes(member->member.object),
              (std::vector<int32_t>{AST_IDENTIFIER, AST_LITERAL, AST_BLOCK}));
    AstNode* klass = parsed.root->block.statements[1];
    EXPECT_EQ(ChildTypes(klass), (std::vector<int32_t>{AST_FUNCTION, AST_VAR}));
    EXPECT_EQ(ChildTypes(test::FirstDeclaration(parsed)), std::vector<int32_t>{AST_BLOCK});
    // A null node or a null visitor makes the walk do nothing; neither call may crash.
    ForEachAstChild(nullptr, RecordType, &slots);
    ForEachAstChild(member, nullptr, nullptr);
}

// The parent keeps whatever the slot holds afterwards, so the old child is freed here and the new
// one becomes the parent's. The context counts the replacements.
void ReplaceWithNil(AstNode** slot, void* context) {
    FreeAst(*slot);
    AstNode* nil = NewAstNode(AST_LITERAL);
    nil->literal.kind = LIT_NIL;
    nil->literal.text = DupCString("nil");
    *slot = nil;
    ++*static_cast<int*>(context);
}

void TruncateBlock(AstNode* child, void* context) {
    auto* block = static_cast<AstNode*>(context);
    block->block.count = 1;  // a visitor may shrink the list it is walking
    (void)child;
}

TEST(Visitors, SlotVisitorReplacesChildrenAndCountsAreReread) {
    test::Parsed parsed;
    test::ParseInto(&parsed, "fn f() { a + b; c; d; }");
    AstNode* body = test::FirstDeclaration(parsed)->function.body;
    AstNode* binary = body->block.statements[0]->exprStmt.expression;
    int replaced = 0;
    ForEachAstChildSlot(binary, ReplaceWithNil, &replaced);
    EXPECT_EQ(replaced, 2);
    EXPECT_EQ(binary->binary.left->literal.kind, LIT_NIL);
    EXPECT_EQ(binary->binary.right->literal.kind, LIT_NIL);

    int visits = 0;
    struct Counter {
        static void Visit(AstNode*, void* c) { ++*static_cast<int*>(c); }
    };
    // The visitor sets the count to 1 on its first call. The walk has to read the count again at
    // each step in order to stop there, and the second walk then finds just the one statement.
    ForEachAstChild(body, TruncateBlock, body);
    ForEachAstChild(body, Counter::Visit, &visits);
    EXPECT_EQ(visits, 1);
    body->block.count = 3;  // restore so the tree frees fully
}

// Every node type with each part it owns filled in, children numbered in the
// order the walkers must visit them: the walkers keep that order, a copy owns
// fresh children and texts of the same content, and the original and the copy
// free independently (the sanitizer tree reports a part shared, missed or
// freed twice).
struct Filler {
    // The number of the next child. Since it becomes the child's text, the order of the calls to
    // Child is the order the walkers are checked against.
    int children = 0;
    int texts = 0;

    AstNode* Child() {
        AstNode* node = NewAstNode(AST_LITERAL);
        node->literal.kind = LIT_STRING;
        node->literal.text = DupCString(("c" + std::to_string(children++)).c_str());
        return node;
    }
    AstNode** Children(int n) {
        auto** nodes = static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), size_t(n)));
        for (int i = 0; i < n; i++) nodes[i] = Child();
        return nodes;
    }
    char* Text() { return DupCString(("t" + std::to_string(texts++)).c_str()); }
    char** Texts(int n) {
        auto** list = static_cast<char**>(AllocMemoryArray(sizeof(char*), size_t(n)));
        for (int i = 0; i < n; i++) list[i] = Text();
        return list;
    }
    // Distinct values other than zero, 7 and 8 for two entries, so that a list left unset or
    // copied in the wrong order differs.
    int32_t* Ints(int n) {
        auto* list = static_cast<int32_t*>(AllocMemoryArray(sizeof(int32_t), size_t(n)));
        for (int i = 0; i < n; i++) list[i] = 7 + i;
        return list;
    }
};

AstNode* Filled(int32_t type, Filler& f) {
    AstNode* n = NewAstNode(type);
    n->label = f.Text();
    // Each case has to create its children in walking order. A node type added without a case here
    // falls to the default, and the test then passes without having looked at any of its parts.
    switch (type) {
        case AST_FUNCTION: {
            FunctionNode& x = n->function;
            x.name = f.Text();
            x.paramCount = 2;
            x.paramNames = f.Texts(2);
            x.body = f.Child();
            x.inlineExpr = f.Child();
            x.paramTypes = f.Ints(2);
            x.paramTypeNames = f.Texts(2);
            x.returnType = 3;
            x.returnTypeName = f.Text();
            break;
        }
        case AST_VAR:
            n->var.name = f.Text();
            n->var.initializer = f.Child();
            break;
        case AST_BLOCK:
            n->block.count = 3;
            n->block.statements = f.Children(3);
            break;
        case AST_RETURN:
            n->returnStmt.value = f.Child();
            break;
        case AST_IMPORT: {
            ImportNode& x = n->importDecl;
            x.count = 2;
            x.moduleName = f.Text();
            x.importTypes = f.Ints(2);
            x.version = f.Text();
            x.fingerprint = f.Text();
            x.names = f.Texts(2);
            x.aliases = f.Texts(2);
            break;
        }
        case AST_IF:
            n->ifStmt.condition = f.Child();
            n->ifStmt.thenBranch = f.Child();
            n->ifStmt.elseBranch = f.Child();
            break;
        case AST_WHILE:
            n->whileStmt.condition = f.Child();
            n->whileStmt.body = f.Child();
            break;
        case AST_FOR:
            n->forStmt.init = f.Child();
            n->forStmt.condition = f.Child();
            n->forStmt.step = f.Child();
            n->forStmt.body = f.Child();
            break;
        case AST_EXPR_STMT:
            n->exprStmt.expression = f.Child();
            break;
        case AST_EXPORT: {
            ExportNode& x = n->exportDecl;
            x.count = 2;
            x.names = f.Texts(2);
            x.aliases = static_cast<char**>(AllocMemoryArray(sizeof(char*), 2));
            // Shares the pointer as the parser does for a name without an alias, so this node also
            // tests that the text is freed once.
            x.aliases[0] = x.names[0];  // no alias written
            x.aliases[1] = f.Text();
            x.types = f.Ints(2);
            break;
        }
        case AST_THROW:
            n->throwStmt.value = f.Child();
            n->throwStmt.second = f.Child();
            break;
        case AST_BINARY:
            n->binary.left = f.Child();
            n->binary.right = f.Child();
            break;
        case AST_UNARY:
            n->unary.operand = f.Child();
            break;
        case AST_LITERAL:
            n->literal.text = f.Text();
            break;
        case AST_OBJECT:
            n->object.count = 2;
            n->object.entries = static_cast<ObjectEntry*>(AllocMemoryArray(sizeof(ObjectEntry), 2));
            for (int i = 0; i < 2; i++) {
                n->object.entries[i].key = f.Text();
                n->object.entries[i].value = f.Child();
            }
            break;
        // The numbers run c0 for the subject, c1 and c2 for the values of the first case, c3 for
        // its statement, c4 to c6 for the second case, and c7 and c8 for the default.
        case AST_SWITCH: {
            SwitchNode& x = n->switchStmt;
            x.subject = f.Child();
            x.caseCount = 2;
            x.cases = static_cast<SwitchCase**>(AllocMemoryArray(sizeof(SwitchCase*), 2));
            for (int c = 0; c < 2; c++) {
                // Each case is an allocation of its own, besides the array of pointers and its two
                // lists, and releasing the switch has to cover all of them.
                auto* sc = static_cast<SwitchCase*>(AllocMemory(sizeof(SwitchCase)));
                sc->valueCount = 2;
                sc->values = f.Children(2);
                sc->statementCount = 1;
                sc->statements = f.Children(1);
                x.cases[c] = sc;
            }
            x.defaultCount = 2;
            x.defaultStatements = f.Children(2);
            break;
        }
        case AST_FOREACH:
            n->foreach.firstVar = f.Text();
            n->foreach.secondVar = f.Text();
            n->foreach.iterable = f.Child();
            n->foreach.body = f.Child();
            break;
        case AST_CONST:
            n->constDecl.name = f.Text();
            n->constDecl.initializer = f.Child();
            break;
        case AST_BREAKPOINT:
            n->breakpoint.code = f.Child();
            break;
        case AST_IDENTIFIER:
            n->identifier.name = f.Text();
            n->identifier.nameHash = 0x1234;
            break;
        // The target stays unset: it is borrowed, and this function fills in only what a node
        // owns.
        case AST_CALL:
            n->call.callee = f.Child();
            n->call.argCount = 2;
            n->call.args = f.Children(2);
            break;
        case AST_ARRAY:
            n->array.count = 2;
            n->array.elements = f.Children(2);
            break;
        case AST_MEMBER:
            n->member.object = f.Child();
            n->member.name = f.Child();
            break;
        case AST_INDEX:
            n->index.object = f.Child();
            n->index.index = f.Child();
            break;
        case AST_ITER:
            n->iter.variable = f.Text();
            n->iter.from = f.Child();
            n->iter.to = f.Child();
            n->iter.body = f.Child();
            break;
        case AST_GUARD:
            n->guard.expression = f.Child();
            break;
        case AST_CAST:
            n->cast.operand = f.Child();
            break;
        case AST_TRY:
            n->tryStmt.tryBlock = f.Child();
            n->tryStmt.catchVar = f.Text();
            n->tryStmt.catchBlock = f.Child();
            n->tryStmt.finallyBlock = f.Child();
            break;
        case AST_TERNARY:
            n->ternary.condition = f.Child();
            n->ternary.thenValue = f.Child();
            n->ternary.elseValue = f.Child();
            break;
        // Methods come before fields in the walk, so they take c0 and c1 and the fields c2 and c3.
        case AST_CLASS:
            n->classDecl.name = f.Text();
            n->classDecl.methodCount = 2;
            n->classDecl.methods = f.Children(2);
            n->classDecl.fieldCount = 2;
            n->classDecl.fields = f.Children(2);
            n->classDecl.parentName = f.Text();
            break;
        case AST_ASSIGN:
            n->assign.target = f.Child();
            n->assign.value = f.Child();
            break;
        case AST_YIELD:
            n->yieldExpr.value = f.Child();
            break;
        case AST_AWAIT:
            n->await.operand = f.Child();
            break;
        case AST_NEW:
            n->newExpr.classExpr = f.Child();
            n->newExpr.argCount = 2;
            n->newExpr.args = f.Children(2);
            n->newExpr.initializer = f.Child();
            break;
        case AST_ENUM:
            n->enumDecl.name = f.Text();
            n->enumDecl.count = 2;
            n->enumDecl.memberNames = f.Texts(2);
            n->enumDecl.memberValues = f.Ints(2);
            break;
        default:
            break;  // continue, this, break: no payload
    }
    return n;
}

// Keeps the pointer found in the slot, not the address of the slot, so the results of both walkers
// can be compared in the same way.
void RecordSlot(AstNode** slot, void* context) {
    static_cast<std::vector<AstNode*>*>(context)->push_back(*slot);
}
void RecordChild(AstNode* child, void* context) {
    static_cast<std::vector<AstNode*>*>(context)->push_back(child);
}

// Every node must be a literal with a text, which holds for whatever Filler::Child makes.
std::vector<std::string> Texts(const std::vector<AstNode*>& nodes) {
    std::vector<std::string> texts;
    for (AstNode* node : nodes) texts.push_back(node->literal.text);
    return texts;
}

TEST(AstPayload, EveryTypeWalksCopiesAndFreesEachPartItOwns) {
    for (int32_t type = 0; type < AST_TYPE_COUNT; type++) {
        SCOPED_TRACE("node type " + std::to_string(type));
        Filler filler;
        AstNode* node = Filled(type, filler);
        std::vector<std::string> order;
        for (int i = 0; i < filler.children; i++) order.push_back("c" + std::to_string(i));
        std::vector<AstNode*> slots, children;
        ForEachAstChildSlot(node, RecordSlot, &slots);
        ForEachAstChild(node, RecordChild, &children);
        EXPECT_EQ(Texts(slots), order);
        // For a member, c0 is the object and c1 the name, so the plain walk is expected to give c0
        // alone.
        if (type == AST_MEMBER) order.pop_back();  // the name is a slot, not a child
        EXPECT_EQ(Texts(children), order);

        AstNode* copy = CloneAst(node);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->type, type);
        EXPECT_STREQ(copy->label, node->label);
        EXPECT_NE(copy->label, node->label);
        EXPECT_EQ(test::TreePrinter().Print(copy), test::TreePrinter().Print(node));
        std::vector<AstNode*> copied;
        ForEachAstChildSlot(copy, RecordSlot, &copied);
        EXPECT_EQ(Texts(copied), Texts(slots));
        // Bounded by both sizes, because the comparison above does not end the test when the
        // numbers of children differ.
        for (size_t i = 0; i < copied.size() && i < slots.size(); i++)
            EXPECT_NE(copied[i], slots[i]) << "child " << i << " is shared";
        if (type == AST_EXPORT) {
            EXPECT_EQ(copy->exportDecl.aliases[0], copy->exportDecl.names[0]);
            EXPECT_STREQ(copy->exportDecl.aliases[1], node->exportDecl.aliases[1]);
        }

        // The texts are copied out first, since the pointers in slots dangle once the original is
        // freed.
        std::vector<std::string> slotTexts = Texts(slots);
        FreeAst(node);  // the copy must still be whole afterwards
        copied.clear();
        ForEachAstChildSlot(copy, RecordSlot, &copied);
        EXPECT_EQ(Texts(copied), slotTexts);
        FreeAst(copy);
    }
    AstNode* odd = NewAstNode(AST_BREAK);
    // One past the last valid type: the walkers have to visit nothing instead of reading some
    // payload.
    odd->type = AST_TYPE_COUNT;
    std::vector<AstNode*> none;
    ForEachAstChildSlot(odd, RecordSlot, &none);
    ForEachAstChild(odd, RecordChild, &none);
    EXPECT_TRUE(none.empty());
    // Restored so that FreeAst meets a type it knows.
    odd->type = AST_BREAK;
    FreeAst(odd);
}

TEST(PushAstNode, GrowsToExactlyOneMore) {
    // An empty list is a null array with a count of 0, and the first push has to allocate it.
    AstNodeList list{nullptr, 0};
    for (int i = 0; i < 5; i++) PushAstNode(&list, NewAstNode(AST_BREAK));
    EXPECT_EQ(list.count, 5);
    for (int i = 0; i < list.count; i++) {
        EXPECT_EQ(list.nodes[i]->type, AST_BREAK);
        FreeAst(list.nodes[i]);
    }
    // Releases the array only; the nodes were freed one by one above.
    free(list.nodes);
}

}  // namespace
}  // namespace pelkor
