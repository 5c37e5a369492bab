// The strict JSON reader shared by the Json members: values from text, and the
// skimming of values that a path selector passes over without building them.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

constexpr int JSON_MAX_DEPTH = 256;
constexpr int32_t MAX_JSON_NODES = 0x400000;
constexpr uint32_t JSON_MAX_STRING = 0x8000000;

struct JsonParser {
    const char* start;
    const char* cursor;
    const char* end;  // start + the text's byte length
    int32_t nodes;    // values, array elements and object members so far
    bool error;
};

inline JsonParser MakeJsonParser(const char* bytes, uint32_t length) {
    return {bytes, bytes, bytes + length, 0, false};
}

inline void SkipJsonWhitespace(JsonParser* p) {
    while (p->cursor < p->end) {
        const char c = *p->cursor;
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        p->cursor++;
    }
}

// One value at the cursor: owned, or NULL with the error flag set.
Value JsonParseValue(JsonParser* p, int depth);
// Parses a whole text that must hold one value with only whitespace around
// it; NULL when it does not.
Value JsonParseText(JsonParser* p);
// The string at the cursor (which must be a double quote), as an owned String.
Value JsonParseString(JsonParser* p);

// Move the cursor over one value or one string without building anything;
// the shape is checked only roughly (see json_parse.cpp).
void SkipJsonValue(JsonParser* p, int depth);
void SkipJsonString(JsonParser* p);

}  // namespace pelkor
