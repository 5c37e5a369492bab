// The chunk validator: constant-pool collisions, operand decoding checked by
// the operand formats of the opcode table (the variable-length forms, the try
// and iteration instructions, EXPORT and ARITH_FMA_LLL by hand), jump targets on
// instruction boundaries, and the operand stack depth analysis that the
// interpreter's stack-room check relies on.
//
// The depth analysis is a worklist over every way control reaches an
// instruction: fall-through, jumps, jump tables, loop edges, catch and finally
// entries, the hidden jumps of TRY_END, CATCH_END and TRY_LEAVE to the finally
// body, and the exits of FINALLY_END towards the targets of the TRY_LEAVEs that
// routed through it.  Every path reaching an instruction must agree on its depth
// and on the try regions open around it; compiled packages come from outside, so
// nothing here may trust the producer.  The linker is in link.cpp.
#include "bytecode/validate.h"

#include <cstdlib>
#include <cstring>

#include "bytecode/opcodes.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/string.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

constexpr int CALL_ARGUMENT_LIMIT = 16;  // most arguments of one call
constexpr int CONCAT_PIECES_LIMIT = 16;  // most pieces of one CONCAT_N
constexpr int DEPTH_LIMIT = 0xFFFF;      // deepest stack the chunk record can state
constexpr uint8_t NO_KEY_SLOT = 0xFF;    // FOREACH without a key slot

struct JumpRecord {
    uint32_t source;
    int32_t target;
    const char* kind;  // null: named after the instruction (see JumpKind)
};

struct Validation {
    Chunk* chunk;
    const uint8_t* code;
    uint32_t length;
    uint8_t* boundary;  // 1 at every decoded instruction start
    JumpRecord* jumps;
    uint32_t jumpCount;
    uint32_t jumpCapacity;
    uint32_t tryCount;  // TRY_BEGIN instructions decoded
};

const char* Name(uint8_t op) { return OPCODE_INFO[op].name; }

// --- pass 1 helpers: each logs its own line and gives false on failure ---

bool NeedOperands(const Validation& v, uint32_t at, uint32_t bytes) {
    if (uint64_t(at) + bytes <= v.length) return true;
    LogError("[Validate Chunk] : bytecode truncation at ip=%u (needed %u bytes)\n", at, bytes);
    return false;
}

bool CheckSlot(const Validation& v, uint32_t ip, uint32_t at) {
    uint8_t slot = v.code[at];
    if (slot < MAX_LOCALS) return true;
    LogError("[Validate Chunk] : local slot %u out of range (MAX_LOCALS=%u) at ip=%u op=%s\n",
             unsigned(slot), unsigned(MAX_LOCALS), ip, Name(v.code[ip]));
    return false;
}

bool CheckConst(const Validation& v, uint32_t ip, uint32_t at) {
    uint16_t index = ReadU16(v.code + at);
    if (index < v.chunk->constantCount) return true;
    LogError("[Validate Chunk] : const index %u out of range %u at ip=%u op=%s\n", unsigned(index),
             unsigned(v.chunk->constantCount), ip, Name(v.code[ip]));
    return false;
}

// A constant that the instruction uses as a name or key must be a string.
bool CheckStringKind(const Validation& v, uint32_t ip, uint32_t at) {
    uint16_t index = ReadU16(v.code + at);
    if (IsString(v.chunk->constants[index])) return true;
    LogError("[Validate Chunk] : property key const[%u] is not a string at ip=%u op=%s\n",
             unsigned(index), ip, Name(v.code[ip]));
    return false;
}

bool CheckString(const Validation& v, uint32_t ip, uint32_t at) {
    return CheckConst(v, ip, at) && CheckStringKind(v, ip, at);
}

// A constant that the instruction makes a function from must be one.
bool CheckFunction(const Validation& v, uint32_t ip, uint32_t at) {
    if (!CheckConst(v, ip, at)) return false;
    uint16_t index = ReadU16(v.code + at);
    if (IsFunction(v.chunk->constants[index])) return true;
    LogError("[Validate Chunk] : const[%u] is not a function at ip=%u op=%s\n", unsigned(index), ip,
             Name(v.code[ip]));
    return false;
}

bool CheckArgc(const Validation& v, uint32_t ip, uint32_t at) {
    uint8_t argc = v.code[at];
    if (argc <= CALL_ARGUMENT_LIMIT) return true;
    LogError("[Validate Chunk] : call arg count %u exceeds MAX_CALL_ARGUMENTS=%u at ip=%u op=%s\n",
             unsigned(argc), unsigned(CALL_ARGUMENT_LIMIT), ip, Name(v.code[ip]));
    return false;
}

