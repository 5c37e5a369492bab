// HashMap: inline storage, growth and rebuilds, insertion order, tombstones,
// removal while iterating, the item limit, and release of keys and values.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "core/hash.h"
#include "core/hashmap.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

// Gives each test an empty map and releases it with its contents at the end.
struct HashMapTest : test::CoreFixture {
    HashMap* map = nullptr;
    void SetUp() override {
        CoreFixture::SetUp();
        map = NewHashMap();
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override {
        ReleaseAndFreeHashMap(map);
        // The item limit is global, so a test that lowers it would otherwise affect the ones after
        // it.
        g_maxItems = MAX_ITEMS;
        CoreFixture::TearDown();
    }
    // The hashes of the used entries in iteration order.
    static std::vector<uint64_t> Order(HashMap* m) {
        // Deleted entries do not show up here, so the result lists live hashes in insertion order.
        std::vector<uint64_t> out;
        HashMapIterator it;
        BeginHashMapIteration(&it, m);
        while (AdvanceHashMapIterator(&it)) out.push_back(it.hash);
        return out;
    }
    static bool IsInline(HashMap* m) {
        // Inline entries start directly behind the map header in the same block. A rebuild points
        // entries at separate memory, so this turning false shows that one has happened.
        return reinterpret_cast<char*>(m->entries) == reinterpret_cast<char*>(m) + sizeof(HashMap);
    }
};

// Spread-out hashes with a known order; the value is the tagged index.
uint64_t Key(int i) { return 0x9E3779B97F4A7C15ull * uint64_t(i + 1); }

TEST_F(HashMapTest, NewMapHoldsSixInlineAndTheSeventhRebuilds) {
    EXPECT_EQ(map->indexCapacity, 8u);
    EXPECT_EQ(map->entryCapacity, 6u);
    // The threshold is three quarters of the index: 8 gives 6 and 16 gives 12.
    EXPECT_EQ(map->growThreshold, 6u);
    // A key of 0 means that no key cell is stored; the hash alone identifies the entry.
    for (int i = 0; i < 6; i++) EXPECT_EQ(PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1), 1);
    EXPECT_TRUE(IsInline(map));
    EXPECT_EQ(map->indexCapacity, 8u);
    PutHashMapEntry(map, 0, Key(6), TagSmallInt(6), 1);
    EXPECT_FALSE(IsInline(map));
    EXPECT_EQ(map->indexCapacity, 16u);
    EXPECT_EQ(map->entryCapacity, 12u);
    EXPECT_EQ(map->growThreshold, 12u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(GetHashMapValue(map, Key(i)), TagSmallInt(i)) << i;
}

TEST_F(HashMapTest, OrderSurvivesGrowthAndEveryKeyIsFound) {
    const int n = 5000;
    std::vector<uint64_t> expected;
    for (int i = 0; i < n; i++) {
        // Hashes that differ only in high bits stress the slot mixing.
        uint64_t h = uint64_t(i) << 40 | uint64_t(i & 3);
        PutHashMapEntry(map, 0, h, TagSmallInt(i), 1);
        expected.push_back(h);
    }
    EXPECT_EQ(CountHashMapEntries(map), uint32_t(n));
    // An index of 4096 has room for 3072 entries, too few for 5000; 8192 has room for 6144.
    EXPECT_EQ(map->indexCapacity, 8192u);
    EXPECT_EQ(Order(map), expected);
    for (int i = 0; i < n; i++) {
        // The start value cannot be a valid entry number here, so a lookup that leaves it
        // unwritten is noticed. With nothing removed, the number equals the insertion position.
        uint32_t number = 0xdead;
        EXPECT_EQ(FindHashMapEntry(map, expected[size_t(i)], &number), TagSmallInt(i));
        EXPECT_EQ(number, uint32_t(i));
    }
    // The stored hashes have a number from 0 to 3 in their low 40 bits, so 12345 is not among
    // them.
    EXPECT_EQ(GetHashMapValue(map, 12345), VALUE_NONE);
}

TEST_F(HashMapTest, RePutKeepsPositionAndReleasesTheReplacedPair) {
    Value oldKey = NewString("alpha-key");
    Value oldValue = NewString("old value text");
    // The map takes over the reference from NewString. This extra one keeps the cells readable
    // after the map lets go of them.
    RetainValue(oldKey);
    RetainValue(oldValue);
    uint64_t h = StringHash(AsCell(oldKey));
    PutHashMapEntry(map, 0, Key(0), TagSmallInt(0), 1);
    PutHashMapEntry(map, oldKey, h, oldValue, 1);
    PutHashMapEntry(map, 0, Key(2), TagSmallInt(2), 1);

    Value newKey = NewString("alpha-key");
    // The text and hash are equal but the cell is a new one. The map replaces the key as well as
    // the value and releases both old cells.
    PutHashMapEntry(map, newKey, h, TagSmallInt(99), 1);
    EXPECT_EQ(AsCell(oldKey)->refCount, 1);  // only the test's own reference is left
    EXPECT_EQ(AsCell(oldValue)->refCount, 1);
    EXPECT_EQ(Order(map), (std::vector<uint64_t>{Key(0), h, Key(2)}));
    EXPECT_EQ(map->entries[1].key, newKey);

    // Without the release flag the caller keeps the old pair.
    Value other = NewString("another value");
    // The last argument decides who drops the replaced pair. With 0 the string's only reference
    // passes back to the test when the next line overwrites it, and the test releases it.
    PutHashMapEntry(map, 0, Key(0), other, 0);
    PutHashMapEntry(map, 0, Key(0), TagSmallInt(0), 0);
    EXPECT_EQ(AsCell(other)->refCount, 1);
    ReleaseValue(other);
    ReleaseValue(oldKey);
    ReleaseValue(oldValue);
}

TEST_F(HashMapTest, RemovedAndPutAgainGoesToTheEnd) {
    for (int i = 0; i < 4; i++) PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1);
    EXPECT_EQ(RemoveHashMapEntry(map, Key(1), 1), 1);
    // A second removal finds nothing and returns 0.
    EXPECT_EQ(RemoveHashMapEntry(map, Key(1), 1), 0);
    EXPECT_EQ(GetHashMapValue(map, Key(1)), VALUE_NONE);
    // The old position is not used again: the key gets a fresh entry behind Key(3).
    PutHashMapEntry(map, 0, Key(1), TagSmallInt(10), 1);
    EXPECT_EQ(Order(map), (std::vector<uint64_t>{Key(0), Key(2), Key(3), Key(1)}));
    EXPECT_EQ(GetHashMapValue(map, Key(1)), TagSmallInt(10));
}

