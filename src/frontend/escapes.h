// Escape decoding and the interpolated-string scanner, shared by the lexer and
// the expression parser.  Both are pure scanners over a byte range: they touch
// no lexer or parser state and report problems as message texts.
#pragma once

#include <cstdint>

namespace pelkor {

struct StringBuilder;

// One piece of an interpolated string; offsets into the source, -1 when absent.
struct InterpolationPart {
    int32_t kind;  // 0 literal text, 1 hole
    int32_t start;
    int32_t end;  // the literal text, or the hole's expression
    int32_t alignmentStart;
    int32_t alignmentEnd;
    int32_t formatStart;
    int32_t formatEnd;
};

// position is the byte after a backslash.  Appends the decoded escape and
// returns the bytes consumed from position on; on a bad escape *errorOut gets a
// message (constant, or a process-wide buffer overwritten by the next unknown
// escape) and nothing is appended.
int ScanEscape(const char* text, int32_t size, int32_t position, StringBuilder* builder,
               int charMode, const char** errorOut);

// UTF-8 of the code point; U+FFFD for surrogates and values above U+10FFFF.
void AppendCodePoint(StringBuilder* builder, uint32_t codePoint);

// position is the first byte after `$"`.  Returns the offset of the closing
// quote, or -1 with a constant message and the offset of the problem.  parts may
// be null (only the end is found).
int ScanInterpolatedString(const char* text, int32_t size, int32_t position,
                           InterpolationPart* parts, int maxParts, int* partCountOut,
                           const char** errorOut, int32_t* errorPositionOut);

}  // namespace pelkor
