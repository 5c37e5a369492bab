// The records of one static analysis: symbols and the analyser's own scopes
// (unrelated to the run-time Scope), the class table, the loop labels of the
// flow pass, the nil-narrowing stack and the state every pass is handed.
#pragma once

#include <cstdint>

#include "core/hashmap.h"
#include "frontend/ast.h"
#include "frontend/diagnostics.h"

namespace pelkor {

enum SymbolKind : int32_t {
    SYM_VARIABLE = 0,
    SYM_CONSTANT = 1,
    SYM_PARAMETER = 2,
    SYM_FUNCTION = 3,
    SYM_CLASS = 4,
    SYM_ENUM = 5,
    SYM_IMPORT = 6,
    SYM_LOOP_VARIABLE = 7,
    SYM_CATCH_VARIABLE = 8,
    SYM_MODULE = 9,
    SYM_BUILTIN_FUNCTION = 10,
    SYM_BUILTIN_CLASS = 11,
};

// Kinds up to this one are declared by the program itself.
constexpr int32_t LAST_PROGRAM_SYMBOL_KIND = SYM_CATCH_VARIABLE;

struct AnalysisSymbol {
    AstNode* node;          // declaring node, borrowed
    const char* name;       // borrowed from the tree or a constant table
    uint64_t hash;          // HashName of the name
    AstNode* classNode;     // class whose instance the symbol is known to hold, else null
    uint32_t declaredMask;  // TypeMask as declared (0 none)
    uint32_t currentMask;   // type known at the current point of the walk
    uint32_t resultMask;    // result of an intrinsic
    // Every mask stored into the symbol in this inference round, and in the
    // round before: a re-inference round reads the earlier one, so that a
    // read is never typed narrower than a value some later write leaves
    // behind.  The first mask is what the declaration itself may hold.
    uint32_t writtenMask;
    uint32_t priorWritten;
    uint32_t initialWritten;
    int32_t line;
    int32_t column;
    int32_t scopeId;  // id of the declaring scope
    int32_t useCount;
    int32_t writeCount;
    int32_t kind;  // SymbolKind
    uint8_t readOnly;
    uint8_t exported;
};

struct AnalysisScope {
    HashMap* symbols;  // name hash -> AnalysisSymbol*, in insertion order
    AnalysisScope* parent;
    int32_t id;       // 1 for the global scope, then in creation order
    int32_t isClass;  // names declared directly in a class body never shadow
};

struct ClassInfo {
    const char* name;        // borrowed
    const char* parentName;  // borrowed, null without a parent
    AstNode* node;
    const char** fieldNames;  // own fields, then the parent's list
    int32_t fieldCount;
    int32_t fieldCapacity;
    AstNode** methods;  // flattened: own methods, then inherited ones not overridden
    int32_t methodCount;
    int32_t methodCapacity;
    int32_t unresolved;  // the parent chain has an unknown class or a cycle
    int32_t done;
    int32_t inProgress;
};

struct LoopLabel {
    const char* label;  // null for an unlabelled loop
    int32_t broken;     // a labelled break reached it
    int32_t continued;  // a labelled continue reached it
    LoopLabel* outer;
};

// The walk context of the flow pass, saved around functions, finally blocks
// and init blocks.
struct FlowContext {
    int32_t inLoop;
    int32_t inSwitch;
    int32_t inFinally;
    int32_t inInitBlock;
    LoopLabel* labels;  // innermost first
};

struct NarrowingEntry {
    AnalysisSymbol* symbol;
    uint32_t savedDeclared;
    uint32_t savedCurrent;
    uint8_t priorHadNil;  // Nil was taken out of the prior written mask too
};

constexpr int32_t NARROWING_STACK_SIZE = 256;

struct AnalyserState {
    AnalysisOptions options;  // the caller's copy, or the defaults
    DiagnosticSink sink;
    AstNode* root;
    int32_t round;        // re-inference round, 0 in the first walk
    int32_t changed;      // a return type was inferred (or withdrawn) in this round
    int32_t readWritten;  // reads also see what the round before wrote
    int32_t nodesAnalysed;
    ClassInfo* classes;
    int32_t classCount;
    AnalysisScope* globalScope;
    AnalysisScope* currentScope;
    int32_t nextScopeId;
    // Walk context of the later passes.
    AstNode* currentFunction;
    int32_t inClass;
    int32_t inStaticMethod;
    AstNode* currentClass;  // the class walked, or the class built by an init block
    FlowContext flow;
    int32_t hasExports;
    int32_t hasMain;
    HashMap* nodeScopes;  // node address -> AnalysisScope*
    AnalysisScope** scopes;
    int32_t scopeCount;
    int32_t scopeCapacity;
    NarrowingEntry narrowing[NARROWING_STACK_SIZE];
    int32_t narrowingDepth;
    // Functions whose return mask return inference set, so that a later round
    // can check and, when contradicted, withdraw it.
    AstNodeList inferredReturns;
    // Functions whose inferred return mask was withdrawn; never inferred again.
    AstNodeList withdrawnReturns;
};

}  // namespace pelkor