TEST_F(HashMapTest, TombstonesAreDroppedByTheNextInsert) {
    for (int i = 0; i < 6; i++) PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1);
    for (int i : {0, 2, 4}) EXPECT_EQ(RemoveHashMapEntry(map, Key(i), 1), 1);
    // Removal never moves entries.
    EXPECT_TRUE(IsInline(map));
    // usedEntries counts deleted entries too, so it stays at 6 while three are live.
    EXPECT_EQ(map->usedEntries, 6u);
    EXPECT_EQ(CountHashMapEntries(map), 3u);
    EXPECT_EQ(Order(map), (std::vector<uint64_t>{Key(1), Key(3), Key(5)}));
    // 3 deleted entries exceed a quarter of 8 slots: the insert rebuilds to 16.
    PutHashMapEntry(map, 0, Key(6), TagSmallInt(6), 1);
    EXPECT_EQ(map->indexCapacity, 16u);
    // The rebuild copies just the three live entries, and the new one makes four.
    EXPECT_EQ(map->usedEntries, 4u);
    EXPECT_EQ(Order(map), (std::vector<uint64_t>{Key(1), Key(3), Key(5), Key(6)}));
    for (int i : {1, 3, 5, 6}) EXPECT_EQ(GetHashMapValue(map, Key(i)), TagSmallInt(i));
}

TEST_F(HashMapTest, ReplacingDoesNotRebuildEvenWithTombstones) {
    for (int i = 0; i < 6; i++) PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1);
    for (int i : {0, 2, 4}) RemoveHashMapEntry(map, Key(i), 1);
    // The same three deleted entries as in the test above, but an existing key needs no new entry,
    // so nothing is rebuilt and Key(3) stays at index 3.
    PutHashMapEntry(map, 0, Key(3), TagSmallInt(33), 1);
    EXPECT_TRUE(IsInline(map));
    EXPECT_EQ(map->entries[3].value, TagSmallInt(33));
}

