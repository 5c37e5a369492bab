// Function records: creation, the parameter summary, closure copies, callable
// flags and release of what a record owns.
#include "core/function.h"

#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"

namespace pelkor {

FunctionHooks g_functionHooks = {};

Scope* CurrentGlobalsScope() {
    return g_functionHooks.currentScope ? g_functionHooks.currentScope() : g_rootScope;
}

namespace {

void FreeChunkThroughHook(Chunk* chunk) {
    if (chunk && g_functionHooks.freeChunk) g_functionHooks.freeChunk(chunk);
}

Value FunctionCell(FunctionRecord* record) {
    Cell* c = AllocCell();
    c->type = TYPE_FUNCTION;
    c->aux = 0;
    c->payloadA.u = 0;
    c->payloadB.p = record;
    return FromCell(c);
}

}  // namespace

Value NewFunction(const char* name, int arity, Chunk* chunk) {
    if (arity < 0 || arity > MAX_CALL_ARGUMENTS) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        FreeChunkThroughHook(chunk);
        return NilValue();
    }
    Value nameValue = VALUE_NONE;
    if (name) {
        nameValue = NewString(name);
        if (!IsString(nameValue)) {
            FreeChunkThroughHook(chunk);
            return NilValue();
        }
    }
    auto* record = static_cast<FunctionRecord*>(AllocMemory(sizeof(FunctionRecord)));
    if (!record) {
        ReleaseValue(nameValue);
        FreeChunkThroughHook(chunk);
        return NilValue();
    }
    record->name = nameValue;
    record->scope = CurrentGlobalsScope();
    record->chunk = chunk;
    record->arity = uint8_t(arity);
    record->reservedIndex = -1;
    record->resultType = -1;
    // Unchecked parameters: every one of them is required until masks are set.
    UpdateParamSummary(record);
    return FunctionCell(record);
}

void UpdateParamSummary(FunctionRecord* record) {
    if (!record) return;
    int arity = record->arity > MAX_CALL_ARGUMENTS ? MAX_CALL_ARGUMENTS : record->arity;
    int optional = 0;
    bool typed = false;
    for (int i = 0; i < arity; i++) {
        uint32_t mask = record->paramTypes[i];
        if (mask & PARAM_OPTIONAL) optional++;
        uint32_t kinds = mask & ~uint32_t(PARAM_OPTIONAL);
        if (kinds != 0 && kinds != 0xEFFFFFFFu && kinds != 0xFFFFFFFFu) typed = true;
    }
    record->optional = uint8_t(optional);
    record->required = uint8_t(arity - optional);
    if (typed) {
        record->flags |= FN_TYPED_PARAMS;
    } else {
        record->flags &= ~uint32_t(FN_TYPED_PARAMS);
    }
}

Value CloneFunction(Value function) {
    FunctionRecord* source = GetFunctionRecord(function);
    if (!source) return NilValue();
    auto* copy = static_cast<FunctionRecord*>(AllocMemory(sizeof(FunctionRecord)));
    if (!copy) return NilValue();
    std::memcpy(copy, source, sizeof(FunctionRecord));
    copy->flags |= FN_CLOSURE_COPY;
    // The copy gets its own captured scope later; it owns none yet.
    copy->flags &= ~uint32_t(FN_OWNS_SCOPE);
    copy->forward = VALUE_NONE;
    copy->scope = nullptr;
    RetainValue(function);
    copy->closureSource = function;
    return FunctionCell(copy);
}

uint32_t GetCallableFlags(Value v) {
    if (!IsCellValue(v)) return 0;
    const Cell* c = AsCell(v);
    if (c->type == TYPE_FUNCTION) {
        auto* record = static_cast<const FunctionRecord*>(c->payloadB.p);
        return record ? record->flags : 0;
    }
    if (c->type == TYPE_BUILTIN) {
        auto* signature = static_cast<const BuiltinSignature*>(c->payloadB.p);
        return signature ? signature->flags & 0xFF : 0;
    }
    return 0;
}

uint64_t FunctionKeyHash(Value function) {
    FunctionRecord* record = GetFunctionRecord(function);
    if (!record || !IsString(record->name)) return 0;
    return StringHash(AsCell(record->name));
}

void FinalizeFunction(Cell* c) {
    auto* record = static_cast<FunctionRecord*>(c->payloadB.p);
    c->payloadB.p = nullptr;
    if (!record) return;
    ReleaseValue(record->forward);
    if (record->flags & FN_CLOSURE_COPY) {
        // Name, chunk and native code belong to the source.
        if (record->flags & FN_OWNS_SCOPE) ReleaseScope(record->scope);
        ReleaseValue(record->closureSource);
        std::free(record);
        return;
    }
    ReleaseValue(record->name);
    FreeChunkThroughHook(record->chunk);
    if (record->nativeEntry && g_functionHooks.unmapNativeCode) {
        g_functionHooks.unmapNativeCode(record->nativeEntry, record->nativeSize);
    }
    std::free(record->nativeConstants);
    std::free(record->paramClasses);
    std::free(record);
}

}  // namespace pelkor
