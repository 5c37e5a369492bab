// The debug adapter's own JSON: a reader that parses one message into a fixed
// pool of tokens, decoding strings in place so that it allocates nothing, and
// writer helpers that append to a StringBuilder.  Independent of the Json
// module.
#pragma once

#include <cstdint>

#include "core/string.h"

namespace pelkor {

enum DapJsonKind : int32_t {
    DAP_JSON_NULL = 0,
    DAP_JSON_BOOL = 1,
    DAP_JSON_NUMBER = 2,
    DAP_JSON_STRING = 3,
    DAP_JSON_ARRAY = 4,
    DAP_JSON_OBJECT = 5,
};

struct DapJsonToken {
    int32_t kind;
    double number;        // the number; 1 or 0 for a bool
    const char* text;     // a string's decoded bytes inside the message buffer
    int32_t firstChild;   // -1 when none
    int32_t nextSibling;  // -1 when none
    const char* key;      // an object member's decoded name, else null
};

constexpr int32_t DAP_JSON_MAX_TOKENS = 2048;

struct DapJsonParser {
    DapJsonToken tokens[DAP_JSON_MAX_TOKENS];
    int32_t count;
    int32_t overflow;
};

// The index of the root token, or -1 when the text does not start with a valid
// value or the pool overflowed.  The text must be writable and NUL-terminated
// after length bytes; bytes after the first complete value are ignored.
int32_t ParseDapJson(DapJsonParser* parser, char* text, uint64_t length);

// Lookups by the first member named key; a member of another kind gives the
// default even when a later one would fit.
int32_t GetJsonMember(const DapJsonParser* parser, int32_t object, const char* key);
const char* GetJsonString(const DapJsonParser* parser, int32_t object, const char* key,
                          const char* fallback);
int64_t GetJsonNumber(const DapJsonParser* parser, int32_t object, const char* key,
                      int64_t fallback);
int32_t GetJsonBool(const DapJsonParser* parser, int32_t object, const char* key, int32_t fallback);
int32_t JsonArrayLength(const DapJsonParser* parser, int32_t array);
int32_t JsonArrayElement(const DapJsonParser* parser, int32_t array, int32_t index);

void WriteJsonString(StringBuilder* sb, const char* text);
void WriteJsonStringMember(StringBuilder* sb, const char* key, const char* text);
void WriteJsonNumberMember(StringBuilder* sb, const char* key, double number);
void WriteJsonBoolMember(StringBuilder* sb, const char* key, int flag);

}  // namespace pelkor
