// The predefined immortal key strings: the member names the runtime sets by
// precomputed hash, so that objects built inside the runtime keep readable keys.
#include "core/statickeys.h"

#include <cstring>

#include "core/hash.h"

namespace pelkor {

// Turns a fixed table of names into immortal string cells that can be found by hash or by
// position. The first lookup, or an explicit InitStaticKeys call, fills one cell per name and
// enters it in an open-addressed index keyed by the name's hash. Both lookups then hand out
// pointers into the same static cell array, so a given key is always the same cell. The name list
// and PREDEFINED_KEY_COUNT must change together: a count above the list leaves null entries that
// strlen would read.
const char* const PredefinedKeyNames[PREDEFINED_KEY_COUNT] = {
    "*",
    "Accessed",
    "Add",
    "AddFile",
    "Alive",
    "ArgTypeNames",
    "ArgTypes",
    "Arity",
    "BlockBytes",
    "BlockRegions",
    "Build",
    "Char",
    "Cipher",
    "Clear",
    "Code",
    "Cols",
    "CompressedSize",
    "Constants",
    "Constructor",
    "Content-Type",
    "Created",
    "Current",
    "Delete",
    "Dequeue",
    "Destructor",
    "Difference",
    "Enqueue",
    "Entries",
    "Error",
    "Exception",
    "Exit",
    "Extract",
    "ExtractAll",
    "First",
    "Get",
    "Has",
    "HeapBytes",
    "Height",
    "Intersect",
    "IsAsync",
    "IsDir",
    "IsEmpty",
    "IsFile",
    "IsMethod",
    "IsSpecial",
    "IsStatic",
    "IsSymlink",
    "Key",
    "Keys",
    "Kind",
    "Last",
    "List",
    "Members",
    "Mode",
    "Modified",
    "Module",
    "MoveToEnd",
    "MoveToFront",
    "Name",
    "Next",
    "NextFloat",
    "NextInt",
    "NextNormal",
    "Nonce",
    "Ok",
    "Optional",
    "Owner",
    "Peak",
    "Peek",
    "PeekBack",
    "PeekFront",
    "Pid",
    "Pixels",
    "Plain",
    "Pop",
    "PopBack",
    "PopFirst",
    "PopFront",
    "PopLast",
    "Priority",
    "PublicKey",
    "Push",
    "PushBack",
    "PushFront",
    "Read",
    "Remove",
    "ReturnType",
    "Returns",
    "Rows",
    "Save",
    "SecretKey",
    "Set",
    "Signature",
    "Size",
    "SlabCacheFree",
    "StackTrace",
    "StackTraceString",
    "Stderr",
    "Stdin",
    "Stdout",
    "Tag",
    "TimedOut",
    "ToArray",
    "ToString",
    "Type",
    "Union",
    "Value",
    "Values",
    "Width",
    "_array",
    "_head",
    "_key",
    "_map",
    "_min",
    "_next",
    "_prev",
    "_pris",
    "_state",
    "_tail",
    "_val",
    "_vals",
    "_zip_data",
    "_zip_entries",
    "body",
    "broadcast",
    "event",
    "fragment",
    "headers",
    "host",
    "method",
    "name",
    "netmask",
    "network",
    "params",
    "path",
    "port",
    "prefix",
    "query",
    "rawPath",
    "readTimeoutMs",
    "scheme",
    "sha256",
    "sni",
    "status",
    "subject",
    "version",
};

namespace {
// Must stay a power of two, since slots are taken by masking, and above the key count, since a
// probe for an absent hash ends only at an empty slot.
constexpr int KEY_INDEX_SLOTS = 512;

Cell g_keyCells[PREDEFINED_KEY_COUNT];
uint16_t g_keyIndex[KEY_INDEX_SLOTS];  // 0 empty, else entry number + 1
uint64_t g_keyHashes[KEY_INDEX_SLOTS];
bool g_keysBuilt = false;
}  // namespace

void InitStaticKeys() {
    if (g_keysBuilt) return;
    for (int i = 0; i < PREDEFINED_KEY_COUNT; i++) {
        const char* name = PredefinedKeyNames[i];
        size_t len = std::strlen(name);
        Cell& c = g_keyCells[i];
        // CELL_STATIC makes ReleaseValue return before it touches the count, so these cells never
        // reach FreeCell that way.
        c.flags = CELL_CONST | CELL_STATIC;
        c.refCount = 1;
        c.type = TYPE_STRING;
        c.aux = uint32_t(len);
        // Seed 0 matches NewString, so a string built at run time with the same text has the same
        // hash.
        c.payloadA.u = Xxh64(name, len, 0);
        // Up to seven bytes fit in the payload with a zero left after them: "Arity" (5) is stored
        // inline, "Accessed" (8) points at its literal.
        if (len <= 7) {
            c.flags |= CELL_INLINE;
            c.payloadB.u = 0;
            std::memcpy(c.payloadB.bytes, name, len);
        } else {
            c.payloadB.p = const_cast<char*>(name);
        }
        uint64_t h = c.payloadA.u;
        uint32_t slot = uint32_t(h) & (KEY_INDEX_SLOTS - 1);
        // Linear probing that wraps: a hash whose low nine bits are 511 tries slot 511, then slot
        // 0.
        while (g_keyIndex[slot] && g_keyHashes[slot] != h)
            slot = (slot + 1) & (KEY_INDEX_SLOTS - 1);
        g_keyIndex[slot] = uint16_t(i + 1);
        g_keyHashes[slot] = h;
    }
    g_keysBuilt = true;
}

// Matches on the full 64-bit hash alone, without comparing text; NULL means no predefined key has
// it.
Cell* FindStaticKey(uint64_t hash) {
    if (!g_keysBuilt) InitStaticKeys();
    uint32_t slot = uint32_t(hash) & (KEY_INDEX_SLOTS - 1);
    while (g_keyIndex[slot]) {
        if (g_keyHashes[slot] == hash) return &g_keyCells[g_keyIndex[slot] - 1];
        slot = (slot + 1) & (KEY_INDEX_SLOTS - 1);
    }
    return nullptr;
}

// The index is the position in PredefinedKeyNames, so reordering the names changes what callers
// get.
Cell* PredefinedKeyCell(int index) {
    if (index < 0 || index >= PREDEFINED_KEY_COUNT) return nullptr;
    if (!g_keysBuilt) InitStaticKeys();
    return &g_keyCells[index];
}

}  // namespace pelkor
