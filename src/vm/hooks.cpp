// Storage of the provider records of hooks.h, their installation, and the
// process-wide words the debuggers and the native code compiler share with the
// interpreter.
#include "vm/hooks.h"

#include "bytecode/opcodes.h"
#include "core/print.h"
#include "core/slab.h"

namespace pelkor {

HostHooks g_hostHooks = {};
ModuleHooks g_moduleHooks = {};
IoHooks g_ioHooks = {};
TlsHooks g_tlsHooks = {};
FfiHooks g_ffiHooks = {};
JitHooks g_jitHooks = {};
DebugHooks g_debugHooks = {};
int DebugHooksActive = 0;
uint8_t LineSkipOpcode = OP_LINE;
uint64_t JitNativeEntryCount = 0;

static_assert(OPCODE_COUNT < 0xFF, "0xFF is no opcode");
void SetDebugHooksActive(int active) {
    DebugHooksActive = active;
    LineSkipOpcode = active ? 0xFF : OP_LINE;
}

namespace {

template <typename Record>
void Install(Record& into, const Record* from) {
    into = from ? *from : Record{};
}

}  // namespace

void InstallServiceHooks(const ServiceHooks& services) {
    Install(g_hostHooks, services.host);
    Install(g_moduleHooks, services.modules);
    g_cellHooks.finalizeModule = g_moduleHooks.finalizeModule;
    g_printHooks.moduleName = g_moduleHooks.moduleName;
    Install(g_ioHooks, services.io);
    Install(g_tlsHooks, services.tls);
    Install(g_ffiHooks, services.ffi);
    g_cellHooks.finalizeFfiFunction = g_ffiHooks.finalizeFfiFunction;
    Install(g_jitHooks, services.jit);
    Install(g_debugHooks, services.debug);
}

}  // namespace pelkor
