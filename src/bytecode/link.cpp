// The host-call linker: resolves every PUSH_HOST and CALLn_HOST of a chunk tree
// to the registered host function and writes the function's address over the
// instruction's two name hashes.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bytecode/opcodes.h"
#include "bytecode/validate.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/string.h"

namespace pelkor {

namespace {

constexpr int QUALIFIED_NAME_MAX = 127;  // "module.function" in the argument report

// Error lines built from pieces: each list report is one line.
void LogBuiltLine(StringBuilder* sb) {
    AppendBuilderChar(sb, '\n');
    if (sb->data != nullptr) LogError("%s", sb->data);
    FreeStringBuilder(sb);
}

void ReportMissingFunction(uint32_t ip, const HostModule* module, uint32_t functionHash) {
    LogError(
        "[Link Chunk] : call at ip=%u names function %08x in host module '%s', which does not "
        "export it.\n",
        ip, functionHash, module->name);
    StringBuilder sb;
    InitStringBuilder(&sb, 128);
    AppendBuilderString(&sb, "               '");
    AppendBuilderString(&sb, module->name);
    AppendBuilderString(&sb, "' exports: ");
    for (int i = 0; i < module->functionCount; i++) {
        AppendBuilderString(&sb, module->functionNames[i]);
        if (i + 1 < module->functionCount) AppendBuilderString(&sb, ", ");
    }
    LogBuiltLine(&sb);
}

void ReportMissingModule(uint32_t ip, uint32_t moduleHash) {
    LogError("[Link Chunk] : call at ip=%u names host module %08x, which is not registered.\n", ip,
             moduleHash);
    const HostModule* first = GetHostModuleList();
    if (first == nullptr) {
        LogError(
            "               This VM has no host modules at all - register them before loading "
            "the chunk.\n");
        return;
    }
    StringBuilder sb;
    InitStringBuilder(&sb, 128);
    AppendBuilderString(&sb, "               Registered: ");
    for (const HostModule* m = first; m != nullptr; m = m->next) {
        AppendBuilderString(&sb, m->name);
        if (m->next != nullptr) AppendBuilderString(&sb, ", ");
    }
    LogBuiltLine(&sb);
}

// Resolves the host call at ip to its function cell; VALUE_NONE after the report.
Value ResolveHostCall(const uint8_t* code, uint32_t ip) {
    uint8_t op = code[ip];
    uint32_t moduleHash = ReadU32(code + ip + 1);
    uint32_t functionHash = ReadU32(code + ip + 5);
    const HostModule* module = FindHostModuleByHash(moduleHash);
    if (module == nullptr) {
        ReportMissingModule(ip, moduleHash);
        return VALUE_NONE;
    }
    Value function = FindHostFunctionByHash(module, functionHash);
    if (function == VALUE_NONE) {
        ReportMissingFunction(ip, module, functionHash);
        return VALUE_NONE;
    }
    if (!IsBuiltinFunction(function) || AsCell(function)->payloadA.p == nullptr) {
        LogError("[Link Chunk] : host member at ip=%u is not callable\n", ip);
        return VALUE_NONE;
    }
    if (op != OP_PUSH_HOST) {
        int n = op - OP_CALL0_HOST;
        uint32_t counts = AsCell(function)->aux;
        int required = int(counts & 0xFF);
        int optional = int((counts >> 8) & 0xFF);
        if (n < required || n > required + optional) {
            ptrdiff_t index =
                reinterpret_cast<const BuiltinMember*>(AsCell(function)) - module->functions;
            bool named = index >= 0 && index < module->functionCount;
            char qualified[QUALIFIED_NAME_MAX + 1];
            std::snprintf(qualified, sizeof qualified, "%s.%s", module->name,
                          named ? module->functionNames[index] : "???");
            LogError("[Link Chunk] : '%s' does not accept %d argument(s) (call at ip=%u)\n",
                     qualified, n, ip);
            return VALUE_NONE;
        }
    }
    return function;
}

// Resolves every host call first and patches only when all resolved, so a
// failed link leaves the names in place for a later attempt.
bool LinkOwnCode(Chunk* chunk) {
    const uint8_t* code = chunk->code;
    uint32_t length = chunk->length;
    for (int patch = 0; patch < 2; patch++) {
        uint32_t ip = 0;
        while (ip < length) {
            uint32_t size = InstructionLength(code, length, ip);
            if (size == 0 || uint64_t(ip) + size > length) {
                LogError("[Link Chunk] : undecodable instruction at ip=%u\n", ip);
                return false;
            }
            if (OPCODE_INFO[code[ip]].flags & OPF_HOST) {
                Value function = ResolveHostCall(code, ip);
                if (function == VALUE_NONE) return false;
                if (patch) std::memcpy(chunk->code + ip + 1, &function, sizeof function);
            }
            ip += size;
        }
    }
    return true;
}

bool LinkNested(const Chunk* chunk, int depth) {
    if (chunk->constants == nullptr) return true;
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (Chunk* inner = ChunkOfFunction(c)) {
            if (!LinkChunkTree(inner, depth + 1)) return false;
        } else {
            int count = ClassMemberCount(c);
            for (int m = 0; m < count; m++) {
                Chunk* method = ChunkOfClassMember(c, m, true, nullptr);
                if (method && !LinkChunkTree(method, depth + 1)) return false;
            }
        }
    }
    return true;
}

}  // namespace

bool LinkChunkTree(Chunk* chunk, int depth) {
    if (chunk == nullptr) return true;
    if (depth > MAX_CHUNK_NESTING) {
        LogError("[Link Chunk] : nesting too deep\n");
        return false;
    }
    // The flag says the operands hold addresses, so it is set exactly when the
    // patch is written; a linked chunk still passes its nested chunks on, which
    // may have failed on an earlier attempt.
    if (!chunk->linked) {
        if (chunk->hasHostCalls && chunk->code != nullptr && chunk->length > 0 &&
            !LinkOwnCode(chunk)) {
            return false;
        }
        chunk->linked = 1;
    }
    return LinkNested(chunk, depth);
}

bool LinkChunk(Chunk* chunk) { return LinkChunkTree(chunk, 0); }

}  // namespace pelkor
