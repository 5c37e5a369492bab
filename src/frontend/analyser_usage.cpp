// Usage checks over the analyser's scopes, in scope-list order and each
// scope's insertion order.
#include "frontend/analyser_usage.h"

#include <cstring>

#include "frontend/analyser_scopes.h"

namespace pelkor {

namespace {

// Sets usageMark on the declaring AST_VAR node of each symbol that passes the filters below; the
// symbols themselves stay unchanged. It relies on writeCount being final, so it must run after the
// passes that count writes.
void MarkAssignedOnce(AnalyserState* state) {
    for (int32_t i = 0; i < state->scopeCount; i++) {
        const AnalysisScope* scope = state->scopes[i];
        // Class bodies and the global scope are left out, so only variables of the remaining
        // scopes can be marked.
        if (scope->isClass || scope == state->globalScope) continue;
        uint32_t cursor = 0;
        while (AnalysisSymbol* s = NextScopeSymbol(scope, &cursor)) {
            AstNode* node = s->node;
            if (s->kind != SYM_VARIABLE || s->exported || s->writeCount != 1) continue;
            // The symbol's kind alone is not enough: the node is checked for null and for AST_VAR
            // before its var member is read.
            if (node == nullptr || node->type != AST_VAR || node->var.initializer == nullptr ||
                node->var.isGlobal) {
                continue;
            }
            node->var.usageMark = 1;
        }
    }
}

// The underscore counts only as the first character, while "__anon__" matches anywhere: "_tmp" and
// "f__anon__2" are suppressed, "tmp_" is not. The name must not be null.
bool IsSuppressedName(const char* name) {
    return name[0] == '_' || std::strstr(name, "__anon__") != nullptr;
}

void ReportUnused(const AnalyserState* state, const AnalysisScope* scope, const AnalysisSymbol* s) {
    bool global = scope == state->globalScope;
    const char* name = s->name;
    switch (s->kind) {
        case SYM_PARAMETER:
            ReportWarning(s->node, DIAG_UNUSED_SYMBOL,
                          "Parameter '%s' is never used (prefix with '_' to suppress).\n", name);
            return;
        case SYM_FUNCTION:
            // Only a global Main is exempt; a nested function of that name is still reported.
            if (global && std::strcmp(name, "Main") == 0) return;
            ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "%s '%s' is never used.\n", "Function",
                          name);
            return;
        case SYM_CLASS:
        case SYM_ENUM:
            ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "%s '%s' is never used.\n",
                          s->kind == SYM_CLASS ? "Class" : "Enum", name);
            return;
        case SYM_IMPORT:
            ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Import '%s' is never used.\n", name);
            return;
        case SYM_VARIABLE:
        case SYM_CONSTANT:
            if (global) {
                ReportWarning(s->node, DIAG_UNUSED_SYMBOL, "Global '%s' is never read.\n", name);
            } else {
                ReportWarning(s->node, DIAG_UNUSED_SYMBOL,
                              "Local '%s' is never read (prefix with '_' to suppress).\n", name);
            }
            return;
        default:
            return;
    }
}

void ReportUnusedNames(const AnalyserState* state) {
    for (int32_t i = 0; i < state->scopeCount; i++) {
        const AnalysisScope* scope = state->scopes[i];
        if (scope->isClass) continue;
        uint32_t cursor = 0;
        while (const AnalysisSymbol* s = NextScopeSymbol(scope, &cursor)) {
            // The null test must come first, since IsSuppressedName reads the first character.
            if (s->name == nullptr || s->useCount != 0 || s->exported) continue;
            // The comparison relies on the order of SymbolKind: kinds 0 to 6 go on, while loop
            // variables (7), catch variables, modules and builtins are dropped.
            if (IsSuppressedName(s->name) || s->kind > SYM_IMPORT) continue;
            ReportUnused(state, scope, s);
        }
    }
}

}  // namespace

void CheckUsage(AnalyserState* state) {
    MarkAssignedOnce(state);
    // Either an export or a Main satisfies the requirement. The error has no node because it
    // concerns the whole program.
    if (state->options.requireEntryPoint && !state->hasExports && !state->hasMain) {
        ReportError(nullptr, DIAG_MISSING_ENTRY,
                    "The program has no Main-function (fn Main) and no export-statements ( export "
                    "{...} ) - no entry-point defined or library structure\n");
    }
    // Turning warnings off skips only the unused-name reports; the marks and the entry-point error
    // above do not depend on it.
    if (state->options.warningsEnabled == 0) return;
    ReportUnusedNames(state);
}

}  // namespace pelkor