bool RecordJump(Validation& v, uint32_t source, int64_t target, const char* kind) {
    if (v.jumpCount == v.jumpCapacity) {
        uint32_t capacity = v.jumpCapacity == 0 ? 16 : v.jumpCapacity * 2;
        void* grown = ReallocMemory(v.jumps, size_t(capacity) * sizeof(JumpRecord));
        if (grown == nullptr) return false;
        v.jumps = static_cast<JumpRecord*>(grown);
        v.jumpCapacity = capacity;
    }
    v.jumps[v.jumpCount++] = {source, int32_t(target), kind};
    return true;
}

// --- pass 1: the variable-length and target-carrying instructions ---

// Gives the bytes consumed, 0 on failure.
uint32_t CheckJumpTable(Validation& v, uint32_t ip) {
    if (!NeedOperands(v, ip + 1, 9)) return 0;
    int32_t min = ReadI32(v.code + ip + 1);
    int32_t max = ReadI32(v.code + ip + 5);
    if (max < min) {
        LogError("[Validate Chunk] : OP_JUMP_TABLE max < min at ip=%u\n", ip);
        return 0;
    }
    uint32_t n = v.code[ip + 9];
    if (!NeedOperands(v, ip + 1, 2 * n + 11)) return 0;
    for (uint32_t k = 0; k < n; k++) {
        uint16_t target = ReadU16(v.code + ip + 10 + 2 * k);
        if (target >= v.length) {
            LogError("[Validate Chunk] : OP_JUMP_TABLE case addr=%u out of range at ip=%u\n",
                     unsigned(target), ip);
            return 0;
        }
        if (!RecordJump(v, ip, target, "jump-table")) return 0;
    }
    uint16_t fallback = ReadU16(v.code + ip + 10 + 2 * n);
    if (fallback >= v.length) {
        LogError("[Validate Chunk] : OP_JUMP_TABLE default addr=%u out of range at ip=%u\n",
                 unsigned(fallback), ip);
        return 0;
    }
    if (!RecordJump(v, ip, fallback, "jump-table-default")) return 0;
    return 12 + 2 * n;
}

uint32_t CheckCapture(Validation& v, uint32_t ip) {
    if (!NeedOperands(v, ip + 1, 3)) return 0;
    if (!CheckFunction(v, ip, ip + 1)) return 0;
    uint32_t n = v.code[ip + 3];
    for (uint32_t k = 0; k < n; k++) {
        uint32_t record = ip + 4 + 3 * k;
        if (!NeedOperands(v, record, 3)) return 0;
        if (!CheckString(v, ip, record)) return 0;
        uint8_t slot = v.code[record + 2];
        if (slot >= MAX_LOCALS) {
            LogError("[Validate Chunk] : FN_CAPTURE parent slot %u out of range at ip=%u\n",
                     unsigned(slot), ip);
            return 0;
        }
    }
    return 4 + 3 * n;
}

// A relative jump: from the next instruction, forward or (LOOP) backward.
bool CheckRelativeJump(Validation& v, uint32_t ip, uint8_t op, const Operand& o) {
    uint16_t offset = ReadU16(v.code + ip + o.at);
    int64_t next = int64_t(ip) + OPCODE_INFO[op].length;
    int64_t target = o.kind == OPK_LOOP ? next - offset : next + offset;
    if (target >= 0 && target <= v.length) {
        // A compare-and-jump's edge is named after its opcode in lower case.
        return RecordJump(v, ip, target, o.kind == OPK_BRANCH ? nullptr : Name(op));
    }
    if (o.kind == OPK_BRANCH) {
        LogError("[Validate Chunk] : %s target %d out of range at ip=%u\n", Name(op), int(target),
                 ip);
    } else {
        LogError("[Validate Chunk] : jump target %d out of range at ip=%u op=%s\n", int(target), ip,
                 Name(op));
    }
    return false;
}

bool CheckTryBegin(Validation& v, uint32_t ip) {
    uint16_t catchIp = ReadU16(v.code + ip + 1);
    uint8_t catchSlot = v.code[ip + 3];
    uint16_t finallyIp = ReadU16(v.code + ip + 4);
    if (catchSlot >= MAX_LOCALS) {
        LogError("[Validate Chunk] : OP_TRY_BEGIN catch_slot=%u out of range at ip=%u\n",
                 unsigned(catchSlot), ip);
        return false;
    }
    if (catchIp >= v.length || finallyIp >= v.length) {
        LogError(
            "[Validate Chunk] : OP_TRY_BEGIN catch_ip=%u/finally_ip=%u out of range at ip=%u\n",
            unsigned(catchIp), unsigned(finallyIp), ip);
        return false;
    }
    v.tryCount++;
    return RecordJump(v, ip, catchIp, "try-catch") && RecordJump(v, ip, finallyIp, "try-finally");
}

