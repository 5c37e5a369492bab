// The module's top level runs as a nested call on the importing fiber; what it
// binds lands in its namespace, not in the importer's globals.
#include "host/module_execute.h"

#include <cstdlib>

#include "bytecode/chunk.h"
#include "bytecode/fuse.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/sysmem.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/interp.h"
#include "vm/program.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

constexpr int MAX_BIND_DEPTH = 64;

void BindValue(Value v, Scope* scope, int depth);

void BindChunkTree(Chunk* chunk, Scope* scope, int depth) {
    if (!chunk || depth > MAX_BIND_DEPTH) return;
    for (uint32_t i = 0; i < chunk->constantCount; i++)
        BindValue(chunk->constants[i], scope, depth + 1);
}

void BindValue(Value v, Scope* scope, int depth) {
    if (FunctionRecord* f = GetFunctionRecord(v)) {
        // A closure copy's scope is the one it captured.
        if (f->flags & (FN_CLOSURE_COPY | FN_OWNS_SCOPE)) return;
        f->scope = scope;
        BindChunkTree(f->chunk, scope, depth);
        return;
    }
    if (ClassRecord* c = GetClassRecord(v)) {
        for (uint16_t i = 0; i < c->declaredCount; i++)
            BindValue(c->declared[i].value, scope, depth + 1);
    }
}

// Binds the parents the module's classes name, now that its top level ran.
void BindClassParents(Chunk* chunk) {
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        Value v = chunk->constants[i];
        ClassRecord* c = GetClassRecord(v);
        if (c && !c->parent && c->parentHash) MarkOverriddenMethods(v);
    }
}

// Drops the frames and try records above depth that a failed or waiting top
// level left behind.
void DropFramesAbove(Fiber* f, int32_t depth) {
    while (f->tryIndex >= 0 && f->tryRecords[f->tryIndex].frameDepth > depth) {
        Value pending = f->tryRecords[f->tryIndex].pendingValue;
        f->tryRecords[f->tryIndex].pendingValue = VALUE_NONE;
        f->tryIndex--;
        ReleaseValue(pending);
    }
    while (f->depth > depth) ReleaseFrameValues(&f->frames[--f->depth]);
}

}  // namespace

void BindChunkToScope(Chunk* chunk, Scope* scope) { BindChunkTree(chunk, scope, 0); }

Scope* ExecuteModule(Chunk* chunk, const char* moduleName) {
    if (!chunk) return nullptr;
    Fiber* f = g_rt.currentFiber;
    if (!f) {
        LogError("Module '%s' failed to execute: no fiber is running\n", moduleName);
        FreeChunk(chunk);
        return nullptr;
    }
    if (f->depth >= int32_t(f->frameCapacity)) {
        LogError("Exceeded maximum call frames (%d) loading module '%s'\n", int(f->frameCapacity),
                 moduleName);
        FreeChunk(chunk);
        return nullptr;
    }
    char* name = DupCString(moduleName);
    if (name) {
        std::free(chunk->ownedName);
        chunk->ownedName = name;
        chunk->sourceName = name;
    }
    Scope* ns = NewChildScope(g_rootScope);
    if (!ns) {
        FreeChunk(chunk);
        return nullptr;
    }
    BindChunkToScope(chunk, ns);
    // Fused as the main program is, before its first run; a debugger shows and
    // steps the code as compiled, so with one on nothing is fused.
    if (!(CurrentOptions() & (OPT_NO_FUSE | OPT_DEBUG)) && !DebugHooksActive) FuseChunkTree(chunk);

    Scope* savedScope = g_rt.currentScope;
    const int32_t d0 = f->depth;
    const uint32_t t0 = g_rt.stack.top;
    PushChunkFrame(f, chunk, ns);
    while (f->depth > d0 && !(f->flags & (FIBER_EXCEPTION | FIBER_YIELD))) {
        CheckInterrupt(f);
        if (f->flags & FIBER_EXCEPTION) break;
        Execute(RUN_NESTED);
    }
    bool ok = !(f->flags & FIBER_EXCEPTION) && f->depth <= d0;
    if (f->depth > d0) {
        if (!(f->flags & FIBER_EXCEPTION))
            LogError("Module '%s' waited in its top level, which cannot be resumed\n", moduleName);
        DropFramesAbove(f, d0);
    }
    while (g_rt.stack.top > t0) DropOperand();
    g_rt.currentScope = ns;
    if (ok) {
        BindClassParents(chunk);
        if (g_jitHooks.compileChunkTree) g_jitHooks.compileChunkTree(chunk);
    }
    FreeChunk(chunk);
    g_rt.currentScope = savedScope;
    if (!ok) {
        ReleaseScope(ns);
        return nullptr;
    }
    if (!ns->exports) ns->exports = NewHashMap();
    return ns;
}

}  // namespace pelkor
