// Test harness of the code generator: parses a source, fills in the static
// types the analyser would give (a small stand-in that knows declared types,
// literals and arithmetic), compiles each function and method body the way a
// function body is compiled, and lists the chunks with the disassembler.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "compiler/codegen.h"
#include "compiler/compile.h"
#include "bytecode/disasm.h"
#include "bytecode/validate.h"
#include "core/error.h"
#include "core/function.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/slab.h"
#include "frontend/parser.h"
#include "frontend/token.h"

namespace pelkor::test {

// A path that cannot be opened gives an empty string, not an error: inserting the unopened
// stream's buffer adds no characters to `text`.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names, without the ending, of the sources in the codegen folder that end
// in `ending`, sorted.
inline std::vector<std::string> CodegenSources(const std::string& ending) {
    std::vector<std::string> names;
    std::string dir = std::string(PELKOR_TEST_DATA) + "/codegen";
    // A folder that cannot be opened gives an empty list, just as a folder without a match does,
    // so a caller cannot tell the two apart.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The strict comparison skips a name that is nothing but the ending, and it keeps the
        // subtraction from wrapping below zero. With ending ".pk", "loop.pk" has 7 characters, is
        // compared from position 4 and yields "loop".
        if (name.size() > ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            names.push_back(name.substr(0, name.size() - ending.size()));
    }
    closedir(d);
    // readdir promises no order, so the sort is what makes the list the same on each machine.
    std::sort(names.begin(), names.end());
    return names;
}

// Log lines of the compile, captured through the host log handler.
inline std::string& CapturedLog() {
    // One string serves the whole test program, because a static inside an inline function is
    // shared by the sources that include this header. It grows until someone clears it, which
    // CompileSourceForTest does at its start.
    static std::string log;
    return log;
}

inline void CaptureLog(unsigned level, const char* message, void*) {
    CapturedLog() += level == LOG_ERROR ? "error: " : level == LOG_WARNING ? "warning: " : "info: ";
    CapturedLog() += message;
    CapturedLog() += "\n";
}

// ---- the stand-in for the analyser's static types ----

struct TypeScope {
    // Kept in order of declaration and searched from the back, so the latest declaration of a name
    // hides earlier ones: after x as int and then x as string, Find gives string. The mask 0 means
    // that the type is not known, and an undeclared name gives it too. Names are not removed at
    // the end of a block; only functions and classes work on a copy.
    std::vector<std::pair<std::string, int32_t>> names;
    int32_t Find(const char* name) const {
        for (size_t i = names.size(); i > 0; i--) {
            if (names[i - 1].first == name) return names[i - 1].second;
        }
        return 0;
    }
};

// Works on type masks, where 0 is an unknown type. The order of the tests matters: comparisons and
// logical operators are bool even with unknown operands, and a plus with a string on either side
// is a string whatever the other side is. After that, an unknown operand or one with a bit outside
// TYPE_NUMBER gives 0. Int with int stays int for the remaining operators, and int with float
// gives float.
inline int32_t ArithmeticType(int32_t op, int32_t l, int32_t r) {
    uint32_t a = uint32_t(l), b = uint32_t(r);
    if (IsComparisonOp(op) || op == TOK_AND || op == TOK_OR || op == TOK_IN || op == TOK_IS ||
        op == TOK_APPROX) {
        return TYPE_BOOL;
    }
    if (op == TOK_PLUS && (a == TYPE_STRING || b == TYPE_STRING)) return TYPE_STRING;
    if (a == 0 || b == 0 || (a & ~TYPE_NUMBER) || (b & ~TYPE_NUMBER)) return 0;
    if (a == TYPE_INT && b == TYPE_INT) return TYPE_INT;
    return (a | b) == TYPE_INT ? int32_t(TYPE_INT) : int32_t(TYPE_FLOAT);
}

// Declared ahead because the walk is mutually recursive: AnnotateVisit and AnnotateFunction call
// back into it.
inline void AnnotateTypes(AstNode* node, TypeScope* scope);

struct AnnotateContext {
    TypeScope* scope;
};

inline void AnnotateVisit(AstNode* child, void* context) {
    AnnotateTypes(child, static_cast<AnnotateContext*>(context)->scope);
}

// The context lives on this function's stack, so the visitor may use the pointer only while
// ForEachAstChild runs.
inline void AnnotateChildren(AstNode* node, TypeScope* scope) {
    AnnotateContext context = {scope};
    ForEachAstChild(node, AnnotateVisit, &context);
}

// `outer` is copied, so parameters and locals never leak into the enclosing scope. The copy is
// taken when the walk reaches the function, so the body does not see outer names declared after
// it.
inline void AnnotateFunction(AstNode* fn,
                             const std::vector<std::pair<std::string, int32_t>>& outer) {
    TypeScope inner;
    inner.names = outer;
    for (int32_t i = 0; i < fn->function.paramCount; i++) {
        // A missing type array and a mask of -1 both end up as 0, unknown, in the scope.
        int32_t mask = fn->function.paramTypes != nullptr ? fn->function.paramTypes[i] : -1;
        inner.names.push_back({fn->function.paramNames[i], mask == -1 ? 0 : mask});
    }
    if (fn->function.body != nullptr) AnnotateTypes(fn->function.body, &inner);
}

// Fills in staticType from the leaves up. The first switch takes the nodes that declare names or
// open a scope and returns, since there the order of visiting decides what each part sees. Other
// nodes fall through to have their children annotated first and then derive their own type from
// them.
inline void AnnotateTypes(AstNode* node, TypeScope* scope) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_FUNCTION:
            AnnotateFunction(node, scope->names);
            return;
        case AST_CLASS: {
            TypeScope fields;
            // The members share one copy of the enclosing scope, so what one member declares there
            // is seen by later members but not outside the class. The class's own fields are not
            // added to it.
            fields.names = scope->names;
            for (int32_t i = 0; i < node->classDecl.fieldCount; i++) {
                AstNode* f = node->classDecl.fields[i];
                AnnotateTypes(f->var.initializer, scope);
                // Only the declared type counts for a field; unlike a variable, it does not take
                // the type of its initializer.
                f->staticType = f->var.declaredType;
            }
            for (int32_t i = 0; i < node->classDecl.methodCount; i++) {
                AnnotateTypes(node->classDecl.methods[i], &fields);
            }
            return;
        }
        case AST_VAR: {
            // The initializer is annotated before the name is added, so in `var x = x` the right
            // side finds the earlier x.
            AnnotateTypes(node->var.initializer, scope);
            int32_t mask = node->var.declaredType;
            // A declared type wins; only a mask of 0 falls back to the initializer. A declared -1
            // therefore does not pick up the initializer's type and becomes 0 below.
            if (mask == 0 && node->var.initializer != nullptr)
                mask = node->var.initializer->staticType;
            if (mask == -1) mask = 0;
            node->staticType = mask;
            scope->names.push_back({node->var.name, mask});
            return;
        }
        case AST_CONST: {
            AnnotateTypes(node->constDecl.initializer, scope);
            int32_t mask = node->constDecl.declaredType;
            if (mask == 0 && node->constDecl.initializer != nullptr)
                mask = node->constDecl.initializer->staticType;
            node->staticType = mask;
            scope->names.push_back({node->constDecl.name, mask});
            return;
        }
        case AST_ITER:
            // Both bounds come before the loop variable is added, so a bound that uses the same
            // name means the outer one.
            AnnotateTypes(node->iter.from, scope);
            AnnotateTypes(node->iter.to, scope);
            scope->names.push_back({node->iter.variable, int32_t(TYPE_INT)});
            AnnotateTypes(node->iter.body, scope);
            return;
        case AST_FOREACH:
            AnnotateTypes(node->foreach.iterable, scope);
            // Loop variables get an unknown type whatever the iterable is, which also hides the
            // type of an outer variable of the same name.
            scope->names.push_back({node->foreach.firstVar, 0});
            if (node->foreach.secondVar != nullptr)
                scope->names.push_back({node->foreach.secondVar, 0});
            AnnotateTypes(node->foreach.body, scope);
            return;
        default:
            break;
    }
    // The children must come first: the binary and unary cases below read the staticType their
    // operands have just been given.
    AnnotateChildren(node, scope);
    switch (node->type) {
        case AST_LITERAL: {
            // Indexed by the literal's kind, so the entries must stay in the order of the LIT_
            // constants up to LIT_BOOL. A kind outside the table leaves staticType as it was.
            static const int32_t KIND_MASK[] = {TYPE_NIL,   TYPE_STRING, TYPE_INT,
                                                TYPE_FLOAT, TYPE_CHAR,   TYPE_BOOL};
            if (node->literal.kind >= 0 && node->literal.kind <= LIT_BOOL)
                node->staticType = KIND_MASK[node->literal.kind];
            break;
        }
        case AST_IDENTIFIER:
            node->staticType = scope->Find(node->identifier.name);
            break;
        case AST_BINARY:
            node->staticType = ArithmeticType(node->binary.op, node->binary.left->staticType,
                                              node->binary.right->staticType);
            break;
        case AST_UNARY:
            // Any operator but `not` keeps the operand's type, so negating an int is an int and
            // negating an unknown stays unknown.
            node->staticType =
                node->unary.op == TOK_NOT ? int32_t(TYPE_BOOL) : node->unary.operand->staticType;
            break;
        case AST_CAST:
            node->staticType = node->cast.targetType;
            break;
        default:
            break;
    }
}