TEST_F(HashMapTest, RemovingDuringIterationVisitsEverySurvivorOnce) {
    const int n = 300;
    for (int i = 0; i < n; i++) PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1);
    std::multiset<int> visited;
    std::set<int> removed;
    HashMapIterator it;
    BeginHashMapIteration(&it, map);
    while (AdvanceHashMapIterator(&it)) {
        // The stored value is the key's index, which tells which key the iterator is on.
        int i = int(SmallIntValue(it.value));
        visited.insert(i);
        // Remove the current entry, one behind and one ahead; enough tombstones
        // pile up that an eager rebuild would shift entries under the cursor.
        for (int victim : {i, i - 1, i + 2}) {
            // Skips numbers outside the map and spares the multiples of 3. At i = 0 only 2 is
            // removed; at i = 1 only 1; at i = 3 the victim 2 is already gone and 5 goes.
            if (victim < 0 || victim >= n || victim % 3 == 0) continue;
            if (RemoveHashMapEntry(map, Key(victim), 1)) removed.insert(victim);
        }
        // Keys divisible by 3 are never removed; replacing one stays in place.
        if (i % 3 == 0) {
            EXPECT_EQ(PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1), 1);
        }
    }
    for (int i = 0; i < n; i++) {
        // A key may be missed just when it was removed ahead of the cursor, as 2 and 5 are. Any
        // other key must be seen exactly once, even if it was removed during its own visit.
        bool removedBeforeVisit = removed.count(i) && !visited.count(i);
        EXPECT_EQ(visited.count(i), removedBeforeVisit ? 0u : 1u) << i;
    }
    for (int i = 0; i < n; i++) EXPECT_EQ(HasHashMapValue(map, Key(i)), removed.count(i) ? 0 : 1);

    // The cursor walk of the embedding interface is just as safe.
    std::vector<int> survivors;
    // The walk keeps its place in this number alone and starts from 0.
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(map, &cursor)) {
        int i = int(SmallIntValue(e->value));
        survivors.push_back(i);
        // The entry is removed last, after its value has been read; e is not used again
        // afterwards.
        RemoveHashMapEntry(map, e->hash, 1);
    }
    EXPECT_EQ(survivors.size(), size_t(n) - removed.size());
    // Keys went in by rising index, so a walk in insertion order must give rising numbers.
    EXPECT_TRUE(std::is_sorted(survivors.begin(), survivors.end()));
    EXPECT_EQ(CountHashMapEntries(map), 0u);
}

TEST_F(HashMapTest, ItemLimitRefusesAndReleasesTheNewPair) {
    // Five is below the six inline entries, so it is the limit that refuses the next put and not a
    // lack of room.
    g_maxItems = 5;
    for (int i = 0; i < 5; i++) EXPECT_EQ(PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1), 1);
    Value key = NewString("refused key");
    Value value = NewString("refused value");
    // The put uses up one reference to each cell even when it refuses them, so their counts drop
    // from 2 to 1.
    RetainValue(key);
    RetainValue(value);
    // Emptied first, so that the comparison below proves exactly one raise.
    test::RaisedCodes().clear();
    EXPECT_EQ(PutHashMapEntry(map, key, StringHash(AsCell(key)), value, 1), 0);
    EXPECT_EQ(test::RaisedCodes(), std::vector<int>{ERR_SIZE_LIMIT});
    EXPECT_STREQ(ErrorMessage(ERR_SIZE_LIMIT), "Array/Object: maximum items exceeded");
    EXPECT_EQ(CountHashMapEntries(map), 5u);
    EXPECT_EQ(AsCell(key)->refCount, 1);
    EXPECT_EQ(AsCell(value)->refCount, 1);
    // Replacing an existing key at the limit still works.
    EXPECT_EQ(PutHashMapEntry(map, 0, Key(2), TagSmallInt(22), 1), 1);
    EXPECT_EQ(GetHashMapValue(map, Key(2)), TagSmallInt(22));
    ReleaseValue(key);
    ReleaseValue(value);
}

