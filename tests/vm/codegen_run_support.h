// Helpers of the run test of the code generator's golden sources: a golden
// source read from its file, expressions evaluated in a scope, builtins that
// make the values a literal cannot, and a text form of results that tells
// the kinds apart (4 and 4.0, "4" and 4).
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/compile.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/print.h"
#include "core/scope.h"
#include "core/string.h"
#include "run_test_support.h"

namespace pelkor::test {

inline std::string ReadGoldenSource(const std::string& name) {
    std::ifstream in(std::string(PELKOR_TEST_DATA) + "/../compiler/codegen/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// MakeBlock(n): n zero bytes.  Zeros(n): a generic array of n int zeros.
inline Value MakeBlockBuiltin(Value* args, int) {
    return NewBlock(uint32_t(ValueToInt(args[0])), 1);
}
inline Value ZerosBuiltin(Value* args, int) {
    int64_t n = ValueToInt(args[0]);
    Value array = NewArray(uint32_t(n));
    for (int64_t i = 0; i < n; i++) AppendToArray(array, MakeInt(0), 0);
    return array;
}

inline void DefineTestBuiltins(Scope* scope) {
    DefineInScope(scope, HashName("MakeBlock"),
                  NewBuiltinFunction(reinterpret_cast<void*>(&MakeBlockBuiltin), 1, 0));
    DefineInScope(scope, HashName("Zeros"),
                  NewBuiltinFunction(reinterpret_cast<void*>(&ZerosBuiltin), 1, 0));
}

inline std::string FloatText(double d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", d);
    std::string text = buffer;
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

// Ints bare, floats always with a point or exponent, strings and chars
// quoted, arrays, blocks and objects with their elements.
inline std::string Show(Value v, int depth = 0) {
    if (v == VALUE_NONE) return "none";
    if (depth > 8) return "...";
    if (IsInt(v)) return std::to_string(ValueToInt(v));
    if (IsFloat(v)) return FloatText(ValueToFloat(v));
    if (IsBool(v)) return ValueToBool(v) ? "true" : "false";
    if (IsNil(v)) return "nil";
    if (IsChar(v)) {
        char text[8];
        return std::string("'") + ValueToText(v, text, sizeof text) + "'";
    }
    if (IsString(v)) return "\"" + std::string(StringBytes(AsCell(v)), AsCell(v)->aux) + "\"";
    if (IsArray(v)) {
        std::string text = "[";
        for (uint32_t i = 0; i < AsCell(v)->aux; i++) {
            Value item = GetArrayItem(v, i);
            text += (i ? ", " : "") + Show(item, depth + 1);
            ReleaseValue(item);
        }
        return text + "]";
    }
    if (IsBlock(v)) {
        const Cell* c = AsCell(v);
        const auto* data = static_cast<const uint8_t*>(c->payloadA.p);
        std::string text = "block[";
        for (uint32_t i = 0; data && i < c->aux && BlockWidth(c) == 1; i++)
            text += (i ? ", " : "") + std::to_string(data[i]);
        return text + "]";
    }
    if (IsObject(v)) {
        std::string text = "{";
        HashMap* map = GetObjectMap(v);
        uint32_t cursor = 0;
        bool first = true;
        while (HashMapEntry* e = map ? NextHashMapEntry(map, &cursor) : nullptr) {
            if (!e->key || !e->value) continue;
            text +=
                (first ? "" : ", ") + Show(e->key, depth + 1) + ": " + Show(e->value, depth + 1);
            first = false;
        }
        return text + "}";
    }
    return GetTypeName(v);
}

}  // namespace pelkor::test
