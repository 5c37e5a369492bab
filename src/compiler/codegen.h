// Code generation: the walk over the optimised syntax tree that appends bytecode
// to chunks.  This header holds what every construct shares (the state of one
// compile and the Codegen record every node compiler takes, loop contexts and their jump-site
// lists, the nil-chain list, the class registry with the current-class context, identifier
// classification, the CompileNode dispatch) and the entry points of each
// construct.  Expressions are in codegen_expr.cpp, statements in
// codegen_stmt.cpp and codegen_loops.cpp, assignments in codegen_assign.cpp,
// the class registry in codegen_class.cpp, calls in codegen_call.cpp, inline
// expansion in codegen_inline.cpp, function bodies, closures and `new` in
// codegen_function.cpp, class declarations in codegen_classdecl.cpp.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"
#include "compiler/localscope.h"
#include "bytecode/opcodes.h"
#include "core/value.h"
#include "frontend/ast.h"

namespace pelkor {

// The Vm option bits code generation reads; the compile driver copies the
// Vm's option word into the compile's CodegenState.
constexpr uint32_t CODEGEN_OPT_OPTIMIZE = 0x1;
constexpr uint32_t CODEGEN_OPT_JIT = 0x4;
constexpr uint32_t CODEGEN_OPT_DEBUG_INFO = 0x10;
constexpr uint32_t CODEGEN_OPT_VERBOSE2 = 0x1000;

// The slots a function may be estimated to take for its for loops to run as
// counted loops, whose bound takes a slot more: at most the native
// compiler's register limit, which counts the function's slots.
constexpr int32_t COUNTED_LOOP_SLOT_LIMIT = 64;

// Lines past this are recorded as this line.
constexpr int32_t MAX_LINE_RECORD = 65535;
// Classes followed through one parent chain at most.
constexpr int MAX_CLASS_CHAIN = 64;
// Builtin member indexes of the import call.
constexpr int VM_IMPORT_MEMBER = 0;

// A growable list of i32 code offsets (jump operands to patch).
struct SiteList {
    int32_t* items;
    int32_t count;
    int32_t capacity;
};
void PushSite(SiteList* list, int32_t site);
void FreeSiteList(SiteList* list);

// One per loop, per switch and per function body (the root, all zero with
// continueTarget -1); lives on the stack of the compiling function.
struct LoopContext {
    LoopContext* parent;          // enclosing context, null for the root
    const char* label;            // the statement's label (borrowed), null when unlabelled
    int32_t isLoop;               // 1 for loops; 0 for a switch and the root
    SiteList breakSites;          // JUMP operands that leave the construct
    SiteList continueSites;       // JUMP operands that continue the loop
    int32_t continueTarget;       // where `continue` goes, -1 until known
    SiteList breakLeaveSites;     // TRY_LEAVE targets of `break`
    SiteList continueLeaveSites;  // TRY_LEAVE targets of `continue`
    int32_t tryDepth;             // `try` regions open at this point of the function
    int32_t tryDepthAtEntry;      // the try depth when the construct began
    int32_t isSwitch;             // 1 for a switch: tells it from the root, which
                                  // `break` cannot leave
};
// A loop (isLoop 1) or switch (isLoop 0) context under parent.  The root
// context of a function body is not made with this: it is zero-filled with
// continueTarget -1, and `break` refuses it.
void InitLoopContext(LoopContext* context, LoopContext* parent, const char* label, int32_t isLoop);
// Frees the four lists without patching (the root context).
void FreeLoopContext(LoopContext* context);

// The classes of the program being compiled, with their flattened field lists.
struct ClassRegistryEntry {
    const char* name;         // borrowed from the class node
    const char* parentName;   // borrowed; null when none
    AstNode* node;            // the class declaration
    const char** fieldNames;  // own fields first, then the parent's resolved list (borrowed texts)
    int32_t fieldCount;
    int32_t hasUnknownAncestor;  // 1 when some ancestor is not a class of this program
    int32_t resolved;
    int32_t resolving;
};

struct ClassRegistry {
    ClassRegistryEntry* entries;
    int32_t count;
};

// What is known about the class whose body is being compiled.
struct CurrentClass {
    const char* name;           // null outside class bodies
    ClassRegistryEntry* entry;  // its registry entry, or null
    const char** fieldNames;    // own fields, declaration order
    AstNode** fieldNodes;
    int32_t fieldCount;
    const char** memberNames;  // methods and constant members (null for other kinds)
    AstNode** memberNodes;
    int32_t memberCount;
};

enum IdentifierKind : int32_t {
    IDENT_LOCAL = 0,
    IDENT_CLASS = 1,
    IDENT_FIELD = 2,
    IDENT_METHOD = 3,
    IDENT_GLOBAL = 4,
};

// The code-generation state of one compile.  Each compile owns one (the
// compile driver keeps it on its stack), so a compile started while another
// one is running (an import, VM.Eval, a host callback) leaves the outer
// compile's state alone.
struct CodegenState {
    uint32_t optionBits;  // the Vm's option word (optimise, debug information)
    int32_t lastLine;     // last LINE emitted, -1 none
    int32_t tempCounter;  // numbers "__tmp_var_%d" and "__inl_%d"
    int32_t inlineCount;  // the optimiser's inline expansions
    int32_t inlineKeywordDepth;
    const char* currentFunctionName;  // named function being compiled (self calls)
    AstNode* functionBody;            // body of the function being compiled, null at top level
    int32_t functionParams;           // its parameter slots (this included)
    int32_t functionSlotEstimate;     // slots its code may take beyond them, -1 until estimated
    uint8_t initBlock;                // compiling the init block of a class not in this program
    AstNode* programRoot;
    SiteList nilChain;  // pending `?.` jumps
    ClassRegistry classes;
    CurrentClass currentClass;
    // LocalHoldsOnlyNumbers' answers for the function body they were found
    // in, by slot: the name asked for, and 1 (yes) or 2 (no), 0 not asked.
    // Searched anew for each `x = x + 1`, a long function took a walk of
    // its body per statement.
    const AstNode* numbersBody;
    const char* numbersNames[LOCAL_SCOPE_SLOTS];
    uint8_t numbersAnswers[LOCAL_SCOPE_SLOTS];
};

// The state of the innermost compile generating code, null between compiles;
// the native code compiler's lowering reads the class context through it.
extern CodegenState* g_activeCodegenState;

// The long-source warning was given: once per process, never cleared.
extern bool g_longSourceWarned;

// A fresh state: no line emitted yet, everything else empty.
void InitCodegenState(CodegenState* state, uint32_t optionBits, AstNode* programRoot);
// Frees what the state owns (the class registry and its context, the nil-chain list).
void FreeCodegenState(CodegenState* state);

// Where code generation stands: the compile's state and the chunk, locals,
// innermost loop context and source name of the code being generated.  Every
// node compiler takes it; a construct that opens a loop passes a copy with its
// own context, a function body a copy with its own chunk and locals.
struct Codegen {
    CodegenState* state;
    Chunk* chunk;
    LocalScope* scope;  // null at the top level of a module
    LoopContext* loop;  // null at the top level
    const char* sourceName;
};

inline Codegen WithLoop(const Codegen* cg, LoopContext* loop) {
    Codegen inner = *cg;
    inner.loop = loop;
    return inner;
}

inline bool CodegenOptimizing(const Codegen* cg) {
    return (cg->state->optionBits & CODEGEN_OPT_OPTIMIZE) != 0;
}

// ---- emitting (all operands little-endian; no-ops once the error flag is set) ----

void EmitOp(Chunk* chunk, uint8_t op);
void EmitU16(Chunk* chunk, uint32_t v);
void EmitU32(Chunk* chunk, uint32_t v);
void EmitOpU16(Chunk* chunk, uint8_t op, uint32_t v);
void EmitOpU8(Chunk* chunk, uint8_t op, uint32_t v);
// op, 0xFF, 0xFF; the offset of the u16 operand.
int32_t EmitJump(Chunk* chunk, uint8_t op);
// Points the forward operand at `site` to the current end.
void PatchJump(Chunk* chunk, int32_t site);
// LOOP back to start.
void EmitLoop(Chunk* chunk, int32_t start);
// Which message an absolute patch that does not fit reports.
enum AbsoluteMessage : int32_t { ABS_ADDRESS = 0, ABS_OFFSET = 1 };
// Writes target itself at site (absolute targets).
void PatchAbsolute(Chunk* chunk, int32_t site, int32_t target, AbsoluteMessage message);
// Writes one byte inside the code.
void PatchByte(Chunk* chunk, int32_t offset, uint8_t byte);
// A string constant of the text (owned copy in the pool).
int32_t NameConstant(Chunk* chunk, const char* text);
// The constant of a literal (the reference is taken over).  A full pool that
// cannot share the value reports the literal's line once and gives 0.
int32_t LiteralConstant(Codegen* cg, Value value, int32_t line);

// ---- loops and switches ----

// A break (kind 1) or continue (kind 2) at try depth `depth` above its target.
void EmitLoopExit(Chunk* chunk, int32_t kind, int32_t depth, SiteList* leaveList,
                  SiteList* jumpList);
void FinishLoop(Chunk* chunk, LoopContext* context, int32_t continueTarget);
void FinishSwitch(Chunk* chunk, LoopContext* context);

// ---- nil chains ----

// DUP, IS_NIL, JUMP_IF_FALSE over a JUMP whose site joins the compile's
// nil-chain list; the outermost node of the chain patches it.
void EmitNilCheck(Codegen* cg);
// Points the nil-chain jumps added since `mark` at the current end.
void PatchNilChainFrom(Codegen* cg, int32_t mark);
void ResetCompilerHooks();

// ---- class registry and current class (codegen_class.cpp) ----

void BuildClassRegistry(CodegenState* state, AstNode* root);
void FreeClassRegistry(CodegenState* state);
void EnterClassContext(CodegenState* state, AstNode* classNode);
void LeaveClassContext(CodegenState* state);
void ResetCompilerState(CodegenState* state);
const char* GetCurrentClassName(CodegenState* state);
TypeMask GetClassFieldType(CodegenState* state, const char* name);
AstNode* FindCurrentClassMethod(CodegenState* state, const char* name);
bool IsCurrentClassInstanceMethod(CodegenState* state, const char* name, int32_t* parameterCount);
bool IsCurrentClassMethodName(CodegenState* state, const char* name);
TypeMask GetFieldTypeInHierarchy(CodegenState* state, const char* className, const char* fieldName);
AstNode* FindMethodInHierarchy(CodegenState* state, const char* className, const char* name);
bool IsKnownClass(CodegenState* state, const char* name);
bool MayBeDeclaredField(CodegenState* state, const char* name);
bool IsThisReceiver(const LocalScope* scope);
IdentifierKind ClassifyIdentifier(CodegenState* state, const char* name, const LocalScope* scope,
                                  int32_t* slot);
bool TreatsAsThisField(CodegenState* state, IdentifierKind kind, const LocalScope* scope);
bool IsLocallyRooted(CodegenState* state, const AstNode* expression, const LocalScope* scope);

// ---- dispatch and values ----

void CompileNode(Codegen* cg, AstNode* node);
// The LINE record CompileNode emits before a node: with debug information, when
// the node's line is set and differs from the last one emitted.
void EmitLineRecord(Codegen* cg, const AstNode* node);
// Owned value of a literal node; errors give nil and set the flag.
Value LiteralToValue(const AstNode* node);

// ---- node shapes shared by the construct files ----

bool IsIdentifierNamed(const AstNode* node, const char* name);
// The slot of a visible local named by an identifier node, else -1.
int32_t LocalSlotOf(const AstNode* node, const LocalScope* scope);
bool IsIntTyped(const AstNode* node);
bool IsStringTyped(const AstNode* node);
// Non-zero and within Int|Float.
bool IsNumberTyped(const AstNode* node);
// An int literal the literal parser accepts; its value.
bool IntLiteralValue(const AstNode* node, int64_t* value);
bool IsComparisonOp(int32_t op);
// CompareOpCode of a comparison token, -1 for others.
int32_t CompareCodeOf(int32_t op);
// Emits GET_LOCAL0..3 or GET_LOCAL / SET_LOCAL0..3 or SET_LOCAL.
void EmitGetLocal(Chunk* chunk, int32_t slot);
void EmitSetLocal(Chunk* chunk, int32_t slot);

// ---- operators (codegen_expr.cpp) ----

struct OperatorInfo {
    int32_t token;         // TokenKind of the operator
    int32_t compound;      // its compound-assignment token, -1 none
    uint8_t opcode;        // the generic instruction
    int32_t arithOp;       // BinaryOpCode for the ARITH_* family, -1 none
    uint8_t negativeImm8;  // a negative 8-bit immediate is allowed
};
// The row of a binary operator token, or null.
const OperatorInfo* FindOperator(int32_t token);
// The row whose compound token is `token`, or null.
const OperatorInfo* FindCompoundOperator(int32_t token);

// ---- expressions (codegen_expr.cpp) ----

void CompileLiteral(Codegen* cg, AstNode* node);
// IMM8, IMM16 or IMM32 with the value (in the i32 range).
void EmitInt(Chunk* chunk, int64_t v);
// Any int: an immediate in the i32 range, else a pool constant (for line).
void EmitIntValue(Codegen* cg, int64_t v, int32_t line);
void CompileIdentifier(Codegen* cg, AstNode* node);
void CompileBinary(Codegen* cg, AstNode* node);
void CompileUnary(Codegen* cg, AstNode* node);
void CompileCast(Codegen* cg, AstNode* node);
void CompileTernary(Codegen* cg, AstNode* node);
void CompileIndex(Codegen* cg, AstNode* node);
void CompileMember(Codegen* cg, AstNode* node);
void EmitJumpIfFalse(Codegen* cg, AstNode* condition, SiteList* sites);
void EmitJumpIfTrue(Codegen* cg, AstNode* condition, SiteList* sites);
// Emits a compare-and-jump (jumps when the comparison is false) and gives its site.
bool TryFusedCompareJump(Codegen* cg, AstNode* left, AstNode* right, int32_t compareCode,
                         int32_t* site);
// Slot of a temporary holding a*b+c computed by ARITH_FMA_LLL, or -1.
int32_t TryFusedMultiplyAdd(Codegen* cg, AstNode* node);
// The condition of if / while / for: a fused compare, the condition compilers
// for && || !, or the value and JUMP_IF_FALSE.  The false sites go to `sites`.
void EmitConditionJump(Codegen* cg, AstNode* condition, SiteList* sites, bool allowFused);

// ---- statements (codegen_stmt.cpp, codegen_loops.cpp) ----

void CompileVarDecl(Codegen* cg, AstNode* node);
void CompileConst(Codegen* cg, AstNode* node);
void CompileExprStmt(Codegen* cg, AstNode* node);
void CompileIf(Codegen* cg, AstNode* node);
void CompileWhile(Codegen* cg, AstNode* node);
void CompileFor(Codegen* cg, AstNode* node);
void CompileIter(Codegen* cg, AstNode* node);
void CompileForeach(Codegen* cg, AstNode* node);
void CompileSwitch(Codegen* cg, AstNode* node);
void CompileTry(Codegen* cg, AstNode* node);
void CompileBreak(Codegen* cg, AstNode* node);
void CompileContinue(Codegen* cg, AstNode* node);
void CompileReturn(Codegen* cg, AstNode* node);
void CompileBreakpoint(Codegen* cg, AstNode* node);
void CompileExport(Codegen* cg, AstNode* node);
void CompileImport(Codegen* cg, AstNode* node);

struct SwitchTablePlan {
    int32_t useTable;
    int32_t minimum;
    int32_t maximum;
    int32_t range;  // maximum - minimum + 1
    int32_t hasDefault;
};
SwitchTablePlan PlanSwitchJumpTable(const AstNode* node);
// An expression compiled for its effect only: ++/-- as statements, and a POP
// after anything that leaves a value (the increment of a `for`).
void CompileDiscarded(Codegen* cg, AstNode* expression);
// NIL_LOCAL for the loop-body locals from slot `from` on that the next
// iteration must not see (temporaries, int/char/bool declarations and locals
// that can hold nothing but numbers kept).
void LoopTailClear(Codegen* cg, int32_t from, AstNode* body);
// Whether the function's local in the slot can hold nothing but numbers: its
// one declaration and every store into it give a number by their operator.
bool LocalHoldsOnlyNumbers(const Codegen* cg, int32_t slot, const char* name);

// ---- assignments (codegen_assign.cpp) ----

void CompileAssign(Codegen* cg, AstNode* node);
// The statement form of ++ and --.
void CompileIncDec(Codegen* cg, AstNode* node);

// ---- calls, functions, closures and classes ----

void CompileCall(Codegen* cg, AstNode* node);
void CompileFunctionDecl(Codegen* cg, AstNode* node);
void CompileClass(Codegen* cg, AstNode* node);
void CompileNew(Codegen* cg, AstNode* node);
// A dotted member path naming a builtin module member / a host function.
int ResolveBuiltinMember(const AstNode* callee, int* moduleIndex, int* memberIndex);
int ResolveHostFunction(const AstNode* callee, uint32_t* moduleHash, uint32_t* functionHash);

// Members followed by FlattenMemberPath; nested inline expansions of each kind.
constexpr int MAX_MEMBER_PATH = 8;
constexpr int MAX_INLINE_DEPTH = 8;
// Captured names of one closure; names one declared-name list holds.
constexpr int MAX_CAPTURES = 64;
constexpr int MAX_NAME_LIST = 128;

// 1 and "root.a.b" (cut to the buffer) for a chain of member nodes rooted in
// an identifier; 0 otherwise.
int FlattenMemberPath(const AstNode* member, char* buffer, int size);
// Whether the arguments' static masks satisfy the typed parameters (missing
// arguments are nil, which every typed parameter accepts).
bool ArgTypesMatch(const int32_t* masks, int32_t paramCount, AstNode* const* args,
                   int32_t argCount);
// Expands a call of a top-level function declared `inline` or marked by the
// optimiser; false (nothing emitted) when the expansion is refused.
bool TryInlineCall(Codegen* cg, AstNode* call, AstNode* target);
bool IsTopLevelFunction(const CodegenState* state, const AstNode* node);

// A new chunk holding the body (FILENAME/FUNCNAME first with debug
// information, RETURN_NIL last); functionName enables self calls.
Chunk* CompileFunctionBody(Codegen* cg, AstNode* body, LocalScope* scope, const char* functionName,
                           const char* displayName);

struct NameList {
    const char* names[MAX_NAME_LIST];  // borrowed from the tree
    int32_t count;
    int32_t overflow;  // a name beyond the limit was met
};
struct Capture {
    const char* name;  // borrowed from the tree
    int32_t slot;      // in the enclosing function's LocalScope
};
// Names the tree declares outside nested functions and classes, in walk order.
void CollectDeclaredNames(AstNode* tree, NameList* list, int32_t limit);
// The enclosing locals the body reads; false when a list overflowed.
bool FindCaptures(AstNode* tree, const LocalScope* functionScope, const NameList* declared,
                  const LocalScope* enclosing, Capture* captures, int32_t* count);
// FN, or FN_CAPTURE with the {name, slot} list when there is an enclosing scope.
void EmitClosure(Chunk* chunk, int32_t constant, const LocalScope* enclosing,
                 const Capture* captures, int32_t count);
// With OPT_JIT and an eligible node: the lowering hook on the compiled body;
// true when it produced IR (the node stays eligible exactly then), after which
// the function is flagged and queued.
bool LowerFunctionForJit(const CodegenState* state, AstNode* node, Chunk* chunk, Value function,
                         const LocalScope* scope, AstNode* classNode);
// With debug information: the local names of the body into its chunk.
void CopyDebugNames(const CodegenState* state, Chunk* chunk, const LocalScope* scope);
// The owned value of a constant initializer, VALUE_NONE when it is not one.
Value ConstantValueOfNode(AstNode* node);

}  // namespace pelkor