bool CheckForeach(Validation& v, uint32_t ip) {
    const uint8_t* p = v.code + ip;
    bool slotsOk = p[1] < MAX_LOCALS && p[3] < MAX_LOCALS && p[4] < MAX_LOCALS &&
                   (p[2] < MAX_LOCALS || p[2] == NO_KEY_SLOT);
    if (!slotsOk) {
        LogError("[Validate Chunk] : FOREACH local slot out of range at ip=%u\n", ip);
        return false;
    }
    uint16_t end = ReadU16(p + 5);
    if (end >= v.length) {
        LogError("[Validate Chunk] : FOREACH end=%u out of range at ip=%u\n", unsigned(end), ip);
        return false;
    }
    return RecordJump(v, ip, end, "foreach-end");
}

bool CheckIter(Validation& v, uint32_t ip, uint8_t op) {
    const char* name = op == OP_ITER_BEGIN ? "OP_ITER_BEGIN" : "OP_ITER_NEXT";
    if (v.code[ip + 1] >= MAX_LOCALS || v.code[ip + 2] >= MAX_LOCALS) {
        LogError("[Validate Chunk] : %s local slot out of range at ip=%u\n", name, ip);
        return false;
    }
    uint16_t target = ReadU16(v.code + ip + 3);
    if (target >= v.length) {
        LogError("[Validate Chunk] : %s target=%u out of range at ip=%u\n", name, unsigned(target),
                 ip);
        return false;
    }
    return RecordJump(v, ip, target, op == OP_ITER_BEGIN ? "iter-begin-exit" : "iter-next-body");
}

// A builtin member, its module index in the byte before it.
bool CheckBuiltinRef(const Validation& v, uint32_t ip, uint32_t at, bool function) {
    unsigned module = v.code[at - 1];
    unsigned member = v.code[at];
    const BuiltinModule* m = module < g_builtinModuleCount ? g_builtinModules[module] : nullptr;
    if (m == nullptr || member >= m->memberCount) {
        LogError("[Validate Chunk] : invalid builtin ref mod=%u fn=%u at ip=%u\n", module, member,
                 ip);
        return false;
    }
    if (!function || m->members[member].type == TYPE_BUILTIN) return true;
    LogError("[Validate Chunk] : builtin ref mod=%u fn=%u is not a function at ip=%u\n", module,
             member, ip);
    return false;
}

bool CheckExport(const Validation& v, uint32_t ip) {
    uint16_t exported = ReadU16(v.code + ip + 1);
    uint16_t local = ReadU16(v.code + ip + 3);
    if (exported >= v.chunk->constantCount || local >= v.chunk->constantCount) {
        LogError("[Validate Chunk] : OP_EXPORT const index out of range at ip=%u\n", ip);
        return false;
    }
    return CheckStringKind(v, ip, ip + 1) && CheckStringKind(v, ip, ip + 3);
}

// Its slots report with a message of their own.
bool CheckFusedSlots(const Validation& v, uint32_t ip) {
    for (uint32_t k = 1; k <= 4; k++) {
        if (v.code[ip + k] >= MAX_LOCALS) {
            LogError("[Validate Chunk] : ARITH_FMA_LLL slot out of range at ip=%u\n", ip);
            return false;
        }
    }
    return true;
}

bool CheckTryLeave(Validation& v, uint32_t ip) {
    uint16_t target = ReadU16(v.code + ip + 3);
    if (target >= v.length) {
        LogError("[Validate Chunk] : OP_TRY_LEAVE target=%u out of range at ip=%u\n",
                 unsigned(target), ip);
        return false;
    }
    return RecordJump(v, ip, target, "try-leave");
}

