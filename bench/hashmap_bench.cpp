// HashMap against std::unordered_map in the same run: inserting and looking up
// 1,000,000 int keys (an int's key hash is its value).  Two key sets: the dense
// ints 0..N-1 and random 64-bit ints; lookups go in a shuffled order (and, for
// the dense set, also in insertion order).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/hashmap.h"

namespace {

using namespace pelkor;

// Fills and searches both map types with the same key vectors, so the rows of one run can be set
// against each other. InsertKeys supplies the insertion order and LookupKeys the order of the
// searches; both build their vectors once, in function-local statics, and later calls share them.
// The insert benchmarks time a whole map life from empty to freed, while the lookup benchmarks
// fill the map before the clock runs. The template argument picks the key set.
constexpr int64_t N = 1000000;

enum KeySet { DENSE, DENSE_IN_ORDER, RANDOM };

const std::vector<uint64_t>& InsertKeys(KeySet set) {
    static std::vector<uint64_t> dense = [] {
        std::vector<uint64_t> k(N);
        std::iota(k.begin(), k.end(), 0);
        return k;
    }();
    static std::vector<uint64_t> random = [] {
        std::vector<uint64_t> k(N);
        std::mt19937_64 rng(7);
        // The shift leaves 60 bits, so keys run from 0 to 2^60 - 1 and the later cast to int64_t
        // never turns one negative. The fixed seed gives the same keys in every run.
        for (uint64_t& x : k) x = rng() >> 4;  // stays a small int
        return k;
    }();
    // DENSE_IN_ORDER differs from DENSE only in lookup order, so both insert the same vector.
    return set == RANDOM ? random : dense;
}

const std::vector<uint64_t>& LookupKeys(KeySet set) {
    static std::vector<uint64_t> denseShuffled = [] {
        std::vector<uint64_t> k = InsertKeys(DENSE);
        // The same seed and length as in the random set below give both the same permutation. The
        // two shuffled lookups therefore differ in their key values, not in how the order jumps
        // about.
        std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
        return k;
    }();
    static std::vector<uint64_t> randomShuffled = [] {
        std::vector<uint64_t> k = InsertKeys(RANDOM);
        std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
        return k;
    }();
    switch (set) {
        case DENSE:
            return denseShuffled;
        case RANDOM:
            return randomShuffled;
        default:
            // DENSE_IN_ORDER ends up here and walks the keys just as they were inserted.
            return InsertKeys(DENSE);
    }
}

template <KeySet set>
void BM_HashMapInsert(benchmark::State& state) {
    for (auto _ : state) {
        HashMap* m = NewHashMap();
        // The key is passed as its own hash, so no hashing step is part of the measured time.
        for (uint64_t k : InsertKeys(set)) PutHashMapEntry(m, 0, k, TagSmallInt(int64_t(k)), 0);
        benchmark::DoNotOptimize(m->liveCount);
        FreeHashMap(m);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

template <KeySet set>
void BM_UnorderedMapInsert(benchmark::State& state) {
    for (auto _ : state) {
        // The map is destroyed at the end of each turn, inside the timed loop, which matches the
        // FreeHashMap call in the benchmark above.
        std::unordered_map<uint64_t, Value> m;
        for (uint64_t k : InsertKeys(set)) m[k] = TagSmallInt(int64_t(k));
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * N);
}

template <KeySet set>
void BM_HashMapLookup(benchmark::State& state) {
    HashMap* m = NewHashMap();
    for (uint64_t k : InsertKeys(set)) PutHashMapEntry(m, 0, k, TagSmallInt(int64_t(k)), 0);
    const std::vector<uint64_t>& order = LookupKeys(set);
    for (auto _ : state) {
        uint64_t sum = 0;
        // The sum only keeps the lookups from being optimized away. It is unsigned, so wrapping
        // past 2^64 is harmless.
        for (uint64_t k : order) sum += GetHashMapValue(m, k);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * N);
    FreeHashMap(m);
}

template <KeySet set>
void BM_UnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<uint64_t, Value> m;
    for (uint64_t k : InsertKeys(set)) m[k] = TagSmallInt(int64_t(k));
    const std::vector<uint64_t>& order = LookupKeys(set);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t k : order) {
            auto it = m.find(k);
            // Every key in the order was inserted, so the zero branch is not expected to run; the
            // test keeps the dereference valid.
            sum += it == m.end() ? 0 : it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * N);
}

// Adjacent string literals join, so BM_HashMapInsert with "dense" is reported as
// "BM_HashMapInsert/dense" instead of under its template argument.
#define MAP_BENCH(fn, set, name) \
    BENCHMARK(fn<set>)->Name(#fn "/" name)->Unit(benchmark::kMillisecond)
MAP_BENCH(BM_HashMapInsert, DENSE, "dense");
MAP_BENCH(BM_UnorderedMapInsert, DENSE, "dense");
MAP_BENCH(BM_HashMapInsert, RANDOM, "random");
MAP_BENCH(BM_UnorderedMapInsert, RANDOM, "random");
MAP_BENCH(BM_HashMapLookup, DENSE, "dense_shuffled");
MAP_BENCH(BM_UnorderedMapLookup, DENSE, "dense_shuffled");
MAP_BENCH(BM_HashMapLookup, RANDOM, "random_shuffled");
MAP_BENCH(BM_UnorderedMapLookup, RANDOM, "random_shuffled");
MAP_BENCH(BM_HashMapLookup, DENSE_IN_ORDER, "dense_in_order");
MAP_BENCH(BM_UnorderedMapLookup, DENSE_IN_ORDER, "dense_in_order");

}  // namespace

BENCHMARK_MAIN();
