// The simple case mapping over Latin-1, Latin Extended-A, Greek, Cyrillic,
// Armenian and fullwidth Latin letters, and the case classes.  It is a fixed
// set of ranges, not a Unicode database: letters outside them map to
// themselves.  The rules are tried in order; "even" and "odd" test c itself.
#include "stdlib/data/case_mapping.h"

namespace pelkor {

namespace {

// Both ends are included.
inline bool In(uint32_t c, uint32_t first, uint32_t last) { return c >= first && c <= last; }
inline bool Even(uint32_t c) { return (c & 1) == 0; }
inline bool Odd(uint32_t c) { return (c & 1) != 0; }

}  // namespace

uint32_t ToLowerCodepoint(uint32_t c) {
    if (c <= 0x7F) return In(c, 'A', 'Z') ? c + 32 : c;
    // The gap is 0xD7, the multiplication sign, which has no case. 0xC9 maps to 0xE9.
    if (In(c, 0xC0, 0xD6) || In(c, 0xD8, 0xDE)) return c + 32;
    if (c == 0x178) return 0xFF;
    // Must precede the even rule below, whose range includes 0x130 and would return 0x131, the
    // dotless i, instead of a plain i.
    if (c == 0x130) return 0x69;
    if (In(c, 0x100, 0x136) && Even(c)) return c + 1;
    // From here capitals are the odd member of each pair, and from 0x14A the even one again. 0x139
    // maps to 0x13A, 0x14A to 0x14B.
    if (In(c, 0x139, 0x148) && Odd(c)) return c + 1;
    if (In(c, 0x14A, 0x177) && Even(c)) return c + 1;
    if (In(c, 0x179, 0x17D) && Odd(c)) return c + 1;
    // Skips 0x3A2, a position with no letter assigned.
    if (In(c, 0x391, 0x3A1) || In(c, 0x3A3, 0x3AB)) return c + 32;
    if (In(c, 0x410, 0x42F)) return c + 32;
    // These capitals lie 80 below their small letters, not 32: 0x401 maps to 0x451.
    if (In(c, 0x400, 0x40F)) return c + 80;
    if (In(c, 0x460, 0x480) && Even(c)) return c + 1;
    if (c == 0x4C0) return 0x4CF;
    if (In(c, 0x48A, 0x4BE) && Even(c)) return c + 1;
    if (In(c, 0x4C1, 0x4CD) && Odd(c)) return c + 1;
    if (In(c, 0x4D0, 0x52E) && Even(c)) return c + 1;
    if (In(c, 0x531, 0x556)) return c + 48;
    if (In(c, 0xFF21, 0xFF3A)) return c + 32;
    return c;
}

uint32_t ToUpperCodepoint(uint32_t c) {
    if (c <= 0x7F) return In(c, 'a', 'z') ? c - 32 : c;
    // The micro sign goes to the Greek capital mu. Lowering that gives 0x3BC, so the round trip
    // does not return to 0xB5.
    if (c == 0xB5) return 0x39C;
    if (c == 0xFF) return 0x178;
    if (In(c, 0xE0, 0xF6) || In(c, 0xF8, 0xFE)) return c - 32;
    if (c == 0x131) return 0x49;
    // The split leaves out 0x131 and 0x132. Dotless i has its own rule above and maps to plain I.
    if ((In(c, 0x101, 0x12F) || In(c, 0x133, 0x137)) && Odd(c)) return c - 1;
    if (In(c, 0x13A, 0x148) && Even(c)) return c - 1;
    if (In(c, 0x14B, 0x177) && Odd(c)) return c - 1;
    // Long s maps to plain S, so it too comes back from lowering as a different letter.
    if (c == 0x17F) return 0x53;
    if (In(c, 0x17A, 0x17E) && Even(c)) return c - 1;
    // Accented vowels have no common distance to their capitals (0x26 for 0x3AC, 0x25 for 0x3AD),
    // hence the single cases here and below.
    switch (c) {
        case 0x3AC:
            return 0x386;
        case 0x3AD:
            return 0x388;
        case 0x3AE:
            return 0x389;
        case 0x3AF:
            return 0x38A;
        default:
            break;
    }
    if (In(c, 0x3B1, 0x3C1) || In(c, 0x3C3, 0x3CB)) return c - 32;
    // Final sigma shares the capital of ordinary sigma. The range above leaves it out, since
    // subtracting 32 would give the unassigned 0x3A2.
    if (c == 0x3C2) return 0x3A3;
    switch (c) {
        case 0x3CC:
            return 0x38C;
        case 0x3CD:
            return 0x38E;
        case 0x3CE:
            return 0x38F;
        default:
            break;
    }
    if (In(c, 0x430, 0x44F)) return c - 32;
    if (In(c, 0x450, 0x45F)) return c - 80;
    if (In(c, 0x461, 0x481) && Odd(c)) return c - 1;
    if (c == 0x4CF) return 0x4C0;
    if (In(c, 0x48B, 0x4BF) && Odd(c)) return c - 1;
    if (In(c, 0x4C2, 0x4CE) && Even(c)) return c - 1;
    if (In(c, 0x4D1, 0x52F) && Odd(c)) return c - 1;
    if (In(c, 0x561, 0x586)) return c - 48;
    if (In(c, 0xFF41, 0xFF5A)) return c - 32;
    return c;
}

bool IsUpperCodepoint(uint32_t c) {
    if (c <= 0x7F) return In(c, 'A', 'Z');
    if (In(c, 0xC0, 0xD6) || In(c, 0xD8, 0xDE) || c == 0x178) return true;
    // Parity has to agree with the alternating ranges of ToLowerCodepoint: a capital is even here
    // and odd in the next test.
    if (Even(c) && (In(c, 0x100, 0x136) || In(c, 0x14A, 0x176) || In(c, 0x460, 0x480) ||
                    In(c, 0x48A, 0x4C0) || In(c, 0x4D0, 0x52E)))
        return true;
    if (Odd(c) && (In(c, 0x139, 0x147) || In(c, 0x179, 0x17D) || In(c, 0x4C1, 0x4CD))) return true;
    if (In(c, 0x391, 0x3A1) || In(c, 0x3A3, 0x3AB) || In(c, 0x400, 0x42F) || In(c, 0x531, 0x556))
        return true;
    // Capitals by class only: ToLowerCodepoint returns them unchanged, so comparing a letter with
    // its mapping cannot replace this function.
    if (In(c, 0x10A0, 0x10C5) || c == 0x10C7 || c == 0x10CD) return true;  // Georgian capitals
    return In(c, 0xFF21, 0xFF3A);
}

bool IsLowerCodepoint(uint32_t c) {
    if (c <= 0x7F) return In(c, 'a', 'z');
    // Includes small letters without a capital in this mapping, such as 0xDF, which
    // ToUpperCodepoint returns unchanged. The gap at 0xF7 is the division sign.
    if (c == 0xAA || c == 0xB5 || c == 0xBA || In(c, 0xDF, 0xF6) || In(c, 0xF8, 0xFF)) return true;
    if (Odd(c) && (In(c, 0x101, 0x137) || In(c, 0x14B, 0x177) || In(c, 0x461, 0x481) ||
                   In(c, 0x48B, 0x4BF) || In(c, 0x4CF, 0x52F)))
        return true;
    if (Even(c) && (In(c, 0x13A, 0x148) || In(c, 0x17A, 0x17E) || In(c, 0x4C2, 0x4CE))) return true;
    // Letters the parity tests miss. 0x138 and 0x149 map to themselves, while 0x131 and 0x17F have
    // ASCII capitals.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return true;
    // Runs through 0x3C2, so final sigma counts as small, and ends at 0x587, one past the last
    // Armenian letter that ToUpperCodepoint changes.
    if (In(c, 0x3AC, 0x3AF) || In(c, 0x3B1, 0x3CE) || In(c, 0x430, 0x45F) || In(c, 0x561, 0x587))
        return true;
    return In(c, 0xFF41, 0xFF5A);
}

}  // namespace pelkor
