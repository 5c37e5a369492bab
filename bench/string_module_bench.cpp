// The String module through its member table: String.Format with three holes,
// and a 1 MiB Split/Join round trip.
#include <benchmark/benchmark.h>

#include <string>

#include "core/modules.h"
#include "core/slab.h"
#include "core/string.h"

namespace {

using namespace pelkor;

// Looks up a member's native handler by name and returns it, so the benchmarks call it directly
// with a Value array and a count, without running script code. Both do the lookup and build their
// inputs before the timing loop, and release each result inside it. The inputs are released once
// the loop is over.
BuiltinHandler Handler(const char* name) {
    return kStringModule.members[FindBuiltinMember(MOD_STRING, name)].handler.fn;
}

void BM_FormatThreeHoles(benchmark::State& state) {
    BuiltinHandler format = Handler("Format");
    // The template is args[0] and the other three values fill holes {0} to {2}, hence the count of
    // 4.
    Value args[4] = {NewString("{0} has {1,5} items at {2:F2} each"), NewString("Ann"), MakeInt(42),
                     MakeFloat(3.5)};
    for (auto _ : state) {
        Value r = format(args, 4);
        benchmark::DoNotOptimize(r);
        ReleaseValue(r);
    }
    for (Value v : args) ReleaseValue(v);
    state.SetItemsProcessed(state.iterations());
}

void BM_SplitJoin1MiB(benchmark::State& state) {
    BuiltinHandler split = Handler("Split");
    BuiltinHandler join = Handler("Join");
    std::string text;
    // The text stops at the first word that reaches 1 MiB: 132901 words, 1048578 bytes. It ends in
    // a comma, so Split must yield an empty last part for Join to restore the length.
    for (int i = 0; text.size() < (1u << 20); i++) text += "word" + std::to_string(i % 1000) + ",";
    Value subject = NewString(text.c_str());
    Value comma = NewString(",");
    for (auto _ : state) {
        Value splitArgs[2] = {subject, comma};
        Value parts = split(splitArgs, 2);
        Value joinArgs[2] = {parts, comma};
        Value back = join(joinArgs, 2);
        // Comparing lengths keeps the check cheap inside the timed loop; the releases below still
        // run after an error.
        if (StringLength(AsCell(back)) != text.size())
            state.SkipWithError("round trip changed the text");
        ReleaseValue(back);
        ReleaseValue(parts);
    }
    ReleaseValue(subject);
    ReleaseValue(comma);
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

BENCHMARK(BM_FormatThreeHoles);
BENCHMARK(BM_SplitJoin1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
