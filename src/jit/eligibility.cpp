// The signature test of native code and its report.
#include "jit/eligibility.h"

#include <cstdio>
#include <cstdlib>

#include "compiler/compile.h"
#include "core/log.h"
#include "core/value.h"
#include "jit/lower.h"

namespace pelkor {

namespace {

constexpr const char* kResultReason =
    "return type not annotated, or not a JIT type (int/float/bool/char/string/block, or a "
    "typed array)";
constexpr const char* kParamReason =
    "a parameter is untyped, or not a JIT type (int/float/bool/char/string/block, or a typed "
    "array)";

// One growing array shared by the functions below. Each row borrows its node and name from the
// syntax tree, so the tree must outlive the rows.
JitEligibilityEntry* g_rows = nullptr;
int32_t g_rowCount = 0;
int32_t g_rowCapacity = 0;

bool ReportOn() { return (CurrentCompileOptions() & COMPILE_OPT_JIT_REPORT) != 0; }

// A `return` with a value anywhere in the subtree, nested functions left out.
void FindValueReturn(AstNode* node, void* context) {
    bool* found = static_cast<bool*>(context);
    // The flag is tested on entry, so once a value return is found the remaining siblings fall
    // through. A function node ends the search even as the starting node, which is why the caller
    // passes the body.
    if (node == nullptr || *found || node->type == AST_FUNCTION) return;
    if (node->type == AST_RETURN && node->returnStmt.value != nullptr) {
        *found = true;
        return;
    }
    ForEachAstChild(node, FindValueReturn, context);
}

// Returns the first refusal met, or null when the signature passes, so a function with several
// obstacles reports just one.
const char* SignatureRefusal(const FunctionNode* fn) {
    if (fn->isAsync) return "async function";
    if (fn->body == nullptr) return "no body";
    // -1 means no return annotation. Such a function is refused here only if it returns a value; a
    // bare `return` or falling off the end passes, and `endReachable` is not consulted.
    if (fn->returnType == -1) {
        bool found = false;
        FindValueReturn(fn->body, &found);
        if (found) return kResultReason;
    } else {
        if (!IsJitType(fn->returnType)) return kResultReason;
        if (fn->endReachable)
            return "a code path can fall off the end (implicit nil return) - end every path "
                   "with return/throw";
    }
    if (fn->paramCount > 0) {
        if (fn->paramTypes == nullptr) return "parameters have no declared types";
        for (int32_t i = 0; i < fn->paramCount; i++)
            if (!IsJitType(fn->paramTypes[i])) return kParamReason;
    }
    return nullptr;
}

void Examine(AstNode* node) {
    FunctionNode* fn = &node->function;
    const char* reason = SignatureRefusal(fn);
    const char* name = fn->name != nullptr ? fn->name : "<anon>";
    // The flag is written whether or not the report is on; the row below is kept only when it is.
    fn->jitEligible = reason == nullptr ? 1 : 0;
    if (reason == nullptr) LogInfo("[JIT] signature-eligible: %s (line %d)\n", name, node->line);
    AddJitEligibilityEntry(node, reason);
}

// Descends through blocks and class methods only. A function nested in another function's body or
// under any other statement is not examined, and its flag stays as it was.
void Walk(AstNode* node) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_BLOCK:
            for (int32_t i = 0; i < node->block.count; i++) Walk(node->block.statements[i]);
            return;
        case AST_CLASS:
            for (int32_t i = 0; i < node->classDecl.methodCount; i++)
                Walk(node->classDecl.methods[i]);
            return;
        case AST_FUNCTION:
            Examine(node);
            return;
        default:
            return;
    }
}

}  // namespace

