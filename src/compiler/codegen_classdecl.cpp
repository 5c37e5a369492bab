// Code generation for class declarations: the class record with its methods,
// constants and field defaults, built at compile time and defined as a global
// at run time, and the constant values of literal initializers.
#include <cstring>

#include "compiler/codegen.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/string.h"

namespace pelkor {

namespace {

// Builds each class as a finished value during compilation and emits just the two instructions
// that load it and bind it to a global. CompileClass sets up the class record and the class
// context, adds methods and constants, then fields, and leaves the context at the end. Constants
// and field defaults go through ConstantValueOfNode, which recurses through the array and object
// builders and returns VALUE_NONE for anything not constant. A bad member is logged and marks the
// compile as failed, but the remaining members are still visited, so one run can report several
// errors.
constexpr uint32_t FLOAT_ARRAY_MASK = TYPE_ARRAY | TYPE_FLOAT;
constexpr uint32_t INT_ARRAY_MASK = TYPE_ARRAY | TYPE_INT;

// Elements are converted by ValueToFloat without a check of their kind, whereas IntArrayOf insists
// on ints.
Value FloatArrayOf(AstNode* node) {
    int32_t count = node->array.count;
    Value array = NewFloatArray(uint32_t(count));
    if (!IsArray(array)) return VALUE_NONE;
    // The buffer holds plain doubles, not values, so each element is released once its number has
    // been copied out.
    auto* items = static_cast<double*>(AsCell(array)->payloadB.p);
    for (int32_t i = 0; i < count; i++) {
        Value element = ConstantValueOfNode(node->array.elements[i]);
        // One element that is not constant makes the whole array not constant, and the partly
        // filled array is given back.
        if (element == VALUE_NONE) {
            ReleaseValue(array);
            return VALUE_NONE;
        }
        items[i] = ValueToFloat(element);
        ReleaseValue(element);
    }
    return array;
}

Value IntArrayOf(AstNode* node) {
    int32_t count = node->array.count;
    Value array = NewIntArray(uint32_t(count));
    if (!IsArray(array)) return VALUE_NONE;
    auto* items = static_cast<int64_t*>(AsCell(array)->payloadB.p);
    for (int32_t i = 0; i < count; i++) {
        Value element = ConstantValueOfNode(node->array.elements[i]);
        // An int array refuses other kinds instead of converting them: `[1, 2.5]` typed as int
        // gives VALUE_NONE.
        if (element == VALUE_NONE || !IsInt(element)) {
            ReleaseValue(element);
            ReleaseValue(array);
            return VALUE_NONE;
        }
        items[i] = ValueToInt(element);
        ReleaseValue(element);
    }
    return array;
}

Value ArrayOf(AstNode* node) {
    int32_t count = node->array.count;
    Value array = NewArray(uint32_t(count));
    if (!IsArray(array)) return VALUE_NONE;
    for (int32_t i = 0; i < count; i++) {
        Value element = ConstantValueOfNode(node->array.elements[i]);
        if (element == VALUE_NONE) {
            ReleaseValue(array);
            return VALUE_NONE;
        }
        // The array now holds the element itself, so no release follows, unlike in the typed
        // arrays that copy out a number.
        AppendToArray(array, element, 0);
    }
    return array;
}

Value ObjectOf(AstNode* node) {
    Value object = NewObject();
    if (!IsObject(object)) return VALUE_NONE;
    for (int32_t i = 0; i < node->object.count; i++) {
        const ObjectEntry* entry = &node->object.entries[i];
        Value value = ConstantValueOfNode(entry->value);
        if (value == VALUE_NONE) {
            ReleaseValue(object);
            return VALUE_NONE;
        }
        SetMember(object, NewString(entry->key != nullptr ? entry->key : ""), value);
    }
    return object;
}

// A variable in the method list yields null, and CompileClass skips it.
const char* MemberNameOf(const AstNode* member) {
    if (member == nullptr) return nullptr;
    if (member->type == AST_FUNCTION) return member->function.name;
    if (member->type == AST_CONST) return member->constDecl.name;
    return nullptr;
}

void DefineConstant(Value cls, const char* className, AstNode* member) {
    const char* name = member->constDecl.name;
    Value value = ConstantValueOfNode(member->constDecl.initializer);
    if (value == VALUE_NONE) {
        LogError("Class constant '%s.%s' initializer must be a constant expression.\n", className,
                 name);
        MarkCompileError();
        return;
    }
    // Constants are shared by every reader and never counted.
    if (IsSmallInt(value)) value = MakeIntSlow(SmallIntValue(value));
    if (IsCellValue(value)) AsCell(value)->flags |= CELL_STATIC;
    SetMember(cls, NewString(name), value);
}

void DefineMethod(Codegen* cg, Value cls, const char* className, AstNode* classNode,
                  AstNode* member) {
    FunctionNode* fn = &member->function;
    bool instance = !fn->isStatic;
    LocalScope scope = {};
    // Taking slot 0 for `this` shifts the parameters by one: (a, b) get slots 1 and 2 in an
    // instance method, 0 and 1 in a static one. CompileThis and IsThisReceiver rely on that slot.
    if (instance) AddLocal(&scope, "this");
    for (int32_t i = 0; i < fn->paramCount; i++) AddLocal(&scope, fn->paramNames[i]);
    Chunk* body = CompileFunctionBody(cg, fn->body, &scope, nullptr, fn->name);
    if (body == nullptr) {
        ClearLocalScope(&scope);
        return;
    }
    LogInfo(
        " - Compiled method '%s:%s' (hash: %llX). Arguments: %d, Locals: %d, Bytecode-size: "
        "%d Thiscall: %d\n",
        className, fn->name, static_cast<unsigned long long>(HashName(fn->name)), fn->paramCount,
        scope.count, int(body->length), instance ? 1 : 0);
    // Checked before the function value is created, so the chunk and the scope are all that has to
    // be given back.
    if (fn->paramCount > MAX_CALL_ARGUMENTS) {
        LogError("[Compiler] Function '%s' declares %d parameters on line %d. Maximum is %d.\n",
                 fn->name, fn->paramCount, member->line, MAX_CALL_ARGUMENTS);
        MarkCompileError();
        FreeChunk(body);
        ClearLocalScope(&scope);
        return;
    }
    Value function = NewFunction(fn->name, fn->paramCount, body);
    FunctionRecord* record = GetFunctionRecord(function);
    if (record == nullptr) {
        LogError("[Compiler] Out of memory creating method '%s.%s'.\n", className, fn->name);
        MarkCompileError();
        ClearLocalScope(&scope);
        return;
    }
    if (fn->isStatic) record->flags |= FN_STATIC;
    if (fn->isAsync) record->flags |= FN_ASYNC;
    record->ownerClass = cls;
    // Read after the body was compiled with this scope, so the count takes in `this`, the
    // parameters and the locals added by the body.
    record->localSlots = uint8_t(scope.count);
    CopyDebugNames(cg->state, body, &scope);
    record->resultType = fn->returnType;
    if (fn->paramTypes != nullptr) {
        for (int32_t i = 0; i < fn->paramCount; i++)
            record->paramTypes[i] = uint32_t(fn->paramTypes[i]);
    }
    // Has to follow the loop above, because it is given nothing but the record to work from.
    UpdateParamSummary(record);
    if (instance) record->flags |= FN_METHOD;
    if (std::strcmp(fn->name, "Constructor") == 0) record->flags |= FN_CONSTRUCTOR;
    // Native code of an instance method takes its parameters from slot 0.
    if (instance) {
        LocalScope lowered = {};
        // Leaves out slot 0, so a parameter in slot 1 of the bytecode scope is in slot 0 for the
        // native code.
        CopyLocalScope(&lowered, &scope, 1);
        LowerFunctionForJit(cg->state, member, body, function, &lowered, classNode);
        ClearLocalScope(&lowered);
    } else {
        LowerFunctionForJit(cg->state, member, body, function, &scope, classNode);
    }
    // Attached last, with flags, types and native code in place. A method that failed above is not
    // on the class.
    SetMember(cls, NewString(fn->name), function);
    ClearLocalScope(&scope);
}

// A typed array literal takes the declared element type, as in a variable
// declaration.
void ApplyDeclaredArrayType(AstNode* field) {
    AstNode* init = field->var.initializer;
    int32_t declared = field->var.declaredType;
    if (init == nullptr || init->type != AST_ARRAY || declared == -1) return;
    uint32_t mask = uint32_t(declared);
    // The declared type must have the array bit, nothing above the low 16 bits, and at least one
    // bit left under 0xFFBF; otherwise it says nothing usable about the elements.
    if (!(mask & TYPE_ARRAY) || (mask & 0xFFFF0000u) || (mask & 0xFFBF) == 0) return;
    uint32_t own = uint32_t(init->staticType) & 0xFFFF;
    // A literal that already has an element kind keeps it. The change must come before
    // ConstantValueOfNode, which picks the array builder by staticType.
    if (own == 0 || own == TYPE_ARRAY) init->staticType = declared;
}

void DefineField(Value cls, const char* className, AstNode* field) {
    const char* name = field->var.name;
    uint64_t key = HashName(name);
    // Methods are already on the class at this point, so a name used for both is caught here.
    const ClassMember* existing = FindDeclaredMember(cls, key);
    if (existing != nullptr) {
        if (existing->kind == MEMBER_METHOD) {
            LogError("Class field '%s.%s' conflicts with an existing method.\n", className, name);
        } else {
            LogError("Duplicate class field '%s.%s'.\n", className, name);
        }
        MarkCompileError();
        return;
    }
    ApplyDeclaredArrayType(field);
    // A field declared without an initializer starts as nil.
    Value value = field->var.initializer != nullptr ? ConstantValueOfNode(field->var.initializer)
                                                    : NilValue();
    if (value == VALUE_NONE) {
        LogError("Class field '%s.%s' initializer must be a constant expression.\n", className,
                 name);
        MarkCompileError();
        return;
    }
    DefineClassMember(cls, key, MEMBER_FIELD, value, NewString(name));
}

}  // namespace

// Returns a value the caller must release or store. It logs nothing itself for a node kind it does
// not accept, such as a unary or call expression; the caller words the error, or falls back to
// ordinary code as TryConstantLiteral does.
Value ConstantValueOfNode(AstNode* node) {
    if (node == nullptr) return VALUE_NONE;
    switch (node->type) {
        case AST_LITERAL:
            return LiteralToValue(node);
        case AST_ARRAY: {
            uint32_t mask = uint32_t(node->staticType) & 0xFFFF;
            // The match is exact, so an array with any further type bit falls through to the
            // general builder.
            if (mask == FLOAT_ARRAY_MASK) return FloatArrayOf(node);
            if (mask == INT_ARRAY_MASK) return IntArrayOf(node);
            return ArrayOf(node);
        }
        case AST_OBJECT:
            return ObjectOf(node);
        default:
            return VALUE_NONE;
    }
}

void CompileClass(Codegen* cg, AstNode* node) {
    ClassNode* decl = &node->classDecl;
    const char* className = decl->name != nullptr ? decl->name : "";
    if (cg->state->optionBits & CODEGEN_OPT_VERBOSE2) {
        LogInfo("Compiling class '%s' with %d fields and %d methods.\n", className,
                decl->fieldCount, decl->methodCount);
    }
    Value cls = NewClass();
    ClassRecord* record = GetClassRecord(cls);
    if (record == nullptr) {
        LogError("[Compiler] Out of memory creating class '%s'.\n", className);
        MarkCompileError();
        return;
    }
    if (decl->parentName != nullptr) {
        // The parent is recorded by the hash of its name and not looked up, so it need not have
        // been compiled before.
        record->parentHash = HashName(decl->parentName);
        LogInfo(" - Extends: '%s' (hash: %llX)\n", decl->parentName,
                static_cast<unsigned long long>(record->parentHash));
    }
    // Must come before the bodies are compiled, since bare names in them are classified against
    // this context.
    EnterClassContext(cg->state, node);
    for (int32_t i = 0; i < decl->methodCount; i++) {
        AstNode* member = decl->methods[i];
        const char* name = MemberNameOf(member);
        if (name == nullptr) continue;
        // The first definition stays and later ones are skipped. Methods and constants share one
        // set of names.
        if (FindDeclaredMember(cls, HashName(name)) != nullptr) {
            LogError("Duplicate method '%s.%s'.\n", className, name);
            MarkCompileError();
            continue;
        }
        if (member->type == AST_CONST) {
            DefineConstant(cls, className, member);
        } else {
            DefineMethod(cg, cls, className, node, member);
        }
    }
    for (int32_t i = 0; i < decl->fieldCount; i++) {
        AstNode* field = decl->fields[i];
        if (field != nullptr && field->type == AST_VAR && field->var.name != nullptr)
            DefineField(cls, className, field);
    }
    // The record may already hold a name, which is released before it is replaced.
    ReleaseValue(record->name);
    record->name = NewString(className);
    // The finished class sits in the constant pool, so running the declaration costs one load and
    // one global definition.
    EmitOpU16(cg->chunk, OP_CONSTANT, uint32_t(AddConstant(cg->chunk, cls)));
    EmitOpU16(cg->chunk, OP_DEFINE_GLOBAL, uint32_t(NameConstant(cg->chunk, className)));
    LeaveClassContext(cg->state);
}

}  // namespace pelkor
