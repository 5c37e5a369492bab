// The JSON writer of the Json members: compact, pretty and sorted-key forms.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "core/value.h"

namespace pelkor {

constexpr uint64_t JSON_MAX_OUTPUT = 0x8000000;
// The output cap in force (tests lower it).
extern uint64_t g_jsonMaxOutput;

enum JsonWriteError : int {
    JSON_WRITE_OK = 0,
    JSON_WRITE_CYCLE = 1,
    JSON_WRITE_TOO_DEEP = 2,
    JSON_WRITE_TOO_LARGE = 3,  // the output would pass JSON_MAX_OUTPUT
};

struct JsonWriter {
    StringBuilder out;
    bool pretty;
    bool sortedKeys;
    int error;        // JsonWriteError
    Value path[258];  // the containers from the top value to the one being written
    int pathDepth;
};

void InitJsonWriter(JsonWriter* w, bool pretty, bool sortedKeys);
void JsonWriteValue(JsonWriter* w, Value v, int level);
// Raises the writer's error with "<member>: value contains a reference cycle"
// (or its element/nesting/size counterparts) and gives nil; else the text.
// The writer's builder is freed either way.
Value FinishJsonWriter(JsonWriter* w, const char* member, const char* what);

}  // namespace pelkor
