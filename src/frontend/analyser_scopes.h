// The analyser's scopes and symbols: the CREATE_SCOPES and DECLARE_SYMBOLS
// passes, symbol declaration and lookup, imports checked against the exports
// of compiled library modules, and the class table with flattened layouts.
#pragma once

#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

constexpr int32_t MAX_FUNCTION_PARAMETERS = 16;

// One export of a compiled library module: an owned name and its type word.
struct ModuleExport {
    char* name;
    uint32_t type;
};

// The module loader's side of the analysis.  An empty entry means that no
// module's exports are known, so imports are not checked.
struct AnalyserHooks {
    // The exports of the module named as in an import statement: the count and
    // an owned array in *list (each name owned too), or 0 with a null list when
    // no compiled package is found or it exports nothing.
    int32_t (*listModuleExports)(const char* moduleName, ModuleExport** list);
};
extern AnalyserHooks g_analyserHooks;
void InstallAnalyserHooks(const AnalyserHooks& hooks);

// A new scope inside the parent, listed in the state; null when memory runs out.
AnalysisScope* NewAnalysisScope(AnalyserState* state, AnalysisScope* parent, int32_t isClass);
// The scope CREATE_SCOPES gave a function, loop, block or class node, else null.
AnalysisScope* ScopeOfNode(const AnalyserState* state, const AstNode* node);
void FreeAnalysisScopes(AnalyserState* state);

AnalysisSymbol* DeclareSymbol(AnalysisScope* scope, AstNode* node, const char* name, int32_t kind);
// From the scope outwards; the first scope holding the name wins.
AnalysisSymbol* LookupSymbolHash(const AnalysisScope* scope, uint64_t hash);
AnalysisSymbol* LookupSymbol(const AnalysisScope* scope, const char* name);
// Only the given scope.
AnalysisSymbol* FindLocalSymbol(const AnalysisScope* scope, const char* name);
// The scope's symbols in insertion order: start with *cursor 0; null at the end.
AnalysisSymbol* NextScopeSymbol(const AnalysisScope* scope, uint32_t* cursor);

void CreateScopes(AnalyserState* state, AstNode* node);
void DeclareSymbols(AnalyserState* state, AstNode* root);

// Rows of the class table: the first row of that name, or the row of a node.
ClassInfo* FindClassRowByName(const AnalyserState* state, const char* name);
ClassInfo* FindClassRowByNode(const AnalyserState* state, const AstNode* node);
void FreeClassTable(AnalyserState* state);

}  // namespace pelkor
