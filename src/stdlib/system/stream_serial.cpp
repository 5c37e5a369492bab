// Stream.OpenSerial: a terminal device opened non-blocking, put in raw mode
// and set to the caller's speed, character format and flow control.
#include "stdlib/system/stream_serial.h"
#include "stdlib/system/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/string.h"

namespace pelkor {

namespace {

// Opens a serial device from a path, a baud rate and an optional format and flow mode. Flow and
// format are checked before the device is opened, so a bad one raises an error with nothing to
// close; later failures go through Refuse, which closes the descriptor. The driver's settings are
// read into one local termios, edited there and handed back in a single tcsetattr, after which the
// descriptor becomes a Stream.
struct BaudRow {
    int64_t baud;
    speed_t speed;
};

constexpr BaudRow kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};
// A row added or removed must change this count as well.
static_assert(sizeof kBaudRates / sizeof kBaudRates[0] == 30);

// A missing, nil or non-string argument quietly takes the fallback. Otherwise the pointer leads
// into the argument's own string.
const char* TextOr(Value* args, int count, int i, const char* fallback) {
    if (i >= count || !IsString(args[i])) return fallback;
    return StringBytes(AsCell(args[i]));
}

// Pass -1 for fd when nothing is open yet, and a null message to raise the code alone.
Value Refuse(int fd, int code, const char* message) {
    if (fd >= 0) close(fd);
    if (message) {
        ThrowError(code, message);
    } else {
        RaiseError(code);
    }
    return NilValue();
}

}  // namespace

int LookupBaudRate(int64_t baud, speed_t* speed) {
    for (const BaudRow& row : kBaudRates) {
        if (row.baud == baud) {
            *speed = row.speed;
            return 1;
        }
    }
    return 0;
}

void SetSerialLine(termios* tio, const char* format, const char* flow) {
    const bool rtscts = std::strcmp(flow, "rtscts") == 0;
    const bool xonxoff = std::strcmp(flow, "xonxoff") == 0;
    tio->c_cflag |= CREAD | CLOCAL;
    // Old size, parity and stop bits are cleared before the new ones are set, since OR alone would
    // mix them. "7E2" then yields CS7, PARENB and CSTOPB.
    tio->c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio->c_cflag |= format[0] == '7' ? CS7 : CS8;
    if (format[1] == 'E') tio->c_cflag |= PARENB;
    // PARODD only chooses the kind of parity; PARENB is what turns it on.
    if (format[1] == 'O') tio->c_cflag |= PARENB | PARODD;
    if (format[2] == '2') tio->c_cflag |= CSTOPB;
    if (rtscts) tio->c_cflag |= CRTSCTS;
    if (xonxoff) {
        tio->c_iflag |= IXON | IXOFF;
    } else {
        tio->c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    }
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;
}

Value StreamOpenSerial(Value* args, int count) {
    const char* format = TextOr(args, count, 2, "8N1");
    const char* flow = TextOr(args, count, 3, "none");
    const bool rtscts = std::strcmp(flow, "rtscts") == 0;
    const bool xonxoff = std::strcmp(flow, "xonxoff") == 0;
    if (!rtscts && !xonxoff && std::strcmp(flow, "none") != 0)
        return Refuse(-1, ERR_INVALID_ARGUMENTS,
                      "Serial flow control must be \"none\", \"rtscts\" or \"xonxoff\"");
    // The stored length is used because strlen stops at a NUL: "8N1" followed by a NUL and "x"
    // counts as 5 and is refused.
    const size_t formatLength =
        count > 2 && IsString(args[2]) ? StringLength(AsCell(args[2])) : std::strlen(format);
    if (formatLength != 3)
        return Refuse(-1, ERR_INVALID_ARGUMENTS,
                      "Serial format must be exactly 3 characters, e.g. \"8N1\"");
    const char bits = format[0], parity = format[1], stop = format[2];
    if ((bits != '7' && bits != '8') || (parity != 'N' && parity != 'E' && parity != 'O') ||
        (stop != '1' && stop != '2'))
        return Refuse(-1, ERR_INVALID_ARGUMENTS,
                      "Serial format must be [7|8][N|E|O][1|2], e.g. \"8N1\"");

    if (!IsString(args[0])) return NilValue();
    const Cell* device = AsCell(args[0]);
    if (HoldsNul(args[0])) return NilValue();
    // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier signal.
    const int fd = open(StringBytes(device), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return NilValue();

    termios tio;
    if (tcgetattr(fd, &tio) != 0) return Refuse(fd, ERR_IO, nullptr);
    // Must come before SetSerialLine: cfmakeraw selects 8 bits without parity and clears IXON,
    // which would undo a "7E1" or "xonxoff" choice.
    cfmakeraw(&tio);

    const int64_t baud = ValueToInt(args[1]);
    speed_t speed;
    if (!LookupBaudRate(baud, &speed)) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "Unsupported baud rate %d on this platform (standard rates run 50-4000000; "
                      "460800 and 921600 are available where the C library defines them)",
                      int(baud));
        return Refuse(fd, ERR_INVALID_ARGUMENTS, message);
    }
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Serial driver rejected baud rate %d", int(baud));
        return Refuse(fd, ERR_INVALID_ARGUMENTS, message);
    }

    SetSerialLine(&tio, format, flow);
    // The device keeps its old settings until this call, so the failures above leave it as it was.
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return Refuse(fd, ERR_IO, nullptr);
    return NewStream(fd, STREAM_SERIAL);
}

}  // namespace pelkor