// ---- compiling and listing ----

// The VM module's table is not written yet; the import code names its member
// 0, so the validator is shown a module that has it.
inline Value TestImport(Value*, int) { return NilValue(); }
inline const BuiltinSignature kTestImportSignature = {0xFFFFFFFF, {0, 0, 0, 0, 0, 0}, 0};
inline const BuiltinMember kTestVmMembers[] = {BuiltinFn(TestImport, 2, 1, kTestImportSignature)};
inline const char* const kTestVmNames[] = {"Import"};
inline const BuiltinModule kTestVmModule = {"VM", kTestVmMembers, kTestVmNames, 1};
inline const BuiltinModule* g_testModules[BUILTIN_MODULE_COUNT];

// Fills a separate table and points g_builtinModules at it, so kBuiltinModuleTable itself is never
// changed. The member indexes are reset after the switch, here and in RestoreModules, because the
// lookup now goes to another table.
inline void UseTestModules() {
    for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) g_testModules[i] = kBuiltinModuleTable[i];
    int vm = FindBuiltinModule("VM");
    if (vm >= 0) g_testModules[vm] = &kTestVmModule;
    g_builtinModules = g_testModules;
    ResetBuiltinMemberIndexes();
}

inline void RestoreModules() {
    g_builtinModules = kBuiltinModuleTable;
    ResetBuiltinMemberIndexes();
}

