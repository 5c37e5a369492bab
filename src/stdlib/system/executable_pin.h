// The SHA-256 pin of Os.Execute and Os.ExecuteAsync: a command runs only when
// the program it names (by a path) hashes to the pin.
#pragma once

namespace pelkor {

constexpr int EXECUTABLE_PIN_DIGITS = 64;

// True when the pin is 64 hex digits (either case), the command's first word
// is a path of 1 to 4,095 bytes containing '/', the file is a regular file,
// and its SHA-256 equals the pin.  Also false for a command the shell would
// read as more than one program (see the .cpp): the pin vouches for one.
// VM thread only (it opens the file through the tracked file table).
bool VerifyExecutableHash(const char* command, const char* pin);

}  // namespace pelkor
