// Versions compare as packed unsigned words; "equal in the given components"
// compares the top bytes that the request wrote.
#include "host/module_version.h"

#include <cstdio>

namespace pelkor {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Two components give 0xFFFF0000. Four are handled apart, because shifting a 32-bit value by 32 is
// undefined.
uint32_t TopBytesMask(int components) {
    return components >= 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * components));
}

}  // namespace

// "1.2" packs to 0x01020000 and returns 2; components that are not written stay zero. On failure
// *out is left untouched.
int ParseVersion(const char* text, uint32_t* out, size_t* consumed) {
    if (!text || !out) return 0;
    uint32_t packed = 0;
    int components = 0;
    const char* p = text;
    while (components < 4) {
        if (!IsDigit(*p)) {
            if (components == 0) return 0;
            break;
        }
        uint32_t part = 0;
        while (IsDigit(*p)) {
            part = part * 10 + uint32_t(*p - '0');
            // Tested after every digit, so a long run of digits is refused long before part could
            // overflow.
            if (part > 255) return 0;
            p++;
        }
        packed |= part << (8 * (3 - components));
        components++;
        // A point continues the version only when a digit follows it.
        if (components < 4 && p[0] == '.' && IsDigit(p[1])) {
            p++;
            continue;
        }
        break;
    }
    *out = packed;
    // For "1.2.x" this is 3: the second point is not part of the version.
    if (consumed) *consumed = size_t(p - text);
    return components;
}

int ParseVersionRequest(const char* text, VersionRequest* out) {
    if (!text || !out || !*text) return 0;
    // Filled locally, so a malformed request leaves *out as it was.
    VersionRequest r = {};
    const char* p = text;
    if (p[0] == '>' && p[1] == '=') {
        r.kind = VERSION_AT_LEAST;
        p += 2;
    } else if (p[0] == '<') {
        r.kind = VERSION_BELOW;
        p += 1;
    } else if (p[0] == '=') {
        r.kind = VERSION_EQUAL;
        p += 1;
    } else {
        r.kind = VERSION_SAME_MAJOR;
    }
    size_t used = 0;
    // Also refuses prefixes not handled above: "<=2" fails at the "=", and ">2" at the ">".
    int n = ParseVersion(p, &r.low, &used);
    if (n == 0) return 0;
    r.components = uint8_t(n);
    p += used;
    if (r.kind == VERSION_AT_LEAST && IsBlank(*p)) {
        const char* q = p;
        while (IsBlank(*q)) q++;
        // ">=1.2 <2" gives low 0x01020000 and high 0x02000000.
        if (*q == '<' && ParseVersion(q + 1, &r.high) > 0) r.kind = VERSION_RANGE;
    }
    *out = r;
    return 1;
}

int VersionSatisfies(const VersionRequest& r, uint32_t v) {
    const uint32_t mask = TopBytesMask(r.components);
    switch (r.kind) {
        case VERSION_SAME_MAJOR:
            return (v >> 24) == (r.low >> 24) && (v & mask) == (r.low & mask);
        case VERSION_EQUAL:
            return (v & mask) == (r.low & mask);
        case VERSION_AT_LEAST:
            return v >= r.low;
        case VERSION_BELOW:
            return v < r.low;
        case VERSION_RANGE:
            return v >= r.low && v < r.high;
        default:
            return 0;
    }
}

void FormatVersion(uint32_t v, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "%u.%u.%u.%u", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                  v & 0xFF);
}

}  // namespace pelkor