// Without a VM the seams the engine installs at start-up are filled here:
// function records free their chunks, and new chunks carry debug names as the
// option word says.
inline bool CodegenDebugInfo() { return (CurrentCompileOptions() & CODEGEN_OPT_DEBUG_INFO) != 0; }

// CompileSourceForTest and the helpers under it rely on process-wide state: the allocator, the
// hooks, the log handler and the module table. The fixture sets that up before each test and takes
// it down again, so each test starts with a new allocator.
struct CodegenFixture : ::testing::Test {
    SlabAllocator* allocator = nullptr;
    void SetUp() override {
        g_functionHooks.freeChunk = FreeChunk;
        g_chunkDebugInfoHook = CodegenDebugInfo;
        allocator = NewAllocatorState();
        InitAllocatorRing(allocator, 256);
        g_allocator = allocator;
        SetLogHandler(CaptureLog, nullptr);
        SetLogOptionBits(0x800);  // information lines too (the jump-table note)
        UseTestModules();
    }
    void TearDown() override {
        RestoreModules();
        SetLogHandler(nullptr, nullptr);
        SetLogOptionBits(0);
        // The flushes must run while g_allocator is set and its state is alive; only then is the
        // state freed and the pointer cleared.
        FlushNumberCache();
        FlushFreeLists();
        FreeAllocatorState(allocator);
        g_allocator = nullptr;
        g_chunkDebugInfoHook = nullptr;
        g_functionHooks.freeChunk = nullptr;
    }
};

// The listing, and the validator's verdict when it refuses the chunk (jump
// targets off instruction boundaries, unbalanced stack depths, bad slots).
inline std::string ListChunk(Chunk* chunk) {
    std::string verdict;
    // After a compile error the chunk may be incomplete, so it is listed without being validated.
    if (!HasCompileError()) {
        // The swap sets the compile's log aside and lets the validator write into an empty one.
        // The second swap puts the compile's lines back and leaves only the validator's messages
        // in `verdict`.
        CapturedLog().swap(verdict);
        bool valid = ValidateChunk(chunk, 0);
        CapturedLog().swap(verdict);
        if (valid)
            verdict.clear();
        else
            verdict = "!! refused by the validator:\n" + verdict;
    }
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    DisassembleChunk(chunk, -1, stream, &DISASM_DEFAULTS);
    // open_memstream guarantees `text` and `size` only after a flush or close, so the close comes
    // before the read. The buffer is then ours to free.
    std::fclose(stream);
    std::string result(text != nullptr ? text : "");
    std::free(text);
    return result + verdict;
}

