// The Console module: printing values, reading lines, numbers, characters,
// passwords and keys from standard input, colours and cursor control through
// escape sequences, the terminal size and raw input mode.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "core/value.h"

namespace pelkor {

namespace {

// Process-wide raw-mode state: the settings in force when raw mode went on.
termios g_savedTerminal;
// While this is true, g_savedTerminal must not be saved again: a second save would record the raw
// settings and lose the ones to go back to.
bool g_rawMode = false;

// Adds no newline and does not flush, so a caller whose text must appear at once flushes stdout
// afterwards.
void WriteText(const char* text) { std::fputs(text, stdout); }

// Applies the foreground rule to fg and the background rule to bg; both 0 resets.
void SetConsoleColors(int64_t fg, int64_t bg) {
    // -1 means that no rule matched, and then no sequence is written for that side and its colour
    // stays as it is.
    int64_t f = -1, b = -1;
    // A palette number becomes an SGR foreground code: 1 gives 31. Zero is left out because it
    // takes part in the reset below.
    if (fg >= 1 && fg <= 7) {
        f = 30 + fg;
    } else if ((fg >= 30 && fg <= 37) || (fg >= 90 && fg <= 97)) {
        f = fg;
    }
    if (bg >= 1 && bg <= 7) {
        // The same palette maps to the background range: 4 gives 44.
        b = 40 + bg;
    } else if (bg >= 30 && bg <= 37) {
        // A foreground code is moved to its background twin, so the module's colour constants work
        // for both sides: Red is 31 and gives 41.
        b = bg + 10;
    } else if ((bg >= 40 && bg <= 47) || (bg >= 100 && bg <= 107)) {
        b = bg;
    }
    if (f >= 0) std::printf("\033[%dm", int(f));
    if (b >= 0) std::printf("\033[%dm", int(b));
    // The reset needs both sides to be 0. SetColor passes 0 as its background, so SetColor(0)
    // resets everything, while SetColor(31) leaves the background alone.
    if (fg == 0 && bg == 0) WriteText("\033[0m");
    std::fflush(stdout);
}

// Common body of the six printing functions. A null separator or terminator writes nothing, and
// eachLine ends every argument with a newline. It does not flush; the Write family does that after
// the call.
Value PrintArgs(Value* args, int count, const char* separator, const char* terminator,
                bool eachLine) {
    for (int i = 0; i < count; i++) {
        // Written before every argument but the first, so three arguments get two separators and
        // no trailing one.
        if (i > 0 && separator) WriteText(separator);
        PrintValue(args[i]);
        if (eachLine) std::fputc('\n', stdout);
    }
    if (terminator) WriteText(terminator);
    return NilValue();
}

Value ConsoleWrite(Value* args, int count) {
    PrintArgs(args, count, nullptr, nullptr, false);
    // Without a newline the text could stay in the stdio buffer, and a prompt would not show
    // before the program waits for input.
    std::fflush(stdout);
    return NilValue();
}

Value ConsoleWriteLine(Value* args, int count) {
    PrintArgs(args, count, nullptr, "\n", false);
    std::fflush(stdout);
    return NilValue();
}

Value ConsoleWriteLines(Value* args, int count) {
    PrintArgs(args, count, nullptr, nullptr, true);
    std::fflush(stdout);
    return NilValue();
}

Value ConsoleOk(Value* args, int count) {
    WriteText("\xE2\x9C\x85 ");
    return PrintArgs(args, count, " ", "\n", false);
}

Value ConsoleWarn(Value* args, int count) {
    WriteText("\xE2\x9A\xA0\xEF\xB8\x8F ");
    return PrintArgs(args, count, " ", "\n", false);
}

Value ConsoleError(Value* args, int count) {
    WriteText("\xE2\x9D\x8C ");
    return PrintArgs(args, count, " ", "\n", false);
}

// Reads a line of any length: getdelim allocates and grows the buffer, which this function owns
// and frees on both paths.
Value ConsoleReadLine(Value*, int) {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n = getdelim(&line, &capacity, '\n', stdin);
    // Nil means end of input or a read error. An empty line is different: it has n = 1 for its
    // newline and gives an empty string.
    if (n <= 0) {
        std::free(line);
        return NilValue();
    }
    // An overlong line is cut to MAX_STRING_SIZE, then all trailing CR and LF bytes go: "abc\r\n"
    // has n = 5 and ends with length 3.
    size_t length = size_t(n) > MAX_STRING_SIZE ? MAX_STRING_SIZE : size_t(n);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) length--;
    Value result = NewStringLazyHash(line, uint32_t(length));
    std::free(line);
    return result;
}

// Reads a single byte, not a decoded character. End of input is passed on as 0xFFFFFFFF, which no
// byte from 0 to 255 can equal.
Value ConsoleReadChar(Value*, int) {
    int c = std::fgetc(stdin);
    return MakeChar(c == EOF ? uint32_t(-1) : uint32_t(c));
}

// Reads one line of at most 31 bytes; false at end of input.
bool ReadShortLine(char* buffer) {
    // The limit of 32 includes the terminating NUL, so the caller's buffer must hold 32 bytes. The
    // rest of a longer line stays in stdin for the next read.
    if (!std::fgets(buffer, 32, stdin)) return false;
    size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
    return true;
}

// Accepts a number followed by the end of the text or by white space, as in "12\r", and refuses
// "12x". The cast is needed because isspace is undefined for negative char values.
bool EndsNumber(const char* end) {
    return *end == '\0' || std::isspace(static_cast<unsigned char>(*end));
}

Value ConsoleReadInt(Value*, int) {
    char buffer[32];
    if (!ReadShortLine(buffer)) return NilValue();
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(buffer, &end, 10);
    // Nil covers text without digits (end has not moved), a number beyond long long, and trailing
    // junk: in "12abc" end points at the 'a'.
    if (end == buffer || errno == ERANGE || !EndsNumber(end)) return NilValue();
    return MakeInt(n);
}

Value ConsoleReadFloat(Value*, int) {
    char buffer[32];
    if (!ReadShortLine(buffer)) return NilValue();
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(buffer, &end);
    // The checks match those of ReadInt; "1e999" overflows a double, sets ERANGE and gives nil.
    if (end == buffer || errno == ERANGE || !EndsNumber(end)) return NilValue();
    return MakeFloat(d);
}

// Reads one byte without waiting: canonical mode and echo off, descriptor 0
// non-blocking, everything put back as it was.  EOF when no byte is waiting.
int ProbeByte() {
    termios saved;
    // This fails when input is a pipe or a file. The terminal steps are then skipped, and the
    // non-blocking read alone does the probing.
    bool haveTerminal = tcgetattr(0, &saved) == 0;
    if (haveTerminal) {
        termios probe = saved;
        // In canonical mode the terminal holds input back until Enter, so a single key press would
        // not be seen.
        probe.c_lflag &= ~tcflag_t(ICANON | ECHO);
        tcsetattr(0, TCSANOW, &probe);
    }
    int flags = fcntl(0, F_GETFL);
    if (flags != -1) fcntl(0, F_SETFL, flags | O_NONBLOCK);
    int c = std::fgetc(stdin);
    // A read that finds no data sets the stream's error indicator, and real end of input sets its
    // end-of-file one. Both are cleared so that later reads try again.
    if (c == EOF) std::clearerr(stdin);
    if (haveTerminal) tcsetattr(0, TCSANOW, &saved);
    // Status flags belong to the open file description, which other descriptors and processes can
    // share, so O_NONBLOCK must not stay set.
    if (flags != -1) fcntl(0, F_SETFL, flags);
    return c;
}

Value ConsoleKeyPressed(Value*, int) {
    int c = ProbeByte();
    if (c == EOF) return VALUE_FALSE;
    // The probe has taken the byte out of the stream. Pushing it back lets the next stdio read,
    // such as ReadChar, receive it.
    std::ungetc(c, stdin);
    return VALUE_TRUE;
}

Value ConsoleTryReadChar(Value*, int) {
    int c = ProbeByte();
    return c == EOF ? NilValue() : MakeChar(uint32_t(c));
}

Value ConsoleSetColor(Value* args, int count) {
    if (count >= 1 && IsInt(args[0])) SetConsoleColors(ValueToInt(args[0]), 0);
    return NilValue();
}

Value ConsoleSetBackground(Value* args, int count) {
    if (count < 1 || !IsInt(args[0])) return NilValue();
    int64_t bg = ValueToInt(args[0]);
    // -1 matches no foreground rule and also keeps the reset for two zeros from firing, so
    // background 0 is handled by the next line, whose reset clears the foreground too.
    SetConsoleColors(-1, bg);
    if (bg == 0) WriteText("\033[0m");
    std::fflush(stdout);
    return NilValue();
}

Value ConsoleIsTTY(Value*, int) { return MakeBool(isatty(1)); }

// The cursor and erase sequences contain no newline, so without the flush they could wait in the
// buffer.
Value WriteAndFlush(const char* sequence) {
    WriteText(sequence);
    std::fflush(stdout);
    return NilValue();
}

Value ConsoleSaveCursor(Value*, int) { return WriteAndFlush("\033[s"); }
Value ConsoleRestoreCursor(Value*, int) { return WriteAndFlush("\033[u"); }
// Erasing the screen does not move the cursor, so a second sequence sends it to the top left
// corner.
Value ConsoleClear(Value*, int) { return WriteAndFlush("\033[2J\033[H"); }
Value ConsoleClearLine(Value*, int) { return WriteAndFlush("\033[2K\r"); }

// Row and column count from 1, and smaller values are raised to 1.
Value ConsoleSetCursor(Value* args, int count) {
    int64_t row = count > 0 ? ValueToInt(args[0]) : 1;
    int64_t col = count > 1 ? ValueToInt(args[1]) : 1;
    if (row < 1) row = 1;
    if (col < 1) col = 1;
    std::printf("\033[%lld;%lldH", static_cast<long long>(row), static_cast<long long>(col));
    std::fflush(stdout);
    return NilValue();
}

void SetIntMember(Value object, const char* name, int64_t n) {
    SetMemberByHash(object, HashName(name), MakeInt(n));
}

Value ConsoleGetCursor(Value*, int) {
    termios saved;
    // Both ends must be terminals: the question goes out through stdout and the answer comes back
    // as input on descriptor 0.
    if (!isatty(0) || !isatty(1) || tcgetattr(0, &saved) != 0) return NilValue();
    termios query = saved;
    // The reply has no newline, so canonical mode would hold it back, and with echo on it would
    // appear on the screen.
    query.c_lflag &= ~tcflag_t(ICANON | ECHO);
    // With VMIN 0 and VTIME 10 each read waits at most one second, so a terminal that never
    // answers cannot hang the call.
    query.c_cc[VMIN] = 0;
    query.c_cc[VTIME] = 10;
    tcsetattr(0, TCSANOW, &query);
    // Drops input typed earlier, which would otherwise stand in front of the reply and spoil the
    // parse; those keys are lost.
    tcflush(0, TCIFLUSH);
    WriteText("\033[6n");
    // The request must leave the buffer before the loop starts to wait for its answer.
    std::fflush(stdout);
    char reply[64];
    int stored = 0;
    // Stops at 63 bytes so that the terminating NUL still fits into the 64-byte buffer.
    while (stored < 63) {
        char c;
        if (read(0, &c, 1) != 1) break;
        reply[stored++] = c;
        if (c == 'R') break;
    }
    reply[stored] = '\0';
    // Restored before the reply is parsed, so the nil return below also leaves the terminal as it
    // was.
    tcsetattr(0, TCSANOW, &saved);
    int row = 0, col = 0;
    if (std::sscanf(reply, "\033[%d;%dR", &row, &col) != 2) return NilValue();
    Value cursor = NewObject();
    // The terminal counts from 1 and the members from 0: a reply of ESC[5;10R gives Rows 4 and
    // Cols 9.
    SetIntMember(cursor, "Cols", col - 1);
    SetIntMember(cursor, "Rows", row - 1);
    return cursor;
}

Value ConsoleSize(Value*, int) {
    winsize ws;
    // Asks the terminal on standard output, so the result is nil when output is redirected.
    if (ioctl(1, TIOCGWINSZ, &ws) != 0) return NilValue();
    Value size = NewArray(2);
    // Columns come first: a terminal 80 wide and 24 high gives [80, 24].
    AppendToArray(size, MakeInt(ws.ws_col), 0);
    AppendToArray(size, MakeInt(ws.ws_row), 0);
    return size;
}

Value ConsoleReadPassword(Value*, int) {
    termios saved;
    bool haveTerminal = tcgetattr(0, &saved) == 0;
    if (haveTerminal) {
        termios quiet = saved;
        // Only echo is switched off. Canonical mode stays as it was, so the terminal's own line
        // editing still works while typing.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(0, TCSANOW, &quiet);
    }
    char buffer[1024];
    // End of input gives an empty string, not nil. At most 1023 bytes are taken.
    if (!std::fgets(buffer, sizeof buffer, stdin)) buffer[0] = '\0';
    if (haveTerminal) tcsetattr(0, TCSANOW, &saved);
    // The user's Enter was not echoed, so the cursor is still on the prompt's line and has to be
    // moved on.
    std::fputc('\n', stdout);
    // strcspn gives the index of the first CR or LF, or the length when there is none, so the
    // write stays inside the text.
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    return NewString(buffer);
}

// Acts only on a change of state: switching on twice or off twice does nothing the second time.
// Signal keys keep working because ISIG is not touched.
Value ConsoleSetRaw(Value* args, int count) {
    if (count < 1 || !IsBool(args[0])) return NilValue();
    bool on = ValueToBool(args[0]) != 0;
    if (on && !g_rawMode) {
        if (tcgetattr(0, &g_savedTerminal) == 0) {
            termios raw = g_savedTerminal;
            raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(0, TCSANOW, &raw);
        }
        g_rawMode = true;
    } else if (!on && g_rawMode) {
        tcsetattr(0, TCSANOW, &g_savedTerminal);
        g_rawMode = false;
    }
    return NilValue();
}

// The next byte of an escape sequence, waiting at most 50 ms; -1 when none.
int ReadEscapeByte() {
    int flags = fcntl(0, F_GETFL);
    // Non-blocking mode keeps the read from hanging if the byte select announced is no longer
    // there.
    if (flags != -1) fcntl(0, F_SETFL, flags | O_NONBLOCK);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(0, &readable);
    // Built anew in each call, because select may modify it; every byte of a sequence thus gets
    // its own 50 ms.
    timeval wait = {0, 50000};
    int result = -1;
    if (select(1, &readable, nullptr, nullptr, &wait) > 0) {
        unsigned char c;
        // The unsigned byte gives 0 to 255, so no input can be confused with the -1 for "none".
        if (read(0, &c, 1) == 1) result = c;
    }
    if (flags != -1) fcntl(0, F_SETFL, flags);
    return result;
}

// Names the number in sequences such as ESC [ 3 ~. Home and End each have two numbers, and the
// numbers without a case give "Escape".
const char* NumberedKeyName(int n) {
    switch (n) {
        case 1:
            return "Home";
        case 2:
            return "Insert";
        case 3:
            return "Delete";
        case 4:
            return "End";
        case 5:
            return "PageUp";
        case 6:
            return "PageDown";
        case 7:
            return "Home";
        case 8:
            return "End";
        case 15:
            return "F5";
        case 17:
            return "F6";
        case 18:
            return "F7";
        case 19:
            return "F8";
        case 20:
            return "F9";
        case 21:
            return "F10";
        case 23:
            return "F11";
        case 24:
            return "F12";
        default:
            return "Escape";
    }
}

// Decodes what follows ESC into a key name ("Escape" when it is no known key).
const char* DecodeEscape() {
    // A lone Esc key is recognised by silence: no byte follows, next is -1, and the test for '['
    // below returns "Escape".
    int next = ReadEscapeByte();
    if (next == 'O') {
        switch (ReadEscapeByte()) {
            case 'P':
                return "F1";
            case 'Q':
                return "F2";
            case 'R':
                return "F3";
            case 'S':
                return "F4";
            default:
                return "Escape";
        }
    }
    if (next != '[') return "Escape";
    int c = ReadEscapeByte();
    switch (c) {
        case 'A':
            return "Up";
        case 'B':
            return "Down";
        case 'C':
            return "Right";
        case 'D':
            return "Left";
        case 'F':
            return "End";
        case 'H':
            return "Home";
        default:
            break;
    }
    if (c < '0' || c > '9') return "Escape";
    int n = c - '0';
    // Builds the number digit by digit: for ESC [ 1 5 ~ n goes from 1 to 15, '~' ends the loop,
    // and the name is "F5". At most seven digits are used, so n cannot overflow.
    for (int digits = 1;; digits++) {
        int d = ReadEscapeByte();  // the first non-digit is consumed too
        if (d < '0' || d > '9' || digits == 7) break;
        n = n * 10 + (d - '0');
    }
    return NumberedKeyName(n);
}

Value KeyRecord(const char* name, uint32_t code, bool special) {
    Value record = NewObject();
    SetMemberByHash(record, HashName("Key"), NewString(name));
    SetMemberByHash(record, HashName("Char"), MakeChar(code));
    SetMemberByHash(record, HashName("IsSpecial"), MakeBool(special));
    return record;
}

// Reads from descriptor 0 directly, past stdin's buffer, so bytes that an earlier stdio read has
// already buffered are not seen here.
Value ConsoleReadKey(Value*, int) {
    unsigned char byte;
    ssize_t got;
    termios saved;
    if (tcgetattr(0, &saved) != 0) {
        got = read(0, &byte, 1);
    } else {
        termios single = saved;
        single.c_lflag &= ~tcflag_t(ICANON | ECHO);
        single.c_cc[VMIN] = 1;
        single.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &single);
        got = read(0, &byte, 1);
        tcsetattr(0, TCSANOW, &saved);
    }
    // End of input or a failed read still yields a record, with an empty Key and Char 0, so
    // callers test Key rather than nil.
    if (got != 1) return KeyRecord("", 0, false);
    switch (byte) {
        // Terminals send either 8 or 127 for this key; both are reported with Char 8. CR and LF
        // are likewise merged into Enter with Char 10.
        case 8:
        case 127:
            return KeyRecord("Backspace", 8, false);
        case 9:
            return KeyRecord("Tab", 9, false);
        case 10:
        case 13:
            return KeyRecord("Enter", 10, false);
        case 27: {
            const char* name = DecodeEscape();
            bool escape = std::strcmp(name, "Escape") == 0;
            // A decoded key has no character, so Char is 0 and IsSpecial true; a plain or unknown
            // escape gives 27 and false.
            return KeyRecord(name, escape ? 27 : 0, !escape);
        }
        default: {
            // One byte makes one record: 'a' gives Key "a" and Char 97, and a character encoded in
            // several bytes takes several calls.
            char text[2] = {char(byte), '\0'};
            return KeyRecord(text, byte, false);
        }
    }
}