TEST_F(HashMapTest, NullMapsAndNullValues) {
    EXPECT_EQ(GetHashMapValue(nullptr, 1), VALUE_NONE);
    EXPECT_EQ(CountHashMapEntries(nullptr), 0u);
    EXPECT_EQ(HasHashMapValue(nullptr, 1), 0);
    EXPECT_EQ(RemoveHashMapEntry(nullptr, 1, 1), 0);
    uint32_t cursor = 0;
    EXPECT_EQ(NextHashMapEntry(nullptr, &cursor), nullptr);
    EXPECT_EQ(NextHashMapEntry(map, nullptr), nullptr);
    Value dropped = NewString("given to no map");
    RetainValue(dropped);
    // There is no map to store into, yet the reference passed in is released all the same. Callers
    // need not clean up after a failed put.
    EXPECT_EQ(PutHashMapEntry(nullptr, 0, 1, dropped, 1), 0);
    EXPECT_EQ(AsCell(dropped)->refCount, 1);
    ReleaseValue(dropped);

    PutHashMapEntry(map, 0, Key(0), VALUE_NONE, 1);
    // An entry holding VALUE_NONE takes up room and is counted, but a lookup cannot tell it from a
    // missing key.
    EXPECT_EQ(HasHashMapValue(map, Key(0)), 0);
    EXPECT_EQ(GetHashMapValue(map, Key(0)), VALUE_NONE);
    EXPECT_EQ(CountHashMapEntries(map), 1u);
}

TEST_F(HashMapTest, ClearKeepsCapacityAndReleases) {
    Value v = NewString("value that is released");
    RetainValue(v);
    for (int i = 0; i < 20; i++) PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1);
    PutHashMapEntry(map, 0, Key(20), v, 1);
    // With 21 entries the index has grown past its first size, so an unchanged capacity shows that
    // clearing does not go back to the inline layout.
    uint32_t capacity = map->indexCapacity;
    ClearHashMap(map, 1);
    EXPECT_EQ(AsCell(v)->refCount, 1);
    EXPECT_EQ(CountHashMapEntries(map), 0u);
    EXPECT_EQ(map->indexCapacity, capacity);
    EXPECT_EQ(GetHashMapValue(map, Key(3)), VALUE_NONE);
    PutHashMapEntry(map, 0, Key(3), TagSmallInt(3), 1);
    // The old order is forgotten too: the key put after the clear is the first and only one.
    EXPECT_EQ(Order(map), std::vector<uint64_t>{Key(3)});
    ReleaseValue(v);
}

TEST_F(HashMapTest, ReserveAvoidsLaterRebuilds) {
    ReserveHashMap(map, 100);
    EXPECT_EQ(map->indexCapacity, 256u);  // 128 * 0.75 = 96 < 100
    HashMapEntry* entries = map->entries;
    for (int i = 0; i < 100; i++) PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1);
    // The same address after 100 puts means that no rebuild took place on the way.
    EXPECT_EQ(map->entries, entries);
    ReserveHashMap(map, 50);  // already room: nothing changes
    EXPECT_EQ(map->entries, entries);
}