// One operand as its kind requires, the instruction's bytes all present.
bool CheckOperand(Validation& v, uint32_t ip, uint8_t op, const Operand& o) {
    uint32_t at = ip + o.at;
    switch (o.kind) {
        case OPK_SLOT:
            return CheckSlot(v, ip, at);
        case OPK_OPTIONAL_SLOT:
            return v.code[at] == NO_KEY_SLOT || CheckSlot(v, ip, at);
        case OPK_ARGC:
            return CheckArgc(v, ip, at);
        case OPK_PIECES: {
            uint8_t n = v.code[at];
            if (n >= 2 && n <= CONCAT_PIECES_LIMIT) return true;
            LogError("[Validate Chunk] : %s operand count %u outside 2..%u at ip=%u\n", Name(op),
                     unsigned(n), unsigned(CONCAT_PIECES_LIMIT), ip);
            return false;
        }
        case OPK_CONSTANT:
            return CheckConst(v, ip, at);
        case OPK_NAME:
            return CheckString(v, ip, at);
        case OPK_FUNCTION:
            return CheckFunction(v, ip, at);
        case OPK_JUMP:
        case OPK_LOOP:
        case OPK_BRANCH:
            return CheckRelativeJump(v, ip, op, o);
        case OPK_TARGET: {
            uint16_t target = ReadU16(v.code + at);
            if (target < v.length) return RecordJump(v, ip, target, nullptr);
            LogError("[Validate Chunk] : %s target=%u out of range at ip=%u\n", Name(op),
                     unsigned(target), ip);
            return false;
        }
        case OPK_MEMBER:
            return CheckBuiltinRef(v, ip, at, false);
        case OPK_BUILTIN_FN:
            return CheckBuiltinRef(v, ip, at, true);
        case OPK_HOST:
            v.chunk->hasHostCalls = 1;
            return true;
        case OPK_INDEX:
        case OPK_U8:
        case OPK_OPERATOR:
        case OPK_COMPARISON:
        case OPK_I8:
        case OPK_MODULE:
        case OPK_I16:
        case OPK_U16:
        case OPK_COUNT:
        case OPK_PAIRS:
        case OPK_ELEMENT_MASK:
        case OPK_I32:
        case OPK_U32:
        case OPK_CODE_POINT:
        case OPK_TYPE_WORD:
        case OPK_ANNOTATION:
            return true;
        case OPK_OPCODE:
            return false;  // only fused forms have one, and they are refused before
    }
    return true;
}

// Checks the operands of a fixed-length instruction whose bytes are all present:
// by its operand format, except for the instructions whose failures have
// messages of their own.
bool CheckFixedOperands(Validation& v, uint32_t ip, uint8_t op) {
    switch (op) {
        case OP_TRY_BEGIN:
            return CheckTryBegin(v, ip);
        case OP_TRY_LEAVE:
            return CheckTryLeave(v, ip);
        case OP_FOREACH:
            return CheckForeach(v, ip);
        case OP_ITER_BEGIN:
        case OP_ITER_NEXT:
            return CheckIter(v, ip, op);
        case OP_EXPORT:
            return CheckExport(v, ip);
        case OP_ARITH_FMA_LLL:
            return CheckFusedSlots(v, ip);
        default:
            break;
    }
    const OperandFormat& format = OPCODE_OPERANDS[op];
    for (int k = 0; k < format.count; k++) {
        if (!CheckOperand(v, ip, op, format.operands[k])) return false;
    }
    return true;
}

// Decodes and checks one instruction; the bytes consumed, 0 on failure.
uint32_t CheckInstruction(Validation& v, uint32_t ip) {
    uint8_t op = v.code[ip];
    if (op >= OPCODE_COUNT || (OPCODE_INFO[op].flags & (OPF_RUNTIME_ONLY | OPF_INTERNAL))) {
        LogError("[Validate Chunk] : unknown opcode %u at ip=%u\n", unsigned(op), ip);
        return 0;
    }
    if (op == OP_JUMP_TABLE) return CheckJumpTable(v, ip);
    if (op == OP_FN_CAPTURE) return CheckCapture(v, ip);
    uint32_t size = OPCODE_INFO[op].length;
    if (!NeedOperands(v, ip + 1, size - 1)) return 0;
    return CheckFixedOperands(v, ip, op) ? size : 0;
}

bool DecodePass(Validation& v) {
    uint32_t ip = 0;
    while (ip < v.length) {
        v.boundary[ip] = 1;
        uint32_t consumed = CheckInstruction(v, ip);
        if (consumed == 0) return false;
        uint32_t expected = InstructionLength(v.code, v.length, ip);
        if (expected == 0 || expected != consumed) {
            LogError(
                "[Validate Chunk] : opcode %u length mismatch (validator consumed %d, "
                "instruction_length=%d) at ip=%u\n",
                unsigned(v.code[ip]), int(consumed), int(expected), ip);
            return false;
        }
        ip += consumed;
    }
    return true;
}

