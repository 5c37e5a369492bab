// Lowering of typed function bodies into JitIr: the state all lowering steps
// share while one function is lowered, and the entry points of the statement,
// expression, call and field-store lowering and of the emit helpers.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"
#include "compiler/codegen.h"
#include "compiler/localscope.h"
#include "core/value.h"
#include "frontend/ast.h"

namespace pelkor {

constexpr int JIT_MAX_VREGS = 64;
static_assert(COUNTED_LOOP_SLOT_LIMIT <= JIT_MAX_VREGS,
              "counted loops' bound slots must not push a function past the registers");
constexpr uint8_t JIT_NO_HOIST = 0xFF;
// LowerTypedExpr marks a float value with this bit.
constexpr int32_t JIT_FLOAT_FLAG = 0x100;

struct JitSlotInfo {
    uint8_t isFloat;
    uint8_t owned;
    uint8_t blockWidth;    // 0 unknown, else 1, 2, 4 or 8
    uint8_t hoistPointer;  // JIT_NO_HOIST: none
    uint8_t hoistLength;
    uint8_t nonNegative;    // a loop counter from a literal >= 0 that only its loop steps up
    const char* className;  // borrowed: class of a constructor-less `new` initialiser
};

struct JitJumpList {
    uint32_t* sites;
    int32_t count;
    int32_t capacity;
};

struct JitLoopContext {
    JitLoopContext* enclosing;
    const char* label;  // borrowed; null for switch and unlabelled loops
    int32_t kind;       // 1 loop, 0 switch
    JitJumpList breaks;
    JitJumpList continues;
};

struct JitLoweringState {
    uint8_t failed;
    const char* reason;
    AstNode* function;
    uint32_t returnMask;
    uint8_t returnsFloat;
    JitSlotInfo slots[JIT_MAX_VREGS];
    uint8_t previousRegisterCount;
    uint8_t hasOwnedLocals;
    uint8_t allocationAllowed;
    uint8_t readsStringField;  // a borrowed string field is loaded into a register
    uint8_t readsObjectField;  // likewise an array, block, object or instance field
    uint8_t valueDiscarded;
    int32_t tailPosition;
    JitLoopContext* loops;
    uint32_t endOfLastReturn;
    int32_t localCount;  // L: registers below it are locals
    // A char or bool element read whose one use is known.  A gap left by a
    // store past the end holds nil, which has no untagged form: a truth test
    // reads nil as false, and == / != compare the tagged words.
    const AstNode* truthUse;
    const AstNode* wordUse;
};

extern JitLoweringState g_jitLowering;

struct JitHoistRecord {
    struct Entry {
        int32_t slot;
        uint8_t pointer;
        uint8_t length;
    } entries[4];
    int32_t count;
};

// ---- driver ----
void LowerFunctionToIr(AstNode* function, Chunk* chunk, const LocalScope* scope);
void QueueJitCandidate(AstNode* function, Chunk* chunk, Value functionValue,
                       const LocalScope* scope, AstNode* classNode);
void LowerQueuedFunctionsToIr();
void ResetJitWorkQueue();
void MarkOwnedLocals(AstNode* body, const LocalScope* scope);
int32_t FindLocalSlot(const LocalScope* scope, const char* name);
bool IsAllocatingBuiltinCall(AstNode* node);
bool IsStringConcat(AstNode* node);
bool IsObjectReturningCall(AstNode* node);
bool IsConstructorlessNew(AstNode* node);
// The class of a constructor-less `new`, else null.
const char* ConstructorlessNewClass(AstNode* node);
// An array literal of 1 to 256 elements whose element type is exactly Int or Float.
bool IsTypedArrayLiteral(const AstNode* node);
// Records a refusal; the first reason of the function wins.
void JitRefuse(const char* reason);
// Installs the lowering into the compile driver's hooks.
void InstallJitLoweringHooks();

// ---- class context ----
TypeMask JitClassFieldType(const char* name);
TypeMask JitFieldTypeInHierarchy(const char* className, const char* field);
AstNode* JitCurrentClassMethod(const char* name);
bool JitIsCurrentClassInstanceMethod(const char* name, int32_t* parameterCount);
AstNode* JitMethodInHierarchy(const char* className, const char* name);
bool JitIsKnownClass(const char* name);
const char* JitCurrentClassName();

// ---- emitters ----
void EmitIrByte(Chunk* chunk, uint8_t byte);
void EmitIrU16(Chunk* chunk, uint32_t value);
// A register operand; numbers past a byte refuse the function.
void EmitIrReg(Chunk* chunk, int32_t value);
void EmitIrU64(Chunk* chunk, uint64_t value);
uint32_t EmitCmpJump(Chunk* chunk, uint8_t op, int32_t a, int32_t b, uint8_t sub);
uint32_t EmitIrJump(Chunk* chunk);
void PatchIrJump(Chunk* chunk, uint32_t position);
void AppendJumpSite(JitJumpList* list, uint32_t position);
void PatchJumpList(Chunk* chunk, JitJumpList* list);
void EmitIrLoop(Chunk* chunk, uint32_t target);
void EmitCmpLoop(Chunk* chunk, int32_t a, int32_t b, uint8_t sub, uint32_t target);
void EmitOp2(Chunk* chunk, uint8_t op, int32_t a, int32_t b);
void EmitOp3(Chunk* chunk, uint8_t op, int32_t a, int32_t b, int32_t c);
void EmitOp4(Chunk* chunk, uint8_t op, int32_t a, int32_t b, int32_t c, int32_t d);
void EmitImm8(Chunk* chunk, int32_t reg, int32_t value);
void EmitImm(Chunk* chunk, int32_t reg, int64_t value);
void EmitRegHash(Chunk* chunk, uint8_t op, int32_t reg, uint64_t hash);
void EmitReleaseLocal(Chunk* chunk, int32_t reg, int32_t* counter);
void EmitReleaseOwnedLocals(Chunk* chunk, int32_t* counter, int32_t except);
int32_t EmitRetain(Chunk* chunk, int32_t reg, int32_t* counter);
int32_t EnsureFloatExpr(AstNode* node, int32_t reg, const LocalScope* scope, Chunk* chunk,
                        int32_t* counter);
int32_t EnsureFloatReg(int32_t typedReg, Chunk* chunk, int32_t* counter);
int32_t EmitStringConstant(Chunk* chunk, const char* text, int32_t* counter);
int32_t LowerStringConcat(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter);
int32_t LowerConcatOperand(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter,
                           bool* owned);
void SignedDivisionMagic(int64_t divisor, int64_t* multiplier, int32_t* shift);
void HoistLoopBlocks(AstNode* body, Chunk* chunk, const LocalScope* scope, int32_t* counter,
                     JitHoistRecord* record);
void RestoreHoistedBlocks(const JitHoistRecord* record);
int32_t NextReg(int32_t* counter);
// A zeroed register standing for a value native code will not compute: the
// function is refused (with reason, for LowerRefused) and never run.
int32_t LowerPlaceholder(Chunk* chunk, int32_t* counter);
int32_t LowerRefused(const char* reason, Chunk* chunk, int32_t* counter);

// The register of an element index into the array in base, counted from
// the end when negative as the interpreter counts it.
int32_t LowerElementIndex(int32_t base, AstNode* index, Chunk* chunk, const LocalScope* scope,
                          int32_t* counter);

// ---- statements ----
void LowerStatementToIr(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first);
void LowerBody(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t first);
bool IsAssignedInBody(AstNode* tree, const char* name);
int32_t CompoundArithOp(int32_t token);

// ---- expressions ----
int32_t LowerExpressionToIr(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter);
int32_t LowerTypedExpr(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter);
bool IsFloatExpr(AstNode* node, const LocalScope* scope);
bool IsParameterName(const AstNode* node, const LocalScope* scope);
int32_t BinaryArithOp(int32_t token);
// The static mask without PARAM_OPTIONAL (0 for a missing node).
uint32_t StaticMask(const AstNode* node);
bool IsLiteralOfKind(const AstNode* node, int32_t kind);
// `this` (an identifier of that name or a this node).
bool IsThisNode(const AstNode* node);
bool IsIdentifier(const AstNode* node, const char* name);
// A truth test of a register: jumps when it is 0; the placeholder position.
uint32_t EmitFalseJump(Chunk* chunk, int32_t reg, int32_t* counter);
// The condition lowered as the jump taken when it is false (a scalar
// comparison as one compare-and-jump, anything else through its value).
uint32_t LowerFalseJump(AstNode* condition, Chunk* chunk, const LocalScope* scope,
                        int32_t* counter);
// Refuses a condition whose value the interpreter would test differently.
void CheckScalarCondition(AstNode* condition, const char* floatReason, const LocalScope* scope);

// ---- calls ----
int32_t LowerCall(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter);
int32_t LowerCallArgument(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter);
const char* StringFieldName(AstNode* node, const LocalScope* scope);
bool IsStringValued(AstNode* node, const LocalScope* scope);
int32_t ClassifyBufferByteAccess(AstNode* call);
bool IsDirectCallable(const AstNode* function);

struct JitIntrinsic {
    const char* module;
    const char* member;
    uint8_t kind;
    uint8_t id;
    uint8_t argCount;
    uint8_t noFloat;
    uint8_t classes[3];
    uint8_t width;
    uint8_t recipe[4];
    uint8_t resultKind;
};
extern const JitIntrinsic JIT_INTRINSIC_TABLE[];
extern const int JIT_INTRINSIC_COUNT;  // rows before the closing all-zero row
const JitIntrinsic* FindJitIntrinsic(const char* module, const char* member, int32_t argCount,
                                     AstNode* const* args);
int32_t IntrinsicResultKind(const JitIntrinsic* row);
int32_t MatchJitBuiltinCall(AstNode* call, const LocalScope* scope, uint8_t kinds[6],
                            int32_t* moduleIndex, int32_t* memberIndex, uint32_t* hostModule,
                            uint32_t* hostFunction);

// ---- field stores and receivers ----
// The declared type (without PARAM_OPTIONAL) of the object field that the
// LOAD_THIS_OBJ or LOAD_OBJ_OBJ at position of chunk's IR reads, as the
// lowering noted it; 0 when none was noted (IR from a package, no chunk, or another
// field).
uint32_t JitNotedObjectFieldType(const Chunk* chunk, uint32_t position, uint64_t fieldHash);
// A field of this (receiver null) or of the local receiver of class
// className, loaded into a fresh register: a float, an int/char/bool, or an
// object (a string, block, object, instance, or an array of ints, floats,
// chars or bools), which stays borrowed; other fields are refused.
int32_t LowerFieldRead(const char* receiver, const char* className, const char* field,
                       TypeMask type, Chunk* chunk, const LocalScope* scope, int32_t* counter);
void LowerThisFieldStore(const char* field, TypeMask type, int32_t op, AstNode* value, Chunk* chunk,
                         const LocalScope* scope, int32_t* counter);
void LowerObjFieldStore(const char* receiver, const char* className, const char* field,
                        TypeMask type, int32_t op, AstNode* value, Chunk* chunk,
                        const LocalScope* scope, int32_t* counter);
const char* ReceiverClassName(const AstNode* node, const LocalScope* scope);
int32_t LowerIndexBase(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter);
int32_t BlockElementWidth(const AstNode* node, const LocalScope* scope);

}  // namespace pelkor
