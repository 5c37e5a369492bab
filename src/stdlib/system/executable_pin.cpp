// Checking a command's program against a SHA-256 pin before the shell runs it.
#include "stdlib/system/executable_pin.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/sysmem.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"

namespace pelkor {

namespace {

// The whole file's digest; false when it is not a regular file (a directory
// opens for reading too, and then fails every read) or a read fails.  A read
// failure fails the check rather than ending the process: the file is the
// script's to name.
bool HashRegularFile(FILE* file, uint8_t digest[SHA256_DIGEST_BYTES]) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return TryHashFileRegion(file, 0, GetOpenFileSize(file), digest) == FILE_DIGEST_OK;
}

// The shell gets the whole command text; characters that let it start a
// further program (separators, pipes, substitutions, redirections, line
// breaks) would run something the pin never saw.
bool NamesOneProgram(const char* command) {
    return std::strpbrk(command, ";&|`$()<>\n\r") == nullptr;
}

}  // namespace

bool VerifyExecutableHash(const char* command, const char* pin) {
    if (!command || !pin || std::strlen(pin) != EXECUTABLE_PIN_DIGITS) return false;
    const size_t length = std::strcspn(command, " \t");
    if (length < 1 || length > 4095) return false;
    char program[4096];
    std::memcpy(program, command, length);
    program[length] = '\0';
    if (!std::strchr(program, '/') || !NamesOneProgram(command)) return false;
    FILE* file = OpenTrackedFile(program, "rb");
    if (!file) return false;
    uint8_t digest[SHA256_DIGEST_BYTES];
    const bool hashed = HashRegularFile(file, digest);
    CloseTrackedFile(file);
    return hashed && strcasecmp(DigestToHex(digest), pin) == 0;
}

}  // namespace pelkor