// Compiles one function or method body as its own chunk, with the parameters
// (after "this" for an instance method) as the first locals.
inline std::string CompileBodyListing(CodegenState* state, AstNode* fn, bool method,
                                      LocalScope* keep = nullptr) {
    LocalScope scope = {};
    // "this" goes in before the parameters, so an instance method with parameters a and b has its
    // locals in the order this, a, b.
    if (method && !fn->function.isStatic) AddLocal(&scope, "this");
    for (int32_t i = 0; i < fn->function.paramCount; i++)
        AddLocal(&scope, fn->function.paramNames[i]);
    Chunk* chunk = NewChunk();
    LoopContext root = {};
    root.continueTarget = -1;
    // One CodegenState serves all bodies of a source, so these fields are set anew for each.
    // functionParams includes "this": an instance method with two parameters gives 3.
    state->lastLine = -1;
    state->functionBody = fn->function.body;
    state->functionParams = scope.count;
    state->functionSlotEstimate = -1;
    Codegen cg = {state, chunk, &scope, &root, "test.pk"};
    CompileNode(&cg, fn->function.body);
    state->functionBody = nullptr;
    FreeLoopContext(&root);
    // Emitted even after an explicit return, so a body that runs off its end still returns nil.
    EmitOp(chunk, OP_RETURN_NIL);
    std::string listing = ListChunk(chunk);
    FreeChunk(chunk);
    // The copy has to be made before the scope is cleared on the next line.
    if (keep != nullptr) CopyLocalScope(keep, &scope, 0);
    ClearLocalScope(&scope);
    return listing;
}

struct CompileResult {
    std::string listing;  // the chunks, or the log when the compile failed
    bool failed;
    std::string log;
};

// Options are the Vm option bits code generation reads.
inline CompileResult CompileSourceForTest(const char* source, uint32_t options) {
    CompileResult result = {"", false, ""};
    // The log, the error flag and the node count are global and may hold what an earlier compile
    // left behind.
    CapturedLog().clear();
    ClearCompileError();
    ResetAstNodeCount();
    Parser parser = {};
    InitParser(&parser, source, "test.pk");
    AstNode* root = ParseProgram(&parser);
    // Read before FreeParser, which ends the use of the parser's fields.
    bool parseFailed = parser.hadError || root == nullptr;
    FreeParser(&parser);
    if (parseFailed) {
        FreeAst(root);
        result.failed = true;
        // A parse failure returns here with `log` left empty; the captured lines are copied only
        // at the end of a full run.
        result.listing = "parse failed\n";
        return result;
    }
    TypeScope globals;
    AnnotateTypes(root, &globals);
    CodegenState state;
    InitCodegenState(&state, options, root);
    BuildClassRegistry(&state, root);
    // Gathers the top-level statements of the whole source, while each function and method gets a
    // chunk of its own.
    Chunk* top = NewChunk();
    std::string listing;
    for (int32_t i = 0; i < root->block.count && !HasCompileError(); i++) {
        AstNode* s = root->block.statements[i];
        if (s->type == AST_FUNCTION && s->function.name != nullptr) {
            std::string body = CompileBodyListing(&state, s, false);
            listing += "== fn " + std::string(s->function.name) + " ==\n" + body;
        } else if (s->type == AST_CLASS) {
            EnterClassContext(&state, s);
            for (int32_t m = 0; m < s->classDecl.methodCount && !HasCompileError(); m++) {
                AstNode* method = s->classDecl.methods[m];
                if (method->type != AST_FUNCTION) continue;
                std::string body = CompileBodyListing(&state, method, true);
                listing += "== method " + std::string(s->classDecl.name) + "." +
                           method->function.name + " ==\n" + body;
            }
            LeaveClassContext(&state);
        } else {
            // Top-level code has neither a local scope nor a loop context, hence the two nulls.
            Codegen cg = {&state, top, nullptr, nullptr, "test.pk"};
            CompileNode(&cg, s);
        }
    }
    // The top chunk is finished last but listed first. A source with only functions and classes
    // that emits nothing here has no top section.
    if (top->length > 0) {
        EmitOp(top, OP_RETURN_NONE);
        listing = "== top ==\n" + ListChunk(top) + listing;
    }
    FreeChunk(top);
    FreeCodegenState(&state);
    // The flag and the log are taken before ClearCompileError below wipes the error.
    result.failed = HasCompileError();
    result.log = CapturedLog();
    result.listing = result.failed ? "compile failed\n" + result.log : listing;
    if (!result.failed && !result.log.empty()) result.listing += "-- log --\n" + result.log;
    ClearCompileError();
    FreeAst(root);
    return result;
}

}  // namespace pelkor::test