TEST_F(HashMapTest, ResizeNeverMakesAnIndexTooSmallForTheEntries) {
    for (int i = 0; i < 100; i++) PutHashMapEntry(map, 0, Key(i), TagSmallInt(i), 1);
    RemoveHashMapEntry(map, Key(50), 1);
    ResizeHashMap(map, 20);  // too small and not a power of two
    // Of 100 entries 99 are live, and the requested 20 could not hold them, so the size must be
    // raised. Without a free slot, a search for an absent key would have nowhere to stop.
    EXPECT_GE(map->growThreshold, 99u);
    // A power of two has a single bit set, so masking it with itself minus one gives 0.
    EXPECT_EQ(map->indexCapacity & (map->indexCapacity - 1), 0u);
    // The rebuild has dropped the deleted entry, leaving just the live ones.
    EXPECT_EQ(map->usedEntries, 99u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(HasHashMapValue(map, Key(i)), i == 50 ? 0 : 1) << i;
    EXPECT_EQ(GetHashMapValue(map, 777), VALUE_NONE);  // a miss must end its probe
}

TEST_F(HashMapTest, OrderDoesNotDependOnTheSeed) {
    std::vector<std::vector<uint64_t>> orders;
    uint64_t saved = HASH_SEED;
    for (uint64_t seed : {1ull, 0x123456789abcdefull, ~0ull}) {
        // Set before the map is made and kept until it is freed, so each map lives under one seed.
        // The fixture's own map stays empty throughout.
        HASH_SEED = seed;
        HashMap* m = NewHashMap();
        // 7 and 200 share no factor, so each of the 200 keys is put exactly once, in the order 0,
        // 7, 14 and so on.
        for (int i = 0; i < 200; i++) PutHashMapEntry(m, 0, Key(i * 7 % 200), TagSmallInt(i), 1);
        for (int i = 0; i < 200; i += 3) RemoveHashMapEntry(m, Key(i), 1);
        // Of these 30 keys the ten multiples of 3 were removed and go to the end; the other 20 are
        // replaced where they stand.
        for (int i = 0; i < 30; i++) PutHashMapEntry(m, 0, Key(i), TagSmallInt(i), 1);
        orders.push_back(Order(m));
        // The keys are 0 and the values small integers, so no cells need releasing.
        FreeHashMap(m);
    }
    HASH_SEED = saved;
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_EQ(orders[0], orders[2]);
}

TEST_F(HashMapTest, RandomOperationsMatchAnOrderedModel) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937_64 rng(12345);
    std::vector<std::pair<uint64_t, int64_t>> model;  // insertion order
    for (int step = 0; step < 40000; step++) {
        uint64_t h = rng() % 600;  // small key space: many replaces and removals
        auto at = std::find_if(model.begin(), model.end(), [&](auto& p) { return p.first == h; });
        // Two cases out of three put and one removes, so the map fills up while entries keep being
        // deleted.
        switch (rng() % 3) {
            case 0:
            case 1:
                PutHashMapEntry(map, 0, h, TagSmallInt(step), 1);
                // Follows the map's rule: a known key keeps its place and gets the new value, an
                // unknown one goes to the end.
                if (at != model.end()) {
                    at->second = step;
                } else {
                    model.push_back({h, step});
                }
                break;
            default:
                EXPECT_EQ(RemoveHashMapEntry(map, h, 1), at != model.end() ? 1 : 0);
                // Erasing closes the gap without changing the order of the rest, as skipping a
                // deleted entry does in the map.
                if (at != model.end()) model.erase(at);
                break;
        }
    }
    ASSERT_EQ(CountHashMapEntries(map), model.size());
    HashMapIterator it;
    BeginHashMapIteration(&it, map);
    // Map and model are walked in step, so a missing, extra or misplaced entry shows at the first
    // difference.
    for (auto& [h, v] : model) {
        ASSERT_TRUE(AdvanceHashMapIterator(&it));
        EXPECT_EQ(it.hash, h);
        EXPECT_EQ(it.value, TagSmallInt(v));
        EXPECT_EQ(GetHashMapValue(map, h), TagSmallInt(v));
    }
    EXPECT_FALSE(AdvanceHashMapIterator(&it));
    // Once the walk has ended the iterator no longer points at an entry.
    EXPECT_EQ(it.entry, nullptr);
}

TEST_F(HashMapTest, ObjectFinaliserReleasesMembers) {
    Value key = NewString("member name");
    Value value = NewString("member value");
    RetainValue(key);
    RetainValue(value);
    HashMap* members = NewHashMap();
    PutHashMapEntry(members, key, StringHash(AsCell(key)), value, 1);
    PutHashMapEntry(members, 0, 7, NilValue(), 1);  // static values are skipped
    // A cell on the stack with just the type and the map pointer filled in. The finaliser may free
    // the map but not the cell itself.
    Cell object = {};
    object.type = TYPE_OBJECT;
    object.payloadB.p = members;
    FreeObjectMap(&object);
    // The pointer is cleared along with the map, so the cell does not keep the address of freed
    // memory.
    EXPECT_EQ(object.payloadB.p, nullptr);
    EXPECT_EQ(AsCell(key)->refCount, 1);
    EXPECT_EQ(AsCell(value)->refCount, 1);
    ReleaseValue(key);
    ReleaseValue(value);
}

}  // namespace
}  // namespace pelkor