constexpr uint32_t ANY = 0xFFFFFFFFu;
constexpr BuiltinSignature SigPrint = {TYPE_NIL, {ANY, ANY, ANY, ANY, ANY, ANY}, 0};
constexpr BuiltinSignature SigNil = {TYPE_NIL, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigString = {TYPE_STRING, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigChar = {TYPE_CHAR, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInt = {TYPE_INT, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFloat = {TYPE_FLOAT, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBool = {TYPE_BOOL, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigObject = {TYPE_OBJECT, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigArray = {TYPE_ARRAY, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigOneInt = {TYPE_NIL, {TYPE_INT, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTwoInts = {TYPE_NIL, {TYPE_INT, TYPE_INT, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigOneBool = {TYPE_NIL, {TYPE_BOOL, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMember Fn(BuiltinHandler h, uint8_t required, uint8_t optional,
                           const BuiltinSignature& sig) {
    return BuiltinFn(h, required, optional, sig);
}
constexpr BuiltinMember IntConst(int64_t n) { return BuiltinIntConstant(n); }

// The colour constants are SGR foreground codes, which SetBackground accepts as well; Default is
// 0, the value that triggers a reset.
constexpr BuiltinMemberRow kConsoleRows[] = {
    {"Write", Fn(ConsoleWrite, 1, ARGS_VARIADIC, SigPrint)},
    {"WriteLine", Fn(ConsoleWriteLine, 1, ARGS_VARIADIC, SigPrint)},
    {"WriteLines", Fn(ConsoleWriteLines, 1, ARGS_VARIADIC, SigPrint)},
    {"Ok", Fn(ConsoleOk, 1, ARGS_VARIADIC, SigPrint)},
    {"Warn", Fn(ConsoleWarn, 1, ARGS_VARIADIC, SigPrint)},
    {"Error", Fn(ConsoleError, 1, ARGS_VARIADIC, SigPrint)},
    {"ReadLine", Fn(ConsoleReadLine, 0, 0, SigString)},
    {"ReadChar", Fn(ConsoleReadChar, 0, 0, SigChar)},
    {"ReadInt", Fn(ConsoleReadInt, 0, 0, SigInt)},
    {"ReadFloat", Fn(ConsoleReadFloat, 0, 0, SigFloat)},
    {"KeyPressed", Fn(ConsoleKeyPressed, 0, 0, SigBool)},
    {"TryReadChar", Fn(ConsoleTryReadChar, 0, 0, SigChar)},
    {"SetColor", Fn(ConsoleSetColor, 1, 0, SigOneInt)},
    {"SetBackground", Fn(ConsoleSetBackground, 1, 0, SigOneInt)},
    {"IsTTY", Fn(ConsoleIsTTY, 0, 0, SigBool)},
    {"SaveCursor", Fn(ConsoleSaveCursor, 0, 0, SigNil)},
    {"RestoreCursor", Fn(ConsoleRestoreCursor, 0, 0, SigNil)},
    {"SetCursor", Fn(ConsoleSetCursor, 2, 0, SigTwoInts)},
    {"GetCursor", Fn(ConsoleGetCursor, 0, 0, SigObject)},
    {"Size", Fn(ConsoleSize, 0, 0, SigArray)},
    {"ReadPassword", Fn(ConsoleReadPassword, 0, 0, SigString)},
    {"Clear", Fn(ConsoleClear, 0, 0, SigNil)},
    {"ClearLine", Fn(ConsoleClearLine, 0, 0, SigNil)},
    {"SetRaw", Fn(ConsoleSetRaw, 1, 0, SigOneBool)},
    {"ReadKey", Fn(ConsoleReadKey, 0, 0, SigObject)},
    {"Default", IntConst(0)},
    {"Red", IntConst(31)},
    {"Green", IntConst(32)},
    {"Yellow", IntConst(33)},
    {"Blue", IntConst(34)},
    {"Cyan", IntConst(36)},
};

constexpr auto kConsoleTable = MakeBuiltinMemberTable(kConsoleRows);

}  // namespace

extern const BuiltinModule kConsoleModule = MakeBuiltinModule(MOD_CONSOLE, kConsoleTable);

}  // namespace pelkor
