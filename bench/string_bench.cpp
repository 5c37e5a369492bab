// String appends in a loop: the in-place append of an unshared String Cell,
// StringBuilder, and std::string as the yardstick.
#include <benchmark/benchmark.h>

#include <string>

#include "core/slab.h"
#include "core/string.h"

namespace {

using namespace pelkor;

// Each benchmark builds a fresh target per iteration, grows it by the same number of appends,
// passes its length to DoNotOptimize so the work stays observable, and frees it before the next
// turn. Creating and freeing the target are therefore part of the measured time. Items processed
// is iterations times this count, so the reported rates are per append and can be compared across
// the four.
constexpr int APPENDS = 100000;

void BM_AppendStringInPlace(benchmark::State& state) {
    // One piece serves all the appends and outlives the timing loop, so making it is not measured.
    Value piece = NewString("piece");
    for (auto _ : state) {
        Value s = NewString("start of text");
        for (int i = 0; i < APPENDS; i++) AppendStringInPlace(s, piece);
        benchmark::DoNotOptimize(StringLength(AsCell(s)));
        ReleaseValue(s);
    }
    ReleaseValue(piece);
    state.SetItemsProcessed(state.iterations() * APPENDS);
}

void BM_AppendIntInPlace(benchmark::State& state) {
    for (auto _ : state) {
        Value s = NewString("start of text");
        // Written in decimal, 0 to 99999 come to 488890 digits, close to the 500000 bytes the
        // "piece" loops append.
        for (int i = 0; i < APPENDS; i++) AppendIntInPlace(s, i);
        benchmark::DoNotOptimize(StringLength(AsCell(s)));
        ReleaseValue(s);
    }
    state.SetItemsProcessed(state.iterations() * APPENDS);
}

void BM_StringBuilderAppend(benchmark::State& state) {
    for (auto _ : state) {
        StringBuilder sb;
        InitStringBuilder(&sb, 0);
        for (int i = 0; i < APPENDS; i++) AppendBuilderBytes(&sb, "piece", 5);
        benchmark::DoNotOptimize(sb.length);
        // The builder lives for one iteration, so it has to be freed here or every turn would
        // leave its buffer behind.
        FreeStringBuilder(&sb);
    }
    state.SetItemsProcessed(state.iterations() * APPENDS);
}

void BM_StdStringAppend(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < APPENDS; i++) s.append("piece", 5);
        benchmark::DoNotOptimize(s.size());
    }
    state.SetItemsProcessed(state.iterations() * APPENDS);
}

BENCHMARK(BM_AppendStringInPlace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendIntInPlace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringBuilderAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdStringAppend)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