// The kind of a jump in reports: its own, or the name of the instruction in
// lower case with dashes ("cmp-jump-lc32").
const char* JumpKind(const Validation& v, const JumpRecord& j, char* buffer, size_t size) {
    if (j.kind != nullptr) return j.kind;
    const char* name = Name(v.code[j.source]);
    size_t n = 0;
    for (; name[n] != '\0' && n + 1 < size; n++) {
        char c = name[n];
        buffer[n] = c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    buffer[n] = '\0';
    return buffer;
}

// The entries of a try region are its CATCH_BEGIN and FINALLY_BEGIN, and a
// jump table's cases and a FOREACH's end lie after it: anything else could make a loop that
// passes no safe point, which no interrupt or slice end could stop.
bool TargetFitsKind(const Validation& v, const JumpRecord& j) {
    const char* kind = j.kind ? j.kind : "";
    const uint8_t at = v.code[j.target];
    if (std::strcmp(kind, "try-catch") == 0 && at != OP_CATCH_BEGIN) {
        LogError("[Validate Chunk] : OP_TRY_BEGIN catch_ip=%d is not a CATCH_BEGIN at ip=%u\n",
                 j.target, j.source);
        return false;
    }
    if (std::strcmp(kind, "try-finally") == 0 && at != OP_FINALLY_BEGIN) {
        LogError("[Validate Chunk] : OP_TRY_BEGIN finally_ip=%d is not a FINALLY_BEGIN at ip=%u\n",
                 j.target, j.source);
        return false;
    }
    if (std::strncmp(kind, "jump-table", 10) == 0 && uint32_t(j.target) <= j.source) {
        LogError("[Validate Chunk] : OP_JUMP_TABLE target %d does not lie after ip=%u\n", j.target,
                 j.source);
        return false;
    }
    if (std::strcmp(kind, "foreach-end") == 0 && uint32_t(j.target) <= j.source) {
        LogError("[Validate Chunk] : FOREACH end=%d does not lie after ip=%u\n", j.target,
                 j.source);
        return false;
    }
    return true;
}

bool CheckJumps(const Validation& v) {
    for (uint32_t i = 0; i < v.jumpCount; i++) {
        const JumpRecord& j = v.jumps[i];
        if (j.target < 0 || uint32_t(j.target) >= v.length) {
            LogError("[Validate Chunk] : jump target %d out of range from ip=%d\n", j.target,
                     int(j.source));
            return false;
        }
        if (!v.boundary[j.target]) {
            char kind[32];
            LogError(
                "[Validate Chunk] : jump target %d is not an instruction boundary (from ip=%d "
                "kind=%s)\n",
                j.target, int(j.source), JumpKind(v, j, kind, sizeof kind));
            return false;
        }
        if (!TargetFitsKind(v, j)) return false;
    }
    return true;
}

// --- string constants with equal hashes must be equal strings ---

struct HashedConstant {
    uint64_t hash;
    uint16_t index;
};

// By hash, then by pool position, so that the report is the same on every run.
int CompareHashed(const void* a, const void* b) {
    const auto* x = static_cast<const HashedConstant*>(a);
    const auto* y = static_cast<const HashedConstant*>(b);
    if (x->hash != y->hash) return x->hash < y->hash ? -1 : 1;
    return int(x->index) - int(y->index);
}

bool SameString(Value a, Value b) {
    const Cell* x = AsCell(a);
    const Cell* y = AsCell(b);
    return StringLength(x) == StringLength(y) &&
           std::memcmp(StringBytes(x), StringBytes(y), StringLength(x)) == 0;
}

bool CheckHashCollisions(const Chunk* chunk) {
    if (chunk->constantCount <= 1) return true;
    auto* table = static_cast<HashedConstant*>(
        AllocMemoryArray(sizeof(HashedConstant), chunk->constantCount));
    if (table == nullptr) return false;
    uint32_t n = 0;
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (IsString(c)) table[n++] = {StringHash(AsCell(c)), uint16_t(i)};
    }
    std::qsort(table, n, sizeof(HashedConstant), CompareHashed);
    bool ok = true;
    for (uint32_t i = 1; i < n && ok; i++) {
        if (table[i].hash != table[i - 1].hash) continue;
        Value a = chunk->constants[table[i - 1].index];
        Value b = chunk->constants[table[i].index];
        if (!SameString(a, b)) {
            LogError("[Validate Chunk] : const pool hash collision: '%s' vs '%s'\n",
                     StringBytes(AsCell(a)), StringBytes(AsCell(b)));
            ok = false;
        }
    }
    std::free(table);
    return ok;
}

// --- pass 2: the depth analysis ---

// Try context: 0 outside every try region, else 1 + the offset of the innermost
// open TRY_BEGIN.  The context around a TRY_BEGIN is its parent, so a context is
// a chain that the per-instruction state already stores.
struct FlowState {
    int32_t depth;  // -1 while the instruction has not been reached
    int32_t context;
};

