// Collections kinds with linked structure: the binary-heap priority queues
// (smallest or largest priority first), the doubly linked list, and the
// insertion-ordered map (a hash index over a list of nodes).
//
// List nodes are plain objects holding _val, _next (owning the successor) and,
// in ordered maps, _key.  The back link to the previous node is a raw pointer
// in the node cell's spare payload word.  Scripts can reach the nodes and
// rewrite their entries, so a back link is trusted only while the cell it
// names is a live plain object whose _next is this very node; anything else
// is a damaged list (RuntimeError), never a dangling read.
#include <cstdint>

#include "core/error.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/slab.h"
#include "stdlib/data/collections.h"
#include "stdlib/data/prototype.h"

namespace pelkor {

namespace {

// Handlers are reached through prototype tables and get the receiver in args[0], the script's
// arguments from args[1] on. Queue handlers fetch and re-check two parallel arrays through
// GetHeap, then restore heap order with SiftUp or SiftDown. The list and the ordered map share one
// set of chain helpers and keep their length in the instance cell's aux; linking and unlinking
// leave that length to the caller. The ordered map also keeps an index from key hash to node,
// which has to change together with the chain. Values handed back to scripts carry their own
// reference.
PELKOR_FIELD_HASH(ValsKey, "_vals")
PELKOR_FIELD_HASH(PrisKey, "_pris")
PELKOR_FIELD_HASH(MinKey, "_min")
PELKOR_FIELD_HASH(HeadKey, "_head")
PELKOR_FIELD_HASH(TailKey, "_tail")
PELKOR_FIELD_HASH(NextKey, "_next")
PELKOR_FIELD_HASH(ValKey, "_val")
PELKOR_FIELD_HASH(KeyKey, "_key")
PELKOR_FIELD_HASH(MapKey, "_map")
PELKOR_FIELD_HASH(ValueKey, "Value")
PELKOR_FIELD_HASH(PriorityKey, "Priority")

Value Damaged(Value result) {
    RaiseError(ERR_RUNTIME);
    return result;
}

// --- priority queues ---

struct Heap {
    // Both arrays are borrowed from the instance. Slot i of one belongs to slot i of the other, so
    // every move has to touch both.
    Value vals, pris;
    bool min;
};

// The queue's arrays, or false after raising RuntimeError when a script has
// replaced them with other kinds or made their lengths differ.
bool GetHeap(Value self, Heap* h) {
    h->vals = HiddenField(self, ValsKey());
    h->pris = HiddenField(self, PrisKey());
    Value min = HiddenField(self, MinKey());
    // The kind tests come before ItemCount because the count and item pointer are read straight
    // from the cell as those of a generic array.
    const bool ok = h->vals && h->pris && IsArray(h->vals) && IsArray(h->pris) &&
                    !IsTypedArray(AsCell(h->vals)) && !IsTypedArray(AsCell(h->pris)) &&
                    ItemCount(h->vals) == ItemCount(h->pris) && min && IsBool(min);
    if (!ok) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    h->min = ValueToBool(min) != 0;
    return true;
}

double PriorityAt(const Heap& h, uint32_t i) { return ValueToFloat(Items(h.pris)[i]); }

// The comparison is strict, so equal priorities count as in order and are not swapped. Items of
// equal priority therefore have no promised order among themselves.
bool Before(const Heap& h, double a, double b) { return h.min ? a < b : a > b; }

// Only the slots change places, so no reference is taken or released.
void SwapSlots(const Heap& h, uint32_t a, uint32_t b) {
    Value* v = Items(h.vals);
    Value* p = Items(h.pris);
    Value t = v[a];
    v[a] = v[b];
    v[b] = t;
    t = p[a];
    p[a] = p[b];
    p[b] = t;
}

// Moves a newly appended item toward the root until its parent is not behind it. In a
// smallest-first queue with priorities 2, 3, 5, 7 and a new 1 at index 4, the parent is (4 - 1) /
// 2 = 1, so 1 changes with 3, then with 2 at index 0, giving 1, 2, 5, 7, 3.
void SiftUp(const Heap& h, uint32_t a) {
    while (a > 0) {
        const uint32_t parent = (a - 1) / 2;
        if (!Before(h, PriorityAt(h, a), PriorityAt(h, parent))) break;
        SwapSlots(h, a, parent);
        a = parent;
    }
}

// Moves the root down among the first n slots, each time changing with the child that comes first.
// With smallest first and 9, 4, 3, the left child 4 beats 9, then the right child 3 beats 4, so
// slots 0 and 2 change and the result is 3, 4, 9. Taking the better of the two children matters:
// raising 4 would leave it above 3.
void SiftDown(const Heap& h, uint32_t n) {
    uint32_t a = 0;
    for (;;) {
        uint32_t best = a;
        const uint32_t l = 2 * a + 1, r = 2 * a + 2;
        if (l < n && Before(h, PriorityAt(h, l), PriorityAt(h, best))) best = l;
        if (r < n && Before(h, PriorityAt(h, r), PriorityAt(h, best))) best = r;
        if (best == a) return;
        SwapSlots(h, a, best);
        a = best;
    }
}

Value QueueEnqueue(Value* args, int count) {
    // The count includes the receiver, so value and priority make three.
    if (count < 3 || !IsNumber(args[2])) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    Heap h;
    if (!GetHeap(args[0], &h)) return NilValue();
    Value priority = args[2];
    // Priorities are stored as floats, so 5 becomes 5.0. Either branch leaves one owned reference,
    // which the append with a last argument of 0 takes over; the value is only borrowed from args
    // and is appended with 1.
    if (IsInt(priority)) {
        priority = MakeFloat(ValueToFloat(priority));
    } else {
        RetainValue(priority);
    }
    AppendToArray(h.pris, priority, 0);
    AppendToArray(h.vals, args[1], 1);
    // Sifting needs both arrays to have grown; with unequal lengths the last value would have no
    // matching priority.
    if (ItemCount(h.vals) == ItemCount(h.pris)) SiftUp(h, ItemCount(h.vals) - 1);
    return ReturnSelf(args[0]);
}

Value QueueDequeue(Value* args, int count) {
    Heap h;
    if (!GetHeap(args[0], &h) || ItemCount(h.vals) == 0) return NilValue();
    const uint32_t last = ItemCount(h.vals) - 1;
    // The queue's reference to the front value passes to the caller, so it is neither retained nor
    // released here. The front priority is not returned and is released.
    Value root = Items(h.vals)[0];
    ReleaseValue(Items(h.pris)[0]);
    // The last pair fills the hole at the root. With values a, b, c and priorities 1, 4, 2,
    // smallest first, a is returned, c with 2 moves to slot 0, the count becomes 2, and SiftDown
    // leaves c there because 4 does not come before 2.
    Items(h.vals)[0] = Items(h.vals)[last];
    Items(h.pris)[0] = Items(h.pris)[last];
    // The old last slots are blanked without a release because their references now live in slot
    // 0. For a single item this also blanks the slot whose value is being returned.
    Items(h.vals)[last] = VALUE_NONE;
    Items(h.pris)[last] = VALUE_NONE;
    AsCell(h.vals)->aux = last;
    AsCell(h.pris)->aux = last;
    // With one item left there is nothing to compare.
    if (last > 1) SiftDown(h, last);
    return root;
}

Value QueuePeek(Value* args, int count) {
    Heap h;
    if (!GetHeap(args[0], &h) || ItemCount(h.vals) == 0) return NilValue();
    RetainValue(Items(h.vals)[0]);
    return Items(h.vals)[0];
}

Value QueueIsEmpty(Value* args, int count) {
    Heap h;
    // A damaged queue answers false here and size 0 below, in both cases with the error already
    // raised.
    return GetHeap(args[0], &h) ? MakeBool(ItemCount(h.vals) == 0) : VALUE_FALSE;
}

Value QueueSize(Value* args, int count) {
    Heap h;
    return MakeInt(GetHeap(args[0], &h) ? ItemCount(h.vals) : 0);
}

void EmptyArray(Value array) {
    const uint32_t n = ItemCount(array);
    // The count goes to zero before the references are released, so the array no longer lists
    // items that are being given up.
    AsCell(array)->aux = 0;
    ReleaseValues(Items(array), int(n));
    for (uint32_t i = 0; i < n; i++) Items(array)[i] = VALUE_NONE;
}

Value QueueClear(Value* args, int count) {
    Heap h;
    if (!GetHeap(args[0], &h)) return NilValue();
    EmptyArray(h.vals);
    EmptyArray(h.pris);
    return NilValue();
}

// Entries come out in heap order, not sorted: the first is the one Dequeue would return next, the
// rest follow the array layout. The queue itself is unchanged.
Value QueueToArray(Value* args, int count) {
    Heap h;
    if (!GetHeap(args[0], &h)) return NilValue();
    const uint32_t n = ItemCount(h.vals);
    Value out = NewArray(n);
    for (uint32_t i = 0; i < n; i++) {
        Value entry = NewObject();
        // The member store takes over a reference, so the queue's own one needs a second beside
        // it.
        RetainValue(Items(h.vals)[i]);
        SetMemberByHash(entry, ValueKey(), Items(h.vals)[i]);
        RetainValue(Items(h.pris)[i]);
        SetMemberByHash(entry, PriorityKey(), Items(h.pris)[i]);
        AppendToArray(out, entry, 0);
    }
    return out;
}

constexpr BuiltinMemberRow kPriorityQueueMethods[] = {
    {"Enqueue", PrototypeMethod(QueueEnqueue, 2)}, {"Dequeue", PrototypeMethod(QueueDequeue, 0)},
    {"Peek", PrototypeMethod(QueuePeek, 0)},       {"IsEmpty", PrototypeMethod(QueueIsEmpty, 0)},
    {"Size", PrototypeMethod(QueueSize, 0)},       {"Clear", PrototypeMethod(QueueClear, 0)},
    {"ToArray", PrototypeMethod(QueueToArray, 0)},
};
// The names are the same texts that ValsKey, PrisKey and MinKey hash; a change to one side has to
// be made on the other.
constexpr const char* kPriorityQueueFields[] = {"_vals", "_pris", "_min"};
Prototype g_priorityQueue = MakePrototype(kPriorityQueueMethods, kPriorityQueueFields);

Value NewPriorityQueue(bool min) {
    Value self = NewPrototypeInstance(g_priorityQueue);
    // Anything but an instance is passed on as it came, since there are no fields to fill.
    if (!IsInstance(self)) return self;
    SetMemberByHash(self, ValsKey(), NewArray(8));
    SetMemberByHash(self, PrisKey(), NewArray(8));
    SetMemberByHash(self, MinKey(), MakeBool(min));
    return self;
}

// --- list nodes ---

Cell*& BackLink(Value node) { return reinterpret_cast<Cell*&>(AsCell(node)->payloadA.p); }

// The map pointer is part of the test because Drop and PrevOf use it as a HashMap without looking
// again.
bool IsNode(Value v) { return IsObject(v) && AsCell(v)->payloadB.p != nullptr; }

// A node-valued slot (the list's ends, a node's _next): the node, NULL when
// empty; false after raising when a script stored another kind there.
bool NodeAt(Value holder, uint64_t hash, Value* node) {
    Value v = GetMember(holder, hash);
    // An absent entry and a stored nil both mean no node: Drop removes _next, while ClearListEnds
    // writes nil into the ends.
    if (!v || IsNil(v)) {
        *node = VALUE_NONE;
        return true;
    }
    if (!IsNode(v)) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    *node = v;
    return true;
}

// The previous node as the back link names it, NULL for the first node;
// false after raising when the link no longer describes the list.
bool PrevOf(Value node, Value* prev) {
    Cell* p = BackLink(node);
    *prev = VALUE_NONE;
    if (!p) return true;
    // The back link holds no reference, so its cell may have been given up or reused since. Flags,
    // reference count and type are checked before the map is used.
    const bool alive = (p->flags & CELL_LIVE) && !(p->flags & (CELL_FREE | CELL_QUEUED)) &&
                       p->refCount > 0 && p->type == TYPE_OBJECT && p->payloadB.p;
    // A live object is not enough; it must still point forward to this node. If a script changes
    // A's _next from B to C, B's back link to A fails here.
    if (!alive || GetHashMapValue(static_cast<HashMap*>(p->payloadB.p), NextKey()) != node) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    *prev = FromCell(p);
    return true;
}

// Stores into a hidden slot, retaining the value; the old value is released.
void Store(Value holder, uint64_t hash, Value v) {
    // Retaining first keeps the value alive when the slot already holds the same one, or when the
    // old value held the last other reference to it.
    RetainValue(v);
    SetMemberByHash(holder, hash, v);
}

void Drop(Value node, uint64_t hash) {
    RemoveHashMapEntry(static_cast<HashMap*>(AsCell(node)->payloadB.p), hash, 1);
}

Value NewNode(Value value) {
    Value node = NewObject();
    // Callers repeat this test and return a result that is not an object unchanged.
    if (IsObject(node)) Store(node, ValKey(), value);
    return node;
}

uint32_t& Count(Value self) { return AsCell(self)->aux; }
void Shrink(Value self) {
    // The count is unsigned, so taking one from 0 would wrap to 4294967295.
    if (Count(self) > 0) Count(self)--;
}

void ClearListEnds(Value owner) {
    Store(owner, HeadKey(), NilValue());
    Store(owner, TailKey(), NilValue());
}

// Expects a node without a _next entry, either new or just unlinked, as it would otherwise bring
// its old successors along. The length is not changed, which lets MapMove use it for relinking.
bool LinkNodeAtTail(Value owner, Value node) {
    Value tail;
    if (!NodeAt(owner, TailKey(), &tail)) return false;
    if (!tail) {
        Store(owner, HeadKey(), node);
    } else {
        Store(tail, NextKey(), node);
    }
    // This releases the field's reference to the old tail, which stays alive through its
    // predecessor's _next or, as a single node, through _head. The back link can therefore still
    // name it.
    Store(owner, TailKey(), node);
    BackLink(node) = tail ? AsCell(tail) : nullptr;
    return true;
}

bool LinkNodeAtHead(Value owner, Value node) {
    Value head;
    if (!NodeAt(owner, HeadKey(), &head)) return false;
    // In an empty list both ends must name the node, which the tail version already does.
    if (!head) return LinkNodeAtTail(owner, node);
    // The new node must own the old head before _head is overwritten. In a list of several nodes
    // _head holds the chain's only reference to it.
    Store(node, NextKey(), head);
    Store(owner, HeadKey(), node);
    BackLink(head) = AsCell(node);
    BackLink(node) = nullptr;
    return true;
}

// Takes the node out of the chain; its own _next entry and back link are
// cleared too.  The caller holds a reference to the node throughout.
bool UnlinkListNode(Value owner, Value node) {
    Value prev, next;
    // Both neighbours are resolved before the first write, so damage found here leaves the chain
    // as it was.
    if (!PrevOf(node, &prev) || !NodeAt(node, NextKey(), &next)) return false;
    if (prev && next) {
        // Unlinking B from A, B, C makes A's _next C and C's back link A. Overwriting A's _next
        // releases the chain's reference to B, which is why the caller has to hold one.
        Store(prev, NextKey(), next);
        BackLink(next) = AsCell(prev);
    } else if (prev) {
        Store(owner, TailKey(), prev);
        Drop(prev, NextKey());
    } else if (next) {
        Store(owner, HeadKey(), next);
        BackLink(next) = nullptr;
    } else {
        ClearListEnds(owner);
    }
    // This comes last because the node's _next may be the only reference to the successor until
    // the predecessor or _head has taken its own.
    Drop(node, NextKey());
    BackLink(node) = nullptr;
    return true;
}

// Calls visit on each node from the head; false after raising when the chain
// is damaged or longer than the count (a cycle made by a script).
template <typename Visit>
bool EachNode(Value self, Visit visit) {
    Value node;
    if (!NodeAt(self, HeadKey(), &node)) return false;
    for (uint32_t seen = 0; node; seen++) {
        // With a count of 2, reaching a third node raises. A chain that ends early is accepted, so
        // the count is an upper limit here.
        if (seen >= Count(self)) {
            RaiseError(ERR_RUNTIME);
            return false;
        }
        // The node is borrowed and its _next is read after the call, so visit must not change the
        // chain.
        visit(node);
        if (!NodeAt(node, NextKey(), &node)) return false;
    }
    return true;
}

Value NodeValue(Value node) {
    Value v = GetMember(node, ValKey());
    v = v ? v : NilValue();
    RetainValue(v);
    return v;
}

// An empty list and an end node holding nil give the same result.
Value EndValue(Value self, uint64_t end) {
    Value node;
    if (!NodeAt(self, end, &node)) return NilValue();
    return node ? NodeValue(node) : NilValue();
}

// --- LinkedList ---

Value ListPushBack(Value* args, int count) {
    Value node = NewNode(args[1]);
    if (!IsObject(node)) return node;
    const bool ok = LinkNodeAtTail(args[0], node);
    // The chain has its own references by now, so the creating one is given up. If linking failed,
    // this is what disposes of the node.
    ReleaseValue(node);
    if (!ok) return NilValue();
    Count(args[0])++;
    return ReturnSelf(args[0]);
}

Value ListPushFront(Value* args, int count) {
    Value node = NewNode(args[1]);
    if (!IsObject(node)) return node;
    const bool ok = LinkNodeAtHead(args[0], node);
    ReleaseValue(node);
    if (!ok) return NilValue();
    Count(args[0])++;
    return ReturnSelf(args[0]);
}

// Removes an end node; its value (owned), or nil when the list is empty.
Value PopEnd(Value self, uint64_t end) {
    Value node;
    if (!NodeAt(self, end, &node) || !node) return NilValue();
    // Unlinking drops the chain's references, so without this one the node could be gone while its
    // own entries are still being cleared.
    RetainValue(node);
    Value v = NodeValue(node);
    const bool ok = UnlinkListNode(self, node);
    ReleaseValue(node);
    if (!ok) {
        // The value was retained for the caller, who now gets nil instead.
        ReleaseValue(v);
        return NilValue();
    }
    Shrink(self);
    return v;
}

Value ListPopFront(Value* args, int count) { return PopEnd(args[0], HeadKey()); }
Value ListPopBack(Value* args, int count) { return PopEnd(args[0], TailKey()); }
Value ListPeekFront(Value* args, int count) { return EndValue(args[0], HeadKey()); }
Value ListPeekBack(Value* args, int count) { return EndValue(args[0], TailKey()); }
Value ListIsEmpty(Value* args, int count) { return MakeBool(Count(args[0]) == 0); }
Value ListSize(Value* args, int count) { return MakeInt(Count(args[0])); }

// Takes the chain apart from the head, one node at a time.
Value ListClear(Value* args, int count) {
    Value self = args[0];
    Value node;
    if (!NodeAt(self, HeadKey(), &node)) return NilValue();
    if (node) RetainValue(node);
    while (node) {
        Value next = GetMember(node, NextKey());
        // A _next of another kind ends the walk without raising, so clearing also works on a chain
        // changed by a script.
        next = next && IsNode(next) ? next : VALUE_NONE;
        // The successor is retained before the node's _next is dropped, as that entry may be its
        // last reference.
        if (next) RetainValue(next);
        Drop(node, ValKey());
        // Dropping _next also ends a cycle: for A to B to A, the second visit to A finds no
        // successor.
        Drop(node, NextKey());
        BackLink(node) = nullptr;
        ReleaseValue(node);
        node = next;
    }
    ClearListEnds(self);
    Count(self) = 0;
    return NilValue();
}

// A new array of each node's entry (values, keys, or [key, value] pairs).
enum class Part { Values, Keys, Pairs };

Value ListNodes(Value self, Part part) {
    // The count sizes the array in advance, with 8 for an empty list.
    Value out = NewArray(Count(self) ? Count(self) : 8);
    const bool ok = EachNode(self, [&](Value node) {
        if (part == Part::Values) {
            // NodeValue returns an owned reference, so it is appended with 0; the key below is
            // borrowed from the node and needs 1.
            AppendToArray(out, NodeValue(node), 0);
            return;
        }
        Value key = GetMember(node, KeyKey());
        key = key ? key : NilValue();
        if (part == Part::Keys) {
            AppendToArray(out, key, 1);
            return;
        }
        Value pair = NewArray(2);
        AppendToArray(pair, key, 1);
        AppendToArray(pair, NodeValue(node), 0);
        AppendToArray(out, pair, 0);
    });
    if (ok) return out;
    // EachNode has already raised; the partly filled array is dropped, not returned.
    ReleaseValue(out);
    return NilValue();
}

Value ListToArray(Value* args, int count) { return ListNodes(args[0], Part::Values); }

constexpr BuiltinMemberRow kLinkedListMethods[] = {
    {"PushFront", PrototypeMethod(ListPushFront, 1)},
    {"PushBack", PrototypeMethod(ListPushBack, 1)},
    {"PopFront", PrototypeMethod(ListPopFront, 0)},
    {"PopBack", PrototypeMethod(ListPopBack, 0)},
    {"PeekFront", PrototypeMethod(ListPeekFront, 0)},
    {"PeekBack", PrototypeMethod(ListPeekBack, 0)},
    {"IsEmpty", PrototypeMethod(ListIsEmpty, 0)},
    {"Size", PrototypeMethod(ListSize, 0)},
    {"Clear", PrototypeMethod(ListClear, 0)},
    {"ToArray", PrototypeMethod(ListToArray, 0)},
};
constexpr const char* kLinkedListFields[] = {"_head", "_tail"};
Prototype g_linkedList = MakePrototype(kLinkedListMethods, kLinkedListFields);

// --- OrderedMap ---

HashMap* IndexOf(Value map) { return static_cast<HashMap*>(AsCell(map)->payloadB.p); }

// The node of a key: NULL when absent; false after raising for a damaged map.
bool FindNode(Value self, Value key, Value* map, Value* node) {
    *node = VALUE_NONE;
    *map = ObjectField(self, MapKey());
    if (!*map) return false;
    // The index is keyed by the hash alone. The key itself is kept in the node's _key, from which
    // Keys, Entries and the pops read it back.
    Value n = GetHashMapValue(IndexOf(*map), ComputeKeyHash(key));
    if (!n) return true;
    if (!IsNode(n)) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    *node = n;
    return true;
}

Value MapSet(Value* args, int count) {
    Value map, node;
    if (!FindNode(args[0], args[1], &map, &node)) return NilValue();
    Value value = count > 2 ? args[2] : NilValue();
    // Setting an existing key replaces only the value; the node keeps its place in the order.
    if (node) {
        Store(node, ValKey(), value);
        return VALUE_TRUE;
    }
    node = NewNode(value);
    if (!IsObject(node)) return node;
    Store(node, KeyKey(), args[1]);
    // Linking comes before indexing, so a failure here leaves no index entry for a node outside
    // the chain.
    if (!LinkNodeAtTail(args[0], node)) {
        ReleaseValue(node);
        return NilValue();
    }
    // No release follows, unlike in ListPushBack: the index entry keeps a reference to the node,
    // and MapDelete and MapMove rely on it.
    PutHashMapEntry(IndexOf(map), VALUE_NONE, ComputeKeyHash(args[1]), node, 1);
    Count(args[0])++;
    return VALUE_TRUE;
}

Value MapGet(Value* args, int count) {
    Value map, node;
    if (!FindNode(args[0], args[1], &map, &node)) return NilValue();
    // A key present with a nil value returns nil, not the fallback.
    if (node) return NodeValue(node);
    Value fallback = count > 2 ? args[2] : NilValue();
    RetainValue(fallback);
    return fallback;
}

Value MapHas(Value* args, int count) {
    Value map, node;
    if (!FindNode(args[0], args[1], &map, &node)) return VALUE_FALSE;
    return MakeBool(node != VALUE_NONE);
}

// Unlinks the node and drops the index's reference to it under hash.
bool RemoveNode(Value self, Value map, Value node, uint64_t hash) {
    // Unlinking must come first, since in MapDelete the index's reference is what keeps the node
    // alive during it. If it fails, index and length stay unchanged.
    if (!UnlinkListNode(self, node)) return false;
    RemoveHashMapEntry(IndexOf(map), hash, 1);
    Shrink(self);
    return true;
}

Value MapDelete(Value* args, int count) {
    if (!IsObjectLike(args[0])) return VALUE_FALSE;
    Value map, node;
    if (!FindNode(args[0], args[1], &map, &node) || !node) return VALUE_FALSE;
    return MakeBool(RemoveNode(args[0], map, node, ComputeKeyHash(args[1])));
}

Value MapClear(Value* args, int count) {
    Value map = ObjectField(args[0], MapKey());
    if (!map) return NilValue();
    // The nodes outlive this step through _head and _next, and ListClear then takes the chain
    // apart.
    ClearHashMap(IndexOf(map), 1);
    ListClear(args, count);
    return NilValue();
}

Value MapPop(Value self, uint64_t end) {
    Value map = ObjectField(self, MapKey());
    Value node;
    if (!map || !NodeAt(self, end, &node) || !node) return NilValue();
    // RemoveNode gives up both the chain's and the index's references, so the node needs one of
    // its own here.
    RetainValue(node);
    Value v = NodeValue(node);
    Value key = GetMember(node, KeyKey());
    // The index entry is found by hashing the node's _key again; the hash is computed before
    // anything is removed.
    const bool ok = RemoveNode(self, map, node, ComputeKeyHash(key ? key : NilValue()));
    ReleaseValue(node);
    if (ok) return v;
    ReleaseValue(v);
    return NilValue();
}

Value MapPopFirst(Value* args, int count) { return MapPop(args[0], HeadKey()); }
Value MapPopLast(Value* args, int count) { return MapPop(args[0], TailKey()); }

Value MapMove(Value self, Value key, bool toEnd) {
    Value map, node;
    if (!FindNode(self, key, &map, &node) || !node) return VALUE_FALSE;
    Value end;
    // The target end is checked before unlinking, so a damaged end is reported while the node is
    // still in the chain.
    if (!NodeAt(self, toEnd ? TailKey() : HeadKey(), &end)) return VALUE_FALSE;
    if (end == node) return VALUE_TRUE;
    // The index entry holds the node between unlinking and relinking. Neither the index nor the
    // length changes in a move.
    if (!UnlinkListNode(self, node)) return VALUE_FALSE;
    return MakeBool(toEnd ? LinkNodeAtTail(self, node) : LinkNodeAtHead(self, node));
}

Value MapMoveToEnd(Value* args, int count) { return MapMove(args[0], args[1], true); }
Value MapMoveToFront(Value* args, int count) { return MapMove(args[0], args[1], false); }
Value MapKeys(Value* args, int count) { return ListNodes(args[0], Part::Keys); }
Value MapEntries(Value* args, int count) { return ListNodes(args[0], Part::Pairs); }

// Size, IsEmpty, Values, ToArray, First and Last use the list handlers directly, which works
// because both kinds keep _head, _tail and the length in the same places. Get takes one optional
// argument, its fallback.
constexpr BuiltinMemberRow kOrderedMapMethods[] = {
    {"Set", PrototypeMethod(MapSet, 2)},
    {"Get", PrototypeMethod(MapGet, 1, 1)},
    {"Has", PrototypeMethod(MapHas, 1)},
    {"Delete", PrototypeMethod(MapDelete, 1)},
    {"Clear", PrototypeMethod(MapClear, 0)},
    {"Size", PrototypeMethod(ListSize, 0)},
    {"IsEmpty", PrototypeMethod(ListIsEmpty, 0)},
    {"Keys", PrototypeMethod(MapKeys, 0)},
    {"Values", PrototypeMethod(ListToArray, 0)},
    {"Entries", PrototypeMethod(MapEntries, 0)},
    {"ToArray", PrototypeMethod(ListToArray, 0)},
    {"First", PrototypeMethod(ListPeekFront, 0)},
    {"Last", PrototypeMethod(ListPeekBack, 0)},
    {"PopFirst", PrototypeMethod(MapPopFirst, 0)},
    {"PopLast", PrototypeMethod(MapPopLast, 0)},
    {"MoveToEnd", PrototypeMethod(MapMoveToEnd, 1)},
    {"MoveToFront", PrototypeMethod(MapMoveToFront, 1)},
};
constexpr const char* kOrderedMapFields[] = {"_map", "_head", "_tail"};
Prototype g_orderedMap = MakePrototype(kOrderedMapMethods, kOrderedMapFields);

}  // namespace

Value CollectionsPriorityQueue(Value* args, int count) { return NewPriorityQueue(true); }
Value CollectionsMaxPriorityQueue(Value* args, int count) { return NewPriorityQueue(false); }

Value CollectionsLinkedList(Value* args, int count) { return NewPrototypeInstance(g_linkedList); }

Value CollectionsOrderedMap(Value* args, int count) {
    Value self = NewPrototypeInstance(g_orderedMap);
    // The new object is the index; FindNode raises when _map does not hold a plain object.
    if (IsInstance(self)) SetMemberByHash(self, MapKey(), NewObject());
    return self;
}

}  // namespace pelkor
