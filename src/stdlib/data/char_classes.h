// Character classes of single code points: the letter and decimal-digit range
// tables of the Basic Multilingual Plane and the predicates built on them and
// on the ASCII classes, shared by the Char module and the character helpers of
// compiled code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// One inclusive range of code points.
struct CodepointRange {
    uint32_t first;
    uint32_t last;
};

// Letters above U+00FF, sorted and disjoint.
extern const CodepointRange CHAR_ALPHA_RANGES[];
extern const size_t CHAR_ALPHA_RANGE_COUNT;
// Runs of ten decimal digits (last = first + 9), sorted.
extern const CodepointRange CHAR_DIGIT_BLOCKS[];
extern const size_t CHAR_DIGIT_BLOCK_COUNT;

bool IsAlphaCodepoint(uint32_t c);
bool IsDigitCodepoint(uint32_t c);
bool IsAlnumCodepoint(uint32_t c);
// 0..9, or -1 when c is no decimal digit.
int DigitValueCodepoint(uint32_t c);
bool IsSpaceCodepoint(uint32_t c);
bool IsPunctCodepoint(uint32_t c);
bool IsXDigitCodepoint(uint32_t c);
bool IsPrintCodepoint(uint32_t c);
bool IsControlCodepoint(uint32_t c);
bool IsNewlineCodepoint(uint32_t c);
// Lower mapping of an upper-case code point, upper mapping of a lower-case one.
uint32_t SwapCaseCodepoint(uint32_t c);
// UTF-8 length by value alone: 1, 2, 3 or 4.
int Utf8LengthOfCodepoint(uint32_t c);

}  // namespace pelkor
