// Module versions and version requests: a bare or "="-prefixed version, ">=",
// "<", or ">=low <high", matched against the packed version a package records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

enum VersionRequestKind : uint32_t {
    VERSION_SAME_MAJOR = 0,  // 1.2: the same major, equal in the given components
    VERSION_EQUAL = 1,       // =1.2: equal in the given components
    VERSION_AT_LEAST = 2,    // >=1.2
    VERSION_BELOW = 3,       // <2
    VERSION_RANGE = 4,       // >=1.2 <2
};

struct VersionRequest {
    uint32_t kind;       // VersionRequestKind
    uint32_t low;        // packed
    uint32_t high;       // packed; VERSION_RANGE only
    uint8_t components;  // components given in low, 1..4
};

// "a[.b[.c[.d]]]" (each 0..255) at the start of text, packed top byte first;
// the number of components, or 0 when text does not start with one.  Text
// after the version is not read.  *consumed (optional) receives its length.
int ParseVersion(const char* text, uint32_t* out, size_t* consumed = nullptr);
// 1 with *out filled, or 0 for an empty or malformed request.
int ParseVersionRequest(const char* text, VersionRequest* out);
int VersionSatisfies(const VersionRequest& request, uint32_t version);
// "%u.%u.%u.%u" into buffer.
void FormatVersion(uint32_t version, char* buffer, size_t size);

}  // namespace pelkor
