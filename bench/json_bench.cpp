// JSON throughput: a generated document (nested objects, arrays, numbers and
// escaped strings) read and written through the Json module's parser and
// writer.  bench/scripts/json.sh runs it beside Python's json module.
//   json_bench generate FILE [MB]   writes the document
//   json_bench parse FILE [RUNS]    median parse throughput in MB/s
//   json_bench stringify FILE [RUNS] median stringify throughput in MB/s
//   json_bench parse-once FILE      one parse, for peak-memory measurements
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/slab.h"
#include "core/string.h"
#include "stdlib/data/json_parse.h"
#include "stdlib/data/json_write.h"

using namespace pelkor;

namespace {

// Generates a JSON file, or reads one fully into memory and times parsing or writing it. The
// generate mode works on plain strings and returns before the allocator is set up; the other modes
// need that allocator in place before their first Parse. Each timed run adds one MB/s figure to a
// list, and only the median is printed. The stringify mode parses once up front and then writes
// that same value on every run.
std::string Generate(size_t bytes) {
    std::string out = "[";
    uint64_t seed = 12345;
    auto next = [&seed] {
        // The product wraps modulo 2^64, which is how this generator is meant to step. The low
        // bits of such a sequence repeat after short periods, so only the top 31 are returned. The
        // seed is fixed, so runs of the same build produce the same document.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 33;
    };
    // The size is tested before each record, so the text can pass the target by up to one record
    // and the closing bracket. A target of 0 gives "[]".
    for (int record = 0; out.size() < bytes; record++) {
        // Writing the comma before each record but the first avoids a trailing comma, which JSON
        // does not allow.
        if (record) out += ",";
        char buf[512];
        std::snprintf(
            buf, sizeof buf,
            "{\"id\":%d,\"name\":\"user \\\"%llu\\\"\\n\\u00e9\",\"score\":%.6f,"
            "\"bio\":\"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
            "eiusmod tempor incididunt ut labore et dolore magna aliqua.\\tUt enim ad minim "
            "veniam, quis nostrud exercitation \\\"ullamco\\\" laboris.\","
            "\"tags\":[\"a\",\"b\\\\c\",\"d\"],\"nested\":{\"x\":%llu,\"y\":[%llu,%llu,%llu],"
            "\"ok\":%s,\"none\":null}}",
            record, (unsigned long long)next(), double(next() % 100000) / 7.0,
            (unsigned long long)next() % 1000, (unsigned long long)next() % 100,
            (unsigned long long)next() % 100, (unsigned long long)next() % 100,
            next() % 2 ? "true" : "false");
        out += buf;
    }
    out += "]";
    return out;
}

// Ends the process with status 1 when the file can't be opened, so callers need no error check.
std::string ReadFile(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    std::string text;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The length is narrowed to 32 bits, so the text must be under 4 GiB. A zero Value means the text
// was refused.
Value Parse(const std::string& text) {
    JsonParser p = MakeJsonParser(text.data(), uint32_t(text.size()));
    return JsonParseText(&p);
}

// Takes a copy, so sorting leaves the caller's list as it was. The list must not be empty; with an
// even count the upper middle is taken, v[2] of four.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s generate|parse|stringify|parse-once FILE [N]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "generate") {
        const size_t mb = argc > 3 ? size_t(std::atoi(argv[3])) : 20;
        // The shift turns MB into bytes: 20 becomes 20,971,520.
        std::string text = Generate(mb << 20);
        FILE* f = std::fopen(argv[2], "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return 0;
    }
    g_allocator = NewAllocatorState();
    InitAllocatorRing(g_allocator, 1024);
    const std::string text = ReadFile(argv[2]);
    const double mb = double(text.size()) / (1 << 20);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (mode == "parse-once") {
        Value v = Parse(text);
        std::printf("%s\n", v ? "parsed" : "refused");
        return v ? 0 : 1;
    }
    std::vector<double> rates;
    // Parsed before the loop, so the stringify rates hold no parse time.
    Value doc = mode == "stringify" ? Parse(text) : VALUE_NONE;
    for (int i = 0; i < runs; i++) {
        auto start = std::chrono::steady_clock::now();
        if (mode == "parse") {
            Value v = Parse(text);
            if (!v) return 1;
            // The rate is taken before the value is released, so freeing the document is not
            // counted. The stringify branch does the same with its output buffer.
            rates.push_back(mb / Seconds(start));
            ReleaseValue(v);
        } else {
            // A new writer for each run means that building up the output from nothing is timed
            // every time.
            JsonWriter w;
            InitJsonWriter(&w, false, false);
            JsonWriteValue(&w, doc, 0);
            rates.push_back(mb / Seconds(start));
            FreeStringBuilder(&w.out);
        }
    }
    std::printf("%.1f\n", Median(rates));
    return 0;
}