// A TRY_LEAVE on its way through the finally bodies of `remaining` further
// enclosing try regions, then to its target (or out of the frame for a return).
struct PendingLeave {
    uint32_t tryIp;  // the region whose FINALLY_END continues the leave
    uint32_t target;
    uint16_t remaining;
    uint8_t isReturn;
};

struct FinallyExit {
    uint32_t tryIp;  // the region this FINALLY_END closes
    uint32_t ip;
};

struct DepthPass {
    const Validation* v;
    FlowState* state;
    uint32_t* work;
    uint32_t workCount;
    uint32_t workCapacity;
    PendingLeave* leaves;
    uint32_t leaveCount;
    uint32_t leaveCapacity;
    FinallyExit* exits;
    uint32_t exitCount;
    uint32_t exitCapacity;
    uint64_t leaveBudget;  // steps left for continuing leaves through finally bodies
    int32_t maxDepth;
};

template <typename T>
bool Append(T*& items, uint32_t& count, uint32_t& capacity, const T& item) {
    if (count == capacity) {
        uint32_t grown = capacity == 0 ? 16 : capacity * 2;
        void* block = ReallocMemory(items, size_t(grown) * sizeof(T));
        if (block == nullptr) return false;
        items = static_cast<T*>(block);
        capacity = grown;
    }
    items[count++] = item;
    return true;
}

uint32_t TryIpOf(int32_t context) { return uint32_t(context - 1); }

// Open try regions in a context chain.
uint32_t ContextLevels(const DepthPass& p, int32_t context) {
    uint32_t levels = 0;
    while (context != 0 && levels <= p.v->tryCount) {
        levels++;
        context = p.state[TryIpOf(context)].context;
    }
    return levels;
}

uint32_t FinallyOf(const DepthPass& p, int32_t context) {
    return ReadU16(p.v->code + TryIpOf(context) + 4);
}

// Control reaches target with depth and context: record it the first time,
// demand agreement every later time.
bool Reach(DepthPass& p, uint32_t target, int32_t depth, int32_t context) {
    FlowState& s = p.state[target];
    if (s.depth < 0) {
        if (depth > DEPTH_LIMIT) {
            LogError("[Validate Chunk] : stack depth %d exceeds %d at ip=%u\n", int(depth),
                     DEPTH_LIMIT, target);
            return false;
        }
        s.depth = depth;
        s.context = context;
        return Append(p.work, p.workCount, p.workCapacity, target);
    }
    if (s.depth != depth) {
        LogError("[Validate Chunk] : paths join at ip=%u with stack depths %d and %d\n", target,
                 int(s.depth), int(depth));
        return false;
    }
    if (s.context != context) {
        LogError("[Validate Chunk] : paths join at ip=%u inside different try regions\n", target);
        return false;
    }
    return true;
}

bool AddLeave(DepthPass& p, PendingLeave leave);

// One FINALLY_END of the leave's region continues it: into the next enclosing
// finally body, or to the leave's target.
bool ContinueLeave(DepthPass& p, PendingLeave leave, FinallyExit exit) {
    // Crafted code could pair many leaves with many exits of one region; no
    // generated chunk comes near this budget.
    if (p.leaveBudget-- == 0) {
        LogError("[Validate Chunk] : try regions too tangled to analyse at ip=%u\n", exit.ip);
        return false;
    }
    int32_t depth = p.state[exit.ip].depth;
    int32_t parent = p.state[exit.tryIp].context;
    if (leave.remaining > 0) {
        if (!Reach(p, FinallyOf(p, parent), depth, parent)) return false;
        return AddLeave(
            p, {TryIpOf(parent), leave.target, uint16_t(leave.remaining - 1), leave.isReturn});
    }
    if (leave.isReturn) return true;
    return Reach(p, leave.target, depth, parent);
}

bool AddLeave(DepthPass& p, PendingLeave leave) {
    if (!Append(p.leaves, p.leaveCount, p.leaveCapacity, leave)) return false;
    for (uint32_t i = 0; i < p.exitCount; i++) {
        FinallyExit exit = p.exits[i];
        if (exit.tryIp == leave.tryIp && !ContinueLeave(p, leave, exit)) return false;
    }
    return true;
}

bool AddFinallyExit(DepthPass& p, FinallyExit exit) {
    if (!Append(p.exits, p.exitCount, p.exitCapacity, exit)) return false;
    uint32_t known = p.leaveCount;  // leaves added from here on meet this exit themselves
    for (uint32_t i = 0; i < known; i++) {
        PendingLeave leave = p.leaves[i];
        if (leave.tryIp == exit.tryIp && !ContinueLeave(p, leave, exit)) return false;
    }
    return true;
}