bool IsJitType(int32_t mask) {
    uint32_t m = uint32_t(mask);
    // Refuses a mask with no bit set outside bits 27 and 28, zero included.
    if ((m & 0xE7FFFFFFu) == 0) return false;
    if ((m & ~uint32_t(PARAM_OPTIONAL)) == TYPE_INSTANCE) return true;
    if (m & TYPE_ARRAY) {
        // The element must equal exactly one of the four types. A mask of -1 ends here: it has the
        // array bit, but its leftover low bits match none of them.
        uint32_t element = m & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
        return element == TYPE_CHAR || element == TYPE_FLOAT || element == TYPE_INT ||
               element == TYPE_BOOL;
    }
    constexpr uint32_t kScalars = 0x19E;
    // Any mixture of the six scalar bits passes, with or without PARAM_OPTIONAL; one other bit
    // refuses the mask, and PARAM_OPTIONAL alone fails the first half.
    return (m & kScalars) != 0 && (m & ~(kScalars | uint32_t(PARAM_OPTIONAL))) == 0;
}

void ResetJitFrontEnd() {
    std::free(g_rows);
    g_rows = nullptr;
    g_rowCount = 0;
    // Must return to zero with the pointer, or the next added row would be written through null.
    g_rowCapacity = 0;
    ResetJitWorkQueue();
}

void AddJitEligibilityEntry(AstNode* node, const char* reason) {
    if (node == nullptr || !ReportOn()) return;
    if (g_rowCount == g_rowCapacity) {
        // Grows 32, 64, 128 and so on.
        int32_t capacity = g_rowCapacity == 0 ? 32 : g_rowCapacity * 2;
        // Held apart from `g_rows` so that a failed realloc leaves the existing rows reachable.
        void* grown = std::realloc(g_rows, size_t(capacity) * sizeof(JitEligibilityEntry));
        if (grown == nullptr) return;  // the report loses the row, nothing else
        g_rows = static_cast<JitEligibilityEntry*>(grown);
        g_rowCapacity = capacity;
    }
    const char* name = node->function.name != nullptr ? node->function.name : "<anon>";
    g_rows[g_rowCount++] = {node, name, node->line, reason};
}

// Changes the text only, on the first row for the node; `jitEligible` is left alone, and a node
// without a row is ignored.
void SetJitEligibilityReason(AstNode* node, const char* reason) {
    if (!ReportOn()) return;
    for (int32_t i = 0; i < g_rowCount; i++) {
        if (g_rows[i].node == node) {
            g_rows[i].reason = reason;
            return;
        }
    }
}

void MarkJitSignatures(AstNode* root) {
    LogInfo("Marking JIT signature-eligible functions (post-optimization)...\n");
    // Clears first, so the rows describe this root alone and none point into an earlier tree.
    ResetJitFrontEnd();
    Walk(root);
}

void PrintJitEligibility() {
    std::printf(
        "\nJIT eligibility  (\x1b[32m\xe2\x9c\x93\x1b[0m native   "
        "\x1b[90m\xc2\xb7\x1b[0m interpreted):\n\n");
    if (g_rowCount == 0) {
        std::printf("\n  %d of %d functions are JIT-eligible.\n", 0, 0);
    } else {
        int32_t eligible = 0;
        for (int32_t i = 0; i < g_rowCount; i++) {
            const JitEligibilityEntry* row = &g_rows[i];
            // Read from the node now, not from the row, so a flag changed since marking shows. A
            // cleared flag with a null reason means the signature passed, hence the fallback text
            // about the body.
            if (row->node->function.jitEligible) {
                std::printf("  \x1b[32m\xe2\x9c\x93\x1b[0m %-28s (line %d)\n", row->name,
                            row->line);
                eligible++;
            } else {
                std::printf("  \x1b[90m\xc2\xb7\x1b[0m %-28s (line %d) - %s\n", row->name,
                            row->line,
                            row->reason != nullptr ? row->reason : "no JIT lowering for the body");
            }
        }
        std::printf("\n  %d of %d functions are JIT-eligible.\n", eligible, g_rowCount);
        if (eligible > 0)
            std::printf(
                "  Eligible means the IR was emitted; run with --stats to see how many "
                "compiled.\n");
    }
    std::printf("\n");
    std::fflush(stdout);
}

// The pointer is null before any row is stored, and holds only until the next added row or reset,
// since either may move or free the array.
const JitEligibilityEntry* JitEligibilityRows(int32_t* count) {
    *count = g_rowCount;
    return g_rows;
}

}  // namespace pelkor
