// libFuzzer target: arbitrary bytes through the JSON reader; what it accepts
// is written back (compact, pretty and sorted), must read again, and settles
// to one text.  The first line of the input also serves as a path for the streaming
// selector over the rest.  The sanitizers report crashes, leaks and undefined
// behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/error.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/string.h"
#include "stdlib/data/json_parse.h"
#include "stdlib/data/json_path.h"
#include "stdlib/data/json_write.h"

namespace {

void IgnoreRaise(int, const char*) {}

void Setup() {
    if (pelkor::g_allocator) return;
    pelkor::g_allocator = pelkor::NewAllocatorState();
    pelkor::InitAllocatorRing(pelkor::g_allocator, 1024);
    pelkor::g_throwHook = IgnoreRaise;
}

pelkor::Value Write(pelkor::Value v, bool pretty, bool sorted) {
    pelkor::JsonWriter w;
    pelkor::InitJsonWriter(&w, pretty, sorted);
    pelkor::JsonWriteValue(&w, v, 0);
    if (w.error) {
        pelkor::FreeStringBuilder(&w.out);
        return pelkor::VALUE_NONE;
    }
    pelkor::Value text = pelkor::FinishStringBuilder(&w.out);
    pelkor::FreeStringBuilder(&w.out);
    return text;
}

// The text read again; aborts when the reader refuses what the writer wrote.
pelkor::Value Reread(pelkor::Value text) {
    const pelkor::Cell* c = pelkor::AsCell(text);
    pelkor::JsonParser p = pelkor::MakeJsonParser(pelkor::StringBytes(c), pelkor::StringLength(c));
    pelkor::Value v = pelkor::JsonParseText(&p);
    if (!v) std::abort();
    return v;
}

// After one write and read the text is stable (the first read may still turn
// a float -0 into the integer 0).
void RoundTrip(pelkor::Value v, bool pretty, bool sorted) {
    pelkor::Value first = Write(v, pretty, sorted);
    if (!pelkor::IsString(first)) return;
    pelkor::Value a = Reread(first);
    pelkor::Value second = Write(a, pretty, sorted);
    pelkor::Value b = Reread(second);
    pelkor::Value third = Write(b, pretty, sorted);
    if (!pelkor::ValuesEqual(second, third)) std::abort();
    for (pelkor::Value x : {first, a, second, b, third}) pelkor::ReleaseValue(x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    const char* text = reinterpret_cast<const char*>(data);
    pelkor::JsonParser p = pelkor::MakeJsonParser(text, uint32_t(size));
    pelkor::Value v = pelkor::JsonParseText(&p);
    if (v) {
        RoundTrip(v, false, false);
        RoundTrip(v, true, false);
        RoundTrip(v, false, true);
        pelkor::ReleaseValue(v);
    }
    const char* nl = static_cast<const char*>(std::memchr(text, '\n', size));
    if (nl) {
        pelkor::JsonPath* path = pelkor::CompileJsonPath(text, uint32_t(nl - text));
        if (path) {
            pelkor::JsonParser q =
                pelkor::MakeJsonParser(nl + 1, uint32_t(size - size_t(nl + 1 - text)));
            pelkor::ReleaseValue(pelkor::SelectJsonPath(&q, path, 0));
            pelkor::FreeJsonPath(path);
        }
    }
    pelkor::FlushNumberCache();
    pelkor::FlushFreeLists();
    return 0;
}