bool OutsideTry(uint8_t op, uint32_t ip) {
    LogError("[Validate Chunk] : %s outside a try region at ip=%u\n", Name(op), ip);
    return false;
}

// The successors of the try instructions, whose control flow depends on the
// open try regions.  Returns false on failure; sets *fallsThrough.
bool FlowTry(DepthPass& p, uint32_t ip, uint8_t op, int32_t d, int32_t context,
             bool* fallsThrough) {
    const uint8_t* code = p.v->code;
    *fallsThrough = false;
    if (op == OP_TRY_BEGIN) {
        int32_t inner = int32_t(ip) + 1;
        *fallsThrough = true;
        // The unwinder restores the depth of TRY_BEGIN, then pushes the
        // exception for the catch body; a failing catch body goes to finally.
        return Reach(p, ReadU16(code + ip + 1), d + 1, inner) &&
               Reach(p, ReadU16(code + ip + 4), d, inner);
    }
    if (context == 0) return OutsideTry(op, ip);
    switch (op) {
        case OP_TRY_END:
        case OP_CATCH_END:
            // Both continue in the finally body of the innermost region.
            return Reach(p, FinallyOf(p, context), d, context);
        case OP_CATCH_BEGIN:
        case OP_FINALLY_BEGIN:
            *fallsThrough = true;
            return true;
        case OP_FINALLY_END: {
            // Room for the pending return value that it may push.
            if (d + 1 > DEPTH_LIMIT) {
                LogError("[Validate Chunk] : stack depth %d exceeds %d at ip=%u\n", int(d + 1),
                         DEPTH_LIMIT, ip);
                return false;
            }
            if (d + 1 > p.maxDepth) p.maxDepth = d + 1;
            *fallsThrough = true;
            return AddFinallyExit(p, {TryIpOf(context), ip});
        }
        case OP_TRY_LEAVE: {
            uint32_t levels = code[ip + 2] == 0 ? 1 : code[ip + 2];
            uint32_t open = ContextLevels(p, context);
            if (levels > open) {
                LogError(
                    "[Validate Chunk] : OP_TRY_LEAVE leaves %u try levels but %u are open at "
                    "ip=%u\n",
                    levels, open, ip);
                return false;
            }
            bool isReturn = code[ip + 1] == 0;
            int32_t after = isReturn ? d - 1 : d;
            if (!Reach(p, FinallyOf(p, context), after, context)) return false;
            return AddLeave(p, {TryIpOf(context), ReadU16(code + ip + 3), uint16_t(levels - 1),
                                uint8_t(isReturn)});
        }
    }
    return true;
}

bool IsTryOpcode(uint8_t op) {
    return op == OP_TRY_BEGIN || op == OP_TRY_END || op == OP_CATCH_BEGIN || op == OP_CATCH_END ||
           op == OP_FINALLY_BEGIN || op == OP_FINALLY_END || op == OP_TRY_LEAVE;
}

// The targets of the jump operands in the instruction's format, reached with
// what the instruction leaves on the stack.
bool ReachTargets(DepthPass& p, uint32_t ip, uint8_t op, uint32_t next, int32_t depth,
                  int32_t context) {
    const OperandFormat& format = OPCODE_OPERANDS[op];
    for (int k = 0; k < format.count; k++) {
        const Operand& o = format.operands[k];
        if (o.kind != OPK_JUMP && o.kind != OPK_BRANCH && o.kind != OPK_LOOP &&
            o.kind != OPK_TARGET) {
            continue;
        }
        uint16_t value = ReadU16(p.v->code + ip + o.at);
        uint32_t target = o.kind == OPK_TARGET ? value
                          : o.kind == OPK_LOOP ? next - value
                                               : next + value;
        if (!Reach(p, target, depth, context)) return false;
    }
    return true;
}

