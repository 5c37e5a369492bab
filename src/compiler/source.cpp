// The source loader (file to NUL-terminated text, with the size limit, the
// UTF-8 check and the "#!" line that selects script mode) and the shared
// UTF-8 well-formedness test.
#include "compiler/source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "compiler/compile.h"
#include "core/log.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the sequence that starts at i (0 when it is malformed).
uint64_t SequenceLength(const uint8_t* p, uint64_t i, uint64_t n) {
    uint8_t lead = p[i];
    if (lead < 0x80) return 1;
    if (lead >= 0xC0 && lead <= 0xDF) {
        if (n - i < 2 || !IsContinuation(p[i + 1]) || (lead & 0x1E) == 0) return 0;
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (n - i < 3 || !IsContinuation(p[i + 1]) || !IsContinuation(p[i + 2])) return 0;
        uint32_t value = (uint32_t(lead & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6);
        if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF7) {
        if (n - i < 4 || !IsContinuation(p[i + 1]) || !IsContinuation(p[i + 2]) ||
            !IsContinuation(p[i + 3])) {
            return 0;
        }
        uint32_t value = (uint32_t(lead & 0x07) << 18) + (uint32_t(p[i + 1] & 0x30) << 12);
        if (value < 0x10000 || value > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

// Why path cannot be read as a source file, or NULL when it can be opened:
// asked before opening, so that a pipe or device is never waited on.
const char* NotARegularFile(const char* path) {
    if (path == nullptr) return "no path";
    struct stat st;
    if (stat(path, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return nullptr;
}

// A NUL byte would silently end the text that the compiler reads: it is
// refused with its line and column, counted as the lexer counts them (bytes,
// from 1, a leading byte-order mark not counted).
bool ReportNulByte(const char* text, size_t length, const char* shown) {
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', length));
    if (nul == nullptr) return false;
    size_t lineStart = 0;
    int line = 1;
    for (size_t i = 0; i < size_t(nul - text); i++) {
        if (text[i] == '\n') {
            line++;
            lineStart = i + 1;
        }
    }
    if (lineStart == 0 && length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) lineStart = 3;
    bool colour = LogColourEnabled();
    std::fprintf(stderr, "%s\xE2\x9D\x8C Error:%s %s:%d:%d: unexpected NUL byte in source text\n",
                 colour ? "\x1b[31m" : "", colour ? "\x1b[0m" : "", shown, line,
                 int(size_t(nul - text) - lineStart) + 1);
    return true;
}

}  // namespace

int IsValidUtf8(const char* bytes, uint64_t length) {
    return FirstInvalidUtf8(bytes, length) == length;
}

uint64_t FirstInvalidUtf8(const char* bytes, uint64_t length) {
    if (length == 0) return 0;
    if (bytes == nullptr) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < length;) {
        uint64_t step = SequenceLength(p, i, length);
        if (step == 0) return i;
        i += step;
    }
    return length;
}

char* LoadSourceFile(const char* path, int32_t* scriptMode) {
    const char* shown = path != nullptr ? path : "";
    if (const char* reason = NotARegularFile(path)) {
        std::fprintf(stderr, "Could not open file: %s: %s\n", shown, reason);
        return nullptr;
    }
    FILE* file = OpenTrackedFile(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "Could not open file: %s: %s\n", shown, std::strerror(errno));
        return nullptr;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size >= 0 && std::fseek(file, 0, SEEK_SET) != 0) size = -1;
    if (size < 0) {
        std::fprintf(stderr, "Error: Could not determine size of %s\n", shown);
        CloseTrackedFile(file);
        return nullptr;
    }
    if (size >= long(MAX_CODE_SIZE)) {
        std::fprintf(stderr, "Error: Source file too large (%ld > %d)\n", size, int(MAX_CODE_SIZE));
        CloseTrackedFile(file);
        return nullptr;
    }
    LogInfo("Loading source: %s (%ld bytes)\n", shown, size);
    auto* text = static_cast<char*>(AllocMemory(size_t(size) + 1));
    if (text == nullptr) {
        std::fprintf(stderr, "Error: Out of memory reading %s\n", shown);
        CloseTrackedFile(file);
        return nullptr;
    }
    size_t read = std::fread(text, 1, size_t(size), file);
    text[read] = '\0';
    CloseTrackedFile(file);
    if (const uint64_t bad = FirstInvalidUtf8(text, read); bad < read) {
        // Where the first bad byte is, so that it can be found in an editor.
        uint64_t line = 1, column = 1;
        for (uint64_t i = 0; i < bad; i++) {
            if (text[i] == '\n') {
                line++;
                column = 1;
            } else {
                column++;
            }
        }
        std::fprintf(stderr,
                     "Error: %s:%llu:%llu: Input is not valid UTF-8 text (byte 0x%02X at offset "
                     "%llu).\n",
                     shown, static_cast<unsigned long long>(line),
                     static_cast<unsigned long long>(column), unsigned(uint8_t(text[bad])),
                     static_cast<unsigned long long>(bad));
        std::free(text);
        return nullptr;
    }
    int32_t script = 0;
    size_t length = read;
    if (read >= 2 && text[0] == '#' && text[1] == '!') {
        script = 1;
        // The line goes with its line feed, so the next line is line 1.
        const char* newline = static_cast<const char*>(std::memchr(text, '\n', read));
        if (newline != nullptr) {
            size_t from = size_t(newline - text) + 1;
            std::memmove(text, text + from, read - from + 1);
            length = read - from;
        } else {
            text[0] = '\0';
            length = 0;
        }
    }
    if (ReportNulByte(text, length, shown)) {
        std::free(text);
        return nullptr;
    }
    if (scriptMode != nullptr) *scriptMode = script;
    return text;
}

}  // namespace pelkor
