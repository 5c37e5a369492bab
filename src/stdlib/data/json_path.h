// The JSON path language: its compiler, the streaming selector over JSON text,
// and reading and writing by path in script values.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "stdlib/data/json_parse.h"

namespace pelkor {

constexpr uint32_t JSON_PATH_MAX_TEXT = 0x2000000;
constexpr int JSON_PATH_MAX_SEGMENTS = 4096;
constexpr uint32_t JSON_PATH_MAX_NAME = 8192;
constexpr uint32_t JSON_WILDCARD_MAX_RESULTS = 100000;

constexpr int64_t JSON_SEGMENT_NAME = -1;         // name "*": the member wildcard
constexpr int64_t JSON_SEGMENT_ANY_ELEMENT = -2;  // "[*]"

struct JsonPathSegment {
    char* name;     // owned, NUL-terminated; NULL for indexes and [*]
    int64_t index;  // >= 0 an element, or one of the markers above
};

struct JsonPath {
    JsonPathSegment* segments;
    int count;
};

// NULL when the text is malformed or too long.
JsonPath* CompileJsonPath(const char* text, uint32_t length);
void FreeJsonPath(JsonPath* path);

// The value the path selects at the parser's cursor (owned), or NULL.
Value SelectJsonPath(JsonParser* p, const JsonPath* path, int i);

// Reading and writing by path in values (see json_path.cpp).
Value JsonPathGet(const JsonPath* path, int i, Value v);
Value JsonPathChild(Value container, const JsonPathSegment& s);
bool JsonPathSetChild(Value container, const JsonPathSegment& s, Value v);

}  // namespace pelkor