// Pushes the successors of one reached instruction.
bool FlowFrom(DepthPass& p, uint32_t ip) {
    const uint8_t* code = p.v->code;
    uint32_t length = p.v->length;
    uint8_t op = code[ip];
    if (op >= OPCODE_COUNT || (OPCODE_INFO[op].flags & (OPF_RUNTIME_ONLY | OPF_INTERNAL))) {
        LogError("[Validate Chunk] : opcode %u not modeled in stack-depth pass at ip=%u\n",
                 unsigned(op), ip);
        return false;
    }
    int32_t d = p.state[ip].depth;
    int32_t context = p.state[ip].context;
    if (d > p.maxDepth) p.maxDepth = d;
    int32_t pops = InstructionPops(code, ip);
    if (op == OP_TRY_LEAVE && code[ip + 1] == 0) pops = 1;  // the return value
    if (d < pops) {
        LogError("[Validate Chunk] : stack underflow at ip=%u (op pops past empty stack)\n", ip);
        return false;
    }
    uint32_t size = InstructionLength(code, length, ip);
    uint32_t next = ip + size;
    bool fallsThrough = !(OPCODE_INFO[op].flags & OPF_END);
    if (op == OP_JUMP_TABLE) {
        uint32_t n = code[ip + 9];
        for (uint32_t k = 0; k <= n; k++) {
            if (!Reach(p, ReadU16(code + ip + 10 + 2 * k), d - 1, context)) return false;
        }
    } else if (IsTryOpcode(op)) {
        if (!FlowTry(p, ip, op, d, context, &fallsThrough)) return false;
    } else if (!ReachTargets(p, ip, op, next, d - pops, context)) {
        return false;
    }
    if (!fallsThrough) return true;
    if (next >= length) {
        LogError("[Validate Chunk] : code falls off end at ip=%u\n", ip);
        return false;
    }
    int32_t after = d + InstructionStackEffect(code, ip);
    int32_t afterContext = context;
    if (op == OP_TRY_BEGIN) afterContext = int32_t(ip) + 1;
    if (op == OP_FINALLY_END) afterContext = p.state[TryIpOf(context)].context;
    return Reach(p, next, after, afterContext);
}

// Gives the deepest stack, or -1 after logging the failure.
int32_t DepthAnalysis(const Validation& v) {
    DepthPass p = {};
    p.v = &v;
    p.state = static_cast<FlowState*>(AllocMemoryArray(sizeof(FlowState), v.length));
    if (p.state == nullptr) return -1;
    for (uint32_t i = 0; i < v.length; i++) p.state[i] = {-1, 0};
    p.leaveBudget = 64 * uint64_t(v.length) + 4096;
    bool ok = Reach(p, 0, 0, 0);
    while (ok && p.workCount > 0) ok = FlowFrom(p, p.work[--p.workCount]);
    std::free(p.state);
    std::free(p.work);
    std::free(p.leaves);
    std::free(p.exits);
    return ok ? p.maxDepth : -1;
}

bool ValidateOwnCode(Chunk* chunk) {
    Validation v = {};
    v.chunk = chunk;
    v.code = chunk->code;
    v.length = chunk->length;
    v.boundary = static_cast<uint8_t*>(AllocMemory(chunk->length));
    if (v.boundary == nullptr) return false;
    bool ok = DecodePass(v) && CheckJumps(v);
    int32_t depth = ok ? DepthAnalysis(v) : -1;
    std::free(v.boundary);
    std::free(v.jumps);
    if (depth < 0) return false;
    chunk->maxStackDepth = uint16_t(depth);
    return true;
}

// The nested chunks of the pool, in pool order (a class's methods in member order).
bool ValidateNested(const Chunk* chunk, int depth) {
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        Value c = chunk->constants[i];
        if (Chunk* inner = ChunkOfFunction(c)) {
            if (!ValidateChunk(inner, depth + 1)) return false;
        } else {
            int count = ClassMemberCount(c);
            for (int m = 0; m < count; m++) {
                Chunk* method = ChunkOfClassMember(c, m, true, nullptr);
                if (method && !ValidateChunk(method, depth + 1)) return false;
            }
        }
    }
    return true;
}

}  // namespace

bool ValidateChunk(Chunk* chunk, int depth) {
    if (depth > MAX_CHUNK_NESTING) {
        LogError("[Validate Chunk] : function nesting exceeds %d\n", MAX_CHUNK_NESTING);
        return false;
    }
    if (chunk == nullptr) {
        LogError("[Validate Chunk] : chunk is empty\n");
        return false;
    }
    if (chunk->validated) return true;
    if (chunk->code == nullptr || chunk->length == 0) {
        LogError("[Validate Chunk] : chunk has no code\n");
        return false;
    }
    if (chunk->constantCount > 0 && chunk->constants == nullptr) {
        LogError("[Validate Chunk] : chunk has const_count=%u but constants is empty\n",
                 unsigned(chunk->constantCount));
        return false;
    }
    if (!CheckHashCollisions(chunk)) return false;
    if (!ValidateOwnCode(chunk)) return false;
    // Marked only once the whole tree below passed, so that asking again after
    // a failure cannot report success.
    if (!ValidateNested(chunk, depth)) return false;
    chunk->validated = 1;
    return true;
}

bool ValidateAndLinkChunk(Chunk* chunk) {
    return ValidateChunk(chunk, 0) && LinkChunkTree(chunk, 0);
}

}  // namespace pelkor
