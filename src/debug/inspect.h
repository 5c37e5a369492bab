// How the debuggers find and show values while the program is stopped: path
// expressions (name, name.field, name[3], chained) resolved in a call frame,
// the one-line text and type name of a value, and the children of arrays,
// objects and instances.  Nothing here runs script code or changes a value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct CallFrame;

enum DebugValueKind : int32_t {
    DEBUG_VALUE_NONE = 0,   // not found, or not representable
    DEBUG_VALUE_VALUE = 1,  // a script Value (borrowed; may be null)
    DEBUG_VALUE_FLOAT = 2,  // an element of a float-typed array
    DEBUG_VALUE_BYTE = 3,   // one byte of a String
};

struct DebugValue {
    int32_t kind;
    Value value;
    double number;
    uint32_t byte;
};

// The Value bound to the name in the frame (its named locals, then the globals
// along its scope chain), or null.
Value LookupDebugVariable(const CallFrame* frame, const char* name);
// Resolves a path; on failure the kind is 0 and *error names the reason.
void EvaluateVariablePath(DebugValue* out, const CallFrame* frame, const char* path,
                          const char** error);
void FormatDebugValue(char* buffer, size_t size, const DebugValue& value);
const char* DebugValueTypeName(const DebugValue& value);
int32_t DebugValueChildCount(const DebugValue& value);
// The index-th child and its display name; kind 0 and an empty name when none.
void DebugValueChild(DebugValue* out, int32_t index, char* name, size_t nameSize,
                     const DebugValue& parent);

// Releases what inspection kept alive for display; VM teardown calls it.
void ReleaseDebugInspection();

}  // namespace pelkor
