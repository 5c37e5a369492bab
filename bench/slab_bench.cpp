// Cell allocation and release against malloc/free of 32 bytes, and boxing of
// ints beyond the small range.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/slab.h"
#include "core/value.h"

namespace {

using namespace pelkor;

// Compares three ways of getting and giving back small objects. Each turn makes a batch of 1000
// and only then releases it, so the allocator has to supply many live objects instead of reusing
// the one just freed. Rates are per object, each counted as one allocation plus one release.
constexpr int kBatch = 1000;

void BM_CellAllocRelease(benchmark::State& state) {
    std::vector<Cell*> cells(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            Cell* c = AllocCell();
            c->type = TYPE_POINTER;
            cells[i] = c;
        }
        benchmark::DoNotOptimize(cells.data());
        for (int i = 0; i < kBatch; i++) ReleaseValue(FromCell(cells[i]));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CellAllocRelease);

void BM_Malloc32Free(benchmark::State& state) {
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            void* p = std::malloc(32);
            benchmark::DoNotOptimize(p);
            // Touches the block, much as the cell benchmark writes its type field.
            static_cast<char*>(p)[8] = 1;
            blocks[i] = p;
        }
        benchmark::DoNotOptimize(blocks.data());
        for (int i = 0; i < kBatch; i++) std::free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Malloc32Free);

void BM_BoxedIntMakeRelease(benchmark::State& state) {
    std::vector<Value> values(kBatch);
    // Values from 2^61 to 2^61 + 999 are too large for a small int, so each MakeInt has to box its
    // number.
    int64_t base = int64_t(1) << 61;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) values[i] = MakeInt(base + i);
        benchmark::DoNotOptimize(values.data());
        for (int i = 0; i < kBatch; i++) ReleaseValue(values[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BoxedIntMakeRelease);

}  // namespace

BENCHMARK_MAIN();
