// Builtin-module and host-module registries: lookups by name and by name hash,
// the lazily built member index per module, and host-module registration.
#include "core/modules.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/hash.h"

namespace pelkor {

// Finds modules and their members by exact name or by hash in two separate stores. Builtin modules
// sit in a table addressed by index, and each gets an open-addressed hash index at its first hash
// lookup, built under a mutex and then read without one. Host modules are heap records on a linked
// list; a new one is checked against both stores and filled in before it is linked, and stays
// until FreeHostModules. The host list has no lock, so changing it must not overlap with its use
// on another thread.
const BuiltinModule* const* g_builtinModules = kBuiltinModuleTable;
// Bounds the walks over g_builtinModules, so the two change together. The member indexes are
// cached by module id and have to be reset as well.
uint32_t g_builtinModuleCount = BUILTIN_MODULE_COUNT;

namespace {

// Published mask first, then the table pointer; readers load the pointer with
// acquire and only then read the mask, so a reader on another thread never sees
// a table before its contents and mask.
struct MemberIndexSlot {
    // Table size minus one; the size is a power of two, so an AND with the mask wraps a probe
    // round to slot 0.
    std::atomic<uint64_t> mask{0};
    std::atomic<BuiltinMemberIndexEntry*> table{nullptr};
};
MemberIndexSlot g_memberIndex[MAX_INDEXED_MODULES];
// Taken to build or reset an index; a lookup that finds its table ready does not take it.
std::mutex g_memberIndexBuild;

HostModule* g_hostModules = nullptr;
int g_hostModuleCount = 0;

// Shared by all GetBuiltinName results, so the next call overwrites the previous name.
char g_builtinNameBuffer[256];

// Keeps the low 32 bits of the hash. Different names can therefore collide, which registration
// refuses with -3.
inline uint32_t Hash32(const char* name) { return uint32_t(HashName(name)); }

// The caller owns the copy; null means that malloc failed.
char* CopyText(const char* text) {
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

// Also takes a half-built module: calloc left the unset pointers null, and free ignores null.
void FreeHostModule(HostModule* m) {
    if (!m) return;
    if (m->functionNames) {
        for (int i = 0; i < m->functionCount; i++) std::free(m->functionNames[i]);
    }
    std::free(m->functionNames);
    std::free(m->functions);
    std::free(m->functionHashes);
    std::free(m->kinds);
    std::free(m->name);
    std::free(m);
}

// Returns 0, or -1 for an unusable entry, -2 for a repeated name and -3 for two names with the
// same 32-bit hash.
int CheckHostEntries(const HostFunctionEntry* entries, int count) {
    for (int i = 0; i < count; i++) {
        const HostFunctionEntry& e = entries[i];
        if (!e.name || !e.name[0] || !e.function) return -1;
        // Six arguments are the limit for required and optional together: 4 and 2 pass, 5 and 2 do
        // not.
        if (e.required > 6 || int(e.required) + int(e.optional) > 6) return -1;
        uint32_t h = Hash32(e.name);
        for (int j = 0; j < i; j++) {
            if (std::strcmp(entries[j].name, e.name) == 0) return -2;
            // FindHostFunctionByHash compares hashes only, so the second of two such functions
            // could not be reached.
            if (Hash32(entries[j].name) == h) return -3;
        }
    }
    return 0;
}

}  // namespace

int FindBuiltinModule(const char* name) {
    if (!name) return -1;
    for (uint32_t i = 0; i < g_builtinModuleCount; i++) {
        const BuiltinModule* m = g_builtinModules[i];
        if (m && m->name && std::strcmp(m->name, name) == 0) return int(i);
    }
    return -1;
}

// Uses moduleId directly as an index, so it must be in range, such as a result of
// FindBuiltinModule other than -1.
int FindBuiltinMember(int moduleId, const char* name) {
    const BuiltinModule* m = g_builtinModules[moduleId];
    if (!m || !name) return -1;
    for (uint64_t i = 0; i < m->memberCount; i++) {
        if (std::strcmp(m->memberNames[i], name) == 0) return int(i);
    }
    return -1;
}

const BuiltinMemberIndexEntry* BuildBuiltinMemberIndex(int moduleId) {
    if (moduleId < 0 || moduleId >= MAX_INDEXED_MODULES ||
        uint32_t(moduleId) >= g_builtinModuleCount)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_memberIndexBuild);
    MemberIndexSlot& slot = g_memberIndex[moduleId];
    // Another thread may have built the table while this one waited for the lock; its readers may
    // already be using it, so it is kept.
    if (BuiltinMemberIndexEntry* built = slot.table.load(std::memory_order_acquire)) return built;
    const BuiltinModule* m = g_builtinModules[moduleId];
    uint64_t members = m ? m->memberCount : 0;
    // At least twice the member count, so the table is at most half full and a probe always meets
    // an empty slot. Twenty members need 40, which gives 64 slots and mask 63.
    uint64_t size = 16;
    while (size < members * 2) size <<= 1;
    auto* table =
        static_cast<BuiltinMemberIndexEntry*>(std::calloc(size, sizeof(BuiltinMemberIndexEntry)));
    if (!table) return nullptr;
    // The zero from calloc would read as member 0, so empty slots are marked with -1.
    for (uint64_t i = 0; i < size; i++) table[i].member = -1;
    for (uint64_t i = 0; i < members; i++) {
        uint64_t h = HashName(m->memberNames[i]);
        // Linear probing: with 64 slots, a hash whose low six bits are 63 tries slot 0 next if
        // slot 63 is taken.
        uint64_t p = h & (size - 1);
        while (table[p].member != -1) p = (p + 1) & (size - 1);
        table[p].hash = h;
        table[p].member = int32_t(i);
    }
    slot.mask.store(size - 1, std::memory_order_relaxed);
    slot.table.store(table, std::memory_order_release);
    return table;
}

int LookupBuiltinMemberByHash(int moduleId, uint64_t nameHash) {
    if (moduleId < 0 || moduleId >= MAX_INDEXED_MODULES) return -1;
    MemberIndexSlot& slot = g_memberIndex[moduleId];
    const BuiltinMemberIndexEntry* table = slot.table.load(std::memory_order_acquire);
    // If the build fails the slot stays null, so the next lookup tries again.
    if (!table && !(table = BuildBuiltinMemberIndex(moduleId))) return -1;
    uint64_t mask = slot.mask.load(std::memory_order_relaxed);
    for (uint64_t p = nameHash & mask;; p = (p + 1) & mask) {
        if (table[p].member == -1) return -1;
        // The 64-bit hash alone decides and names are not compared. Of two members with equal
        // hashes the lower number wins, as it was inserted first.
        if (table[p].hash == nameHash) return table[p].member;
    }
}

// Lookups read without the lock, so no other thread may be using an index while this frees it. A
// later lookup builds it anew.
void ResetBuiltinMemberIndexes() {
    std::lock_guard<std::mutex> lock(g_memberIndexBuild);
    for (MemberIndexSlot& slot : g_memberIndex) {
        std::free(slot.table.exchange(nullptr));
        slot.mask.store(0);
    }
}

const char* GetBuiltinName(Value builtin) {
    if (IsCellValue(builtin)) {
        // Only the address is used, never the contents. Its position in a module's members array
        // is also the position of its name, so a host function, which lies in no such array, gets
        // the unknown text.
        auto* record = reinterpret_cast<const BuiltinMember*>(AsCell(builtin));
        for (uint32_t i = 0; i < g_builtinModuleCount; i++) {
            const BuiltinModule* m = g_builtinModules[i];
            if (!m || !m->members || m->memberCount == 0) continue;
            if (record >= m->members && record < m->members + m->memberCount) {
                std::snprintf(g_builtinNameBuffer, sizeof g_builtinNameBuffer, "%s.%s", m->name,
                              m->memberNames[record - m->members]);
                return g_builtinNameBuffer;
            }
        }
    }
    return "<unknown builtin>";
}

// Returns 0 on success, -1 for bad arguments or lack of memory, -2 for a name already taken and -3
// for a hash collision. A failed call leaves the registry unchanged.
int RegisterHostModule(const char* name, const HostFunctionEntry* entries, int count) {
    if (!name || !name[0] || !entries || count < 1 || count > MAX_HOST_FUNCTIONS) return -1;
    if (FindHostModuleByName(name) || FindBuiltinModule(name) >= 0) return -2;
    uint32_t hash = Hash32(name);
    // FindHostModuleByHash looks at nothing but the hash, so a different name with an equal hash
    // cannot be admitted.
    for (HostModule* m = g_hostModules; m; m = m->next) {
        if (m->nameHash == hash && std::strcmp(m->name, name) != 0) return -3;
    }
    if (int rc = CheckHostEntries(entries, count); rc != 0) return rc;

    auto* m = static_cast<HostModule*>(std::calloc(1, sizeof(HostModule)));
    if (!m) return -1;
    // Set early because FreeHostModule needs it to walk functionNames when a later name copy
    // fails.
    m->functionCount = count;
    m->name = CopyText(name);
    m->nameHash = hash;
    m->functions = static_cast<BuiltinMember*>(std::calloc(size_t(count), sizeof(BuiltinMember)));
    m->functionNames = static_cast<char**>(std::calloc(size_t(count), sizeof(char*)));
    m->functionHashes = static_cast<uint32_t*>(std::calloc(size_t(count), sizeof(uint32_t)));
    m->kinds = static_cast<BuiltinSignature*>(std::calloc(size_t(count), sizeof(BuiltinSignature)));
    if (!m->name || !m->functions || !m->functionNames || !m->functionHashes || !m->kinds) {
        FreeHostModule(m);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const HostFunctionEntry& e = entries[i];
        m->functionNames[i] = CopyText(e.name);
        if (!m->functionNames[i]) {
            FreeHostModule(m);
            return -1;
        }
        m->functionHashes[i] = Hash32(e.name);
        BuiltinSignature& k = m->kinds[i];
        // A kind of 0 in the entry is stored as 0xFFFFFFFF and other values are carried over; the
        // six arguments follow the same rule.
        k.result = e.returnKind ? uint32_t(e.returnKind) : 0xFFFFFFFFu;
        for (int a = 0; a < 6; a++)
            k.args[a] = e.paramKinds[a] ? uint32_t(e.paramKinds[a]) : 0xFFFFFFFFu;
        k.flags = 0;
        BuiltinMember& f = m->functions[i];
        // Only these two flags are taken from the host; other bits in e.flags are dropped.
        f.flags = CELL_STATIC | (e.flags & (MEMBER_PURE | MEMBER_JIT_CALLABLE));
        f.count = 1;
        f.type = TYPE_BUILTIN;
        f.required = e.required;
        f.optional = e.optional;
        f.handler.fn = e.function;
        // Points into m->kinds, which is not resized, so it holds for as long as the module does.
        f.signature = &k;
    }
    // Linked last, so the failure paths above have nothing to undo in the list.
    m->next = g_hostModules;
    g_hostModules = m;
    g_hostModuleCount++;
    return 0;
}

HostModule* GetHostModuleList() { return g_hostModules; }
int GetHostModuleCount() { return g_hostModuleCount; }

HostModule* FindHostModuleByName(const char* name) {
    if (!name) return nullptr;
    for (HostModule* m = g_hostModules; m; m = m->next) {
        if (std::strcmp(m->name, name) == 0) return m;
    }
    return nullptr;
}

HostModule* FindHostModuleByHash(uint32_t hash) {
    for (HostModule* m = g_hostModules; m; m = m->next) {
        if (m->nameHash == hash) return m;
    }
    return nullptr;
}

int FindHostFunctionIndex(const HostModule* module, const char* name) {
    if (!module || !name) return -1;
    for (int i = 0; i < module->functionCount; i++) {
        if (std::strcmp(module->functionNames[i], name) == 0) return i;
    }
    return -1;
}

// The result is the address of the module's own record, valid until FreeHostModules; 0 means not
// found.
Value FindHostFunctionByHash(const HostModule* module, uint32_t hash) {
    if (!module) return 0;
    for (int i = 0; i < module->functionCount; i++) {
        if (module->functionHashes[i] == hash) {
            return reinterpret_cast<Value>(&module->functions[i]);
        }
    }
    return 0;
}

void FreeHostModules() {
    while (HostModule* m = g_hostModules) {
        // The head moves on first, because next lies in the record about to be freed.
        g_hostModules = m->next;
        FreeHostModule(m);
    }
    g_hostModuleCount = 0;
}

}  // namespace pelkor
