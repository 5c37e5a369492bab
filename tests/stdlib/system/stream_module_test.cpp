// The Stream module: every member registered with its counts, masks and
// flags; files in a private temporary folder (open modes, creation bits,
// positioning, truncation, peeking, asynchronous reads at the end); serial
// ports on a pseudo-terminal (the settings a format and flow mode give, the
// speed, reads that never wait, refused baud rates that leave nothing open).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "compiler/compile.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/scope.h"
#include "core/string.h"
#include "stdlib/system/stream_io.h"
#include "stdlib/system/stream_serial.h"
#include "core/object.h"
#include "vm/hooks.h"
#include "vm/io_service.h"
#include "vm/reactor.h"
#include "vm/program.h"
#include "../data/module_table_support.h"
#include "../../vm/loaded_source_options.h"
#include "../../vm/run_test_support.h"
#include "../../vm/vm_test_support.h"

namespace pelkor {
namespace {

using test::MemberRow;

// Exercises the Stream members in two ways. File and serial tests compile small scripts, run them
// in a fresh VM and compare what they print, while the TLS tests call the registered handlers
// directly on a Stream built by hand. Both fixtures install the service hooks before starting the
// VM and clear them after stopping it. The TLS tests share one global fake connection whose hooks
// read and write one end of a socket pair; the test plays the remote side at the other end.
constexpr uint32_t ST = TYPE_STREAM, S = TYPE_STRING, I = TYPE_INT, B = TYPE_BOOL, BL = TYPE_BLOCK,
                   AR = TYPE_ARRAY, FB = TYPE_FIBER, FN = TYPE_FUNCTION, F = TYPE_FLOAT,
                   O = TYPE_OBJECT;

// The masks in braces cover the required arguments and then the optional ones: OpenSerial has 2 +
// 2 and lists four. S | BL accepts text or a block.
const MemberRow kRows[] = {
    {"Open", 2, 0, 0, ST, {S, S}},
    {"OpenSerial", 2, 2, 0, ST, {S, I, S, S}},
    {"Pipe", 0, 0, 0, AR, {}},
    {"Stdin", 0, 0, 0, ST, {}},
    {"Stdout", 0, 0, 0, ST, {}},
    {"Stderr", 0, 0, 0, ST, {}},
    {"Close", 1, 0, 0, B, {ST}},
    {"Flush", 1, 0, 0, B, {ST}},
    {"IsOpen", 1, 0, 0, B, {ST}},
    {"ReadByte", 1, 0, 0, I, {ST}},
    {"WriteByte", 2, 0, 0, B, {ST, I}},
    {"ReadString", 2, 0, 0, S, {ST, I}},
    {"WriteString", 2, 0, 0, B, {ST, S}},
    {"ReadLine", 1, 0, 0, S, {ST}},
    {"ReadBytes", 2, 0, 0, BL, {ST, I}},
    {"WriteBytes", 3, 0, 0, I, {ST, BL, I}},
    {"WriteAll", 2, 0, 0, B, {ST, S | BL}},
    {"Peek", 1, 0, 0, I, {ST}},
    {"Seek", 2, 1, 0, B, {ST, I, I}},
    {"Tell", 1, 0, 0, I, {ST}},
    {"Size", 1, 0, 0, I, {ST}},
    {"Truncate", 2, 0, 0, B, {ST, I}},
    {"Connect", 3, 0, 0, ST, {S, S, I}},
    {"ConnectAsync", 3, 0, 0, FB, {S, S, I}},
    {"Listen", 2, 1, 0, ST, {S, I, I}},
    {"Accept", 1, 0, 0, ST, {ST}},
    {"SetTimeout", 2, 1, 0, B, {ST, I, I}},
    {"SetNoDelay", 2, 0, 0, B, {ST, B}},
    {"SetKeepAlive", 2, 0, 0, B, {ST, B}},
    {"Shutdown", 2, 0, 0, B, {ST, S}},
    {"PeerAddr", 1, 0, 0, S, {ST}},
    {"LocalAddr", 1, 0, 0, S, {ST}},
    {"WaitReadable", 1, 1, 0, B, {ST, I}},
    {"ReadAsync", 1, 3, 0, FB, {ST, I, I, FN}},
    {"ReadLineAsync", 1, 2, 0, FB, {ST, I, FN}},
    {"WriteAsync", 1, 2, 0, FB, {ST, S | BL, I}},
    {"LastError", 0, 0, 0, I, {}},
    {"ReadAll", 1, 2, 0, BL, {ST, I, I}},
    {"Copy", 2, 1, 0, B, {ST, ST, I}},
    {"SendFile", 2, 2, 0, I, {ST, S, I, I}},
    {"ConnectTls", 2, 1, 0, ST, {S, I, O}},
    {"ConnectTlsAsync", 2, 1, 0, FB, {S, I, O}},
    {"AcceptTls", 2, 0, 0, ST, {ST, O}},
    {"TlsPeerCert", 1, 0, 0, O, {ST}},
    {"TlsServerAvailable", 0, 0, 0, B, {}},
    {"TlsLastError", 0, 0, 0, S, {}},
    {"ReadU8", 1, 0, 0, I, {ST}},
    {"ReadU16", 1, 1, 0, I, {ST, B}},
    {"ReadU32", 1, 1, 0, I, {ST, B}},
    {"ReadU64", 1, 1, 0, I, {ST, B}},
    {"ReadI8", 1, 0, 0, I, {ST}},
    {"ReadI16", 1, 1, 0, I, {ST, B}},
    {"ReadI32", 1, 1, 0, I, {ST, B}},
    {"ReadI64", 1, 1, 0, I, {ST, B}},
    {"ReadF32", 1, 1, 0, F, {ST, B}},
    {"ReadF64", 1, 1, 0, F, {ST, B}},
    {"WriteU8", 2, 0, 0, B, {ST, I}},
    {"WriteU16", 2, 1, 0, B, {ST, I, B}},
    {"WriteU32", 2, 1, 0, B, {ST, I, B}},
    {"WriteU64", 2, 1, 0, B, {ST, I, B}},
    {"WriteF32", 2, 1, 0, B, {ST, F | I, B}},
    {"WriteF64", 2, 1, 0, B, {ST, F | I, B}},
    {"ReadVarint", 1, 0, 0, I, {ST}},
    {"WriteVarint", 2, 0, 0, B, {ST, I}},
};

TEST(StreamModuleTest, EveryMemberIsRegisteredWithItsCountsMasksAndOnlyTheStaticFlag) {
    ASSERT_EQ(g_builtinModules[MOD_STREAM], &kStreamModule);
    test::ExpectModuleTable(MOD_STREAM, kRows);
    // Walks the module's own table instead of the rows, so the check does not depend on the list
    // above.
    for (uint64_t i = 0; i < kStreamModule.memberCount; i++)
        EXPECT_EQ(kStreamModule.members[i].signature->flags, 0u) << kStreamModule.memberNames[i];
}

TEST(StreamModuleTest, LookupBaudRateKnowsExactlyTheThirtyRates) {
    const int64_t rates[] = {50,      75,      110,     134,     150,     200,    300,     600,
                             1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                             115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                             1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    int found = 0;
    // The sweep finds how many values are accepted from just below zero to just above the highest
    // rate. Together with the lookup of each listed rate below, a count of 30 proves that no
    // unlisted value in that range gets through.
    for (int64_t r = -1; r <= 4000001; r++) {
        speed_t code;
        if (LookupBaudRate(r, &code)) found++;
    }
    EXPECT_EQ(found, 30);
    for (int64_t r : rates) {
        speed_t code = 0;
        ASSERT_TRUE(LookupBaudRate(r, &code)) << r;
        termios t = {};
        // cfsetospeed rejects a value that is no speed constant, so this shows that the code is
        // one termios understands and not merely that the lookup said yes.
        ASSERT_EQ(cfsetospeed(&t, code), 0) << r;
    }
    speed_t code = 0;
    EXPECT_TRUE(LookupBaudRate(9600, &code));
    EXPECT_EQ(code, speed_t(B9600));
    EXPECT_TRUE(LookupBaudRate(921600, &code));
    EXPECT_EQ(code, speed_t(B921600));
    // Zero needs its own refusal: termios has a B0 constant, but it means hanging up the line and
    // not a speed.
    EXPECT_FALSE(LookupBaudRate(0, &code));
    EXPECT_FALSE(LookupBaudRate(12345, &code));
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The descriptor that the
// directory iterator itself holds is counted too; that adds the same one to each call, so compare
// two results and do not read one as an exact total.
int OpenDescriptorCount() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

// Fixture for tests that run a script. Each test gets its own VM and temporary folder, and the
// script sees the folder's path as the global dir.
struct StreamProgramTest : ::testing::Test {
    Vm* vm = nullptr;
    std::string dir;
    void SetUp() override {
        // The modules the programs use, not their placeholders.
        const BuiltinModule* used[] = {&kStreamModule,  &kConsoleModule, &kBufferModule,
                                       &kConvertModule, &kStringModule,  &kFiberModule};
        for (const BuiltinModule* m : used)
            ASSERT_EQ(g_builtinModules[FindBuiltinModule(m->name)], m);
        ServiceHooks services = {};
        services.io = &kIoHooks;
        InstallServiceHooks(services);
        VmConfig c = test::QuietConfig();
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
        // mkdtemp writes the final name over the X's, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/pelkor-stream-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        SetText("dir", dir);
    }
    // Runs even when SetUp stopped at a failed assertion. The VM is stopped while the hooks are
    // still installed, and the folder goes last, after the VM that may have files open in it.
    void TearDown() override {
        test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
        std::filesystem::remove_all(dir);
    }
    // Defines a global string for the script under the hash of its name. Call it before Run,
    // because the script looks the name up while it executes.
    void SetText(const char* name, const std::string& text) {
        DefineInScope(g_rootScope, HashName(name), NewString(text.c_str()));
    }
    // Compiles the source, runs it from its main function and returns what it wrote to standard
    // output. The null check uses EXPECT because a fatal gtest assertion cannot be used in a
    // function that returns a value; the placeholder text then makes the caller's comparison fail
    // too.
    std::string Run(const char* source) {
        Chunk* chunk = test::CompileUnchecked(source, "stream.pk", COMPILE_MODULE);
        EXPECT_NE(chunk, nullptr) << source;
        if (!chunk) return "<no chunk>";
        return test::CaptureStdout([&] { RunProgram(chunk, MAIN_NAME_HASH); });
    }
    // Reads the file in binary mode, so the bytes come back unchanged. A file that cannot be
    // opened gives an empty string, the same as an empty file.
    std::string Contents(const char* name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The file holds 11 bytes, then 12: the "!" lands at the end although the script first seeks to 0.
// Seeking -3 from the end reads "ld!", and an origin of 7 counts from the start, since the next
// byte is 104, "h". Writing "J" and cutting to 4 leaves "Jell"; growing to 6 adds two zero bytes.
// The position stays at 1 through both, so ReadAll returns five bytes.
const char* kFileModesProgram = R"(
fn Main() {
    let path = dir + "/data.txt";
    let w = Stream.Open(path, "w");
    Console.WriteLine(Stream.WriteString(w, "hello world"), " ", Stream.Flush(w), " ", Stream.ReadByte(w));
    Stream.Close(w);
    // "a" appends; "w" would truncate; "rw" keeps what is there.
    let a = Stream.Open(path, "a");
    Stream.Seek(a, 0);
    Stream.WriteString(a, "!");
    Stream.Close(a);
    let rw = Stream.Open(path, "rw");
    Console.WriteLine(Stream.Size(rw), " ", Stream.Tell(rw), " ", Stream.ReadString(rw, 5));
    Console.WriteLine(Stream.Seek(rw, 1, 1), " ", Stream.Tell(rw), " ", Stream.Peek(rw), " ", Stream.ReadByte(rw), " ", Stream.Tell(rw));
    Console.WriteLine(Stream.Seek(rw, -3, 2), " ", Stream.ReadString(rw, 10), " ", Stream.Peek(rw), " ", Stream.Seek(rw, 0, 7), " ", Stream.ReadByte(rw));
    Console.WriteLine(Stream.Seek(rw, -1), " ", Stream.Tell(rw));
    Stream.Seek(rw, 0);
    Stream.WriteString(rw, "J");
    Console.WriteLine(Stream.Truncate(rw, 4), " ", Stream.Truncate(rw, -1), " ", Stream.Size(rw));
    Console.WriteLine(Stream.Truncate(rw, 6), " ", Stream.Size(rw), " ", Buffer.ToArray(Stream.ReadAll(rw)));
    Stream.Close(rw);

    // Reading past a short file: a short block, then nil.
    let r = Stream.Open(path, "r");
    Console.WriteLine(Buffer.ToArray(Stream.ReadBytes(r, 8)), " ", Stream.ReadBytes(r, 8), " ", Stream.WriteString(r, "x"));
    Stream.Seek(r, 1);
    Console.WriteLine(Buffer.ToString(Stream.ReadAll(r, 2)), " ", Buffer.ToArray(Stream.ReadAll(r, 100, 0)));
    // A nil optional argument counts as absent.
    Stream.Seek(r, 5, nil);
    Console.WriteLine(Stream.Tell(r), " ", Stream.Seek(r, 2, nil), " ", Buffer.ToArray(Stream.ReadAll(r, nil, nil)));
    Stream.Close(r);
    let t = Stream.Open(path, "w");
    Console.WriteLine(Stream.Size(t), " ", Stream.Open(dir + "/missing/x", "w"), " ", Stream.Open(dir, "w"));
    Stream.Close(t);
    return 0;
}
)";

TEST_F(StreamProgramTest, FileModesPositionsAndTruncation) {
    // The process's mask decides the permission bits of new files. With 022 in force, a file
    // created with 0666 ends up as the 0644 checked below. The old mask is put back afterwards
    // because it applies to the whole process.
    const mode_t mask = umask(022);
    EXPECT_EQ(Run(kFileModesProgram),
              "true true nil\n"
              "12 0 hello\n"
              "true 6 119 119 7\n"
              "true ld! nil true 104\n"
              "false 1\n"
              "true false 4\n"
              "true 6 [101, 108, 108, 0, 0]\n"
              "[74, 101, 108, 108, 0, 0] nil false\n"
              "el [108, 0, 0]\n"
              "5 true [108, 108, 0, 0]\n"
              "0 nil nil\n");
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((dir + "/data.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The last open with "w" emptied the file. The stat above has to come first, since Contents
    // would also return an empty string for a missing file.
    EXPECT_EQ(Contents("data.txt"), "");
}

// The text is 8 + 1 + 8 = 17 bytes. Past the last line, ReadLineAsync gives nil but ReadAsync
// gives an empty block with error 0, so the two ends look different to a script. After the seek to
// 5, three bytes are "one", and the blocking read then starts at the line break and returns
// "\nlin".
const char* kFileAsyncProgram = R"(
async fn Main() {
    let path = dir + "/async.bin";
    let w = Stream.Open(path, "w");
    Console.WriteLine(await Stream.WriteAsync(w, "line one\nline two"), " ", Stream.LastError());
    Stream.Close(w);
    let r = Stream.Open(path, "r");
    Console.WriteLine(await Stream.ReadLineAsync(r), "|", await Stream.ReadLineAsync(r), "|", await Stream.ReadLineAsync(r));
    Console.WriteLine(Buffer.ToArray(await Stream.ReadAsync(r)), " ", Stream.LastError());
    Stream.Seek(r, 5);
    Console.WriteLine(Buffer.ToString(await Stream.ReadAsync(r, 3)));
    // A blocking read goes on where the asynchronous one stopped.
    Console.WriteLine(Stream.ReadString(r, 4));
    Stream.Close(r);
    return 0;
}
)";

TEST_F(StreamProgramTest, AsynchronousReadsOfAFileEndWithAnEmptyBlock) {
    EXPECT_EQ(Run(kFileAsyncProgram), "17 0\nline one|line two|nil\n[] 0\none\n\nlin\n");
}

// A pseudo-terminal stands in for the serial device.
struct PseudoTerminal {
    // -1 means that nothing is open, which lets the destructor run after an Open that never got a
    // descriptor.
    int master = -1;
    std::string slave;
    // The slave cannot be opened until grantpt and unlockpt have succeeded on the master. O_NOCTTY
    // keeps the terminal from becoming the test process's controlling one. The name is copied
    // because ptsname returns a buffer that a later call may overwrite. If a later step fails, the
    // master stays set and the destructor closes it.
    bool Open() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        const char* name = ptsname(master);
        if (!name) return false;
        slave = name;
        return true;
    }
    ~PseudoTerminal() {
        if (master >= 0) close(master);
    }
};

Value Text(const char* s) { return NewString(s); }

TEST(StreamModuleTest, TheLineSettingsFollowTheFormatAndFlowMode) {
    struct Case {
        const char* format;
        const char* flow;
        tcflag_t size;
        bool parity, odd, twoStops, rtscts, xonxoff;
    };
    // Between them the cases cover both sizes, no, even and odd parity, one and two stop bits, and
    // each flow mode. "7E2" therefore expects CS7, parity on, odd off and two stop bits.
    const Case cases[] = {
        {"8N1", "none", CS8, false, false, false, false, false},
        {"7E2", "rtscts", CS7, true, false, true, true, false},
        {"8O1", "xonxoff", CS8, true, true, false, false, true},
        {"7N2", "none", CS7, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        // Start from every bit set, so that each one the settings clear shows.
        termios t;
        std::memset(&t, 0xFF, sizeof t);
        SetSerialLine(&t, c.format, c.flow);
        // On Linux CS8 has the same bits as the whole CSIZE mask, so after the fill the 8-bit
        // cases would pass untouched; it is the 7-bit cases that prove the field is really
        // rewritten.
        EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.format;
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity) << c.format;
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd) << c.format;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops) << c.format;
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << c.format;
        // CREAD turns the receiver on and CLOCAL ignores the modem control lines; both must be set
        // whatever the format.
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        if (c.xonxoff) {
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
        } else {
            // Without software flow control IXANY must be cleared as well. In the xonxoff case it
            // is left unchecked.
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << c.format;
        }
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

// A pseudo-terminal keeps the speed, the stop bits, the flow control and the
// raw mode it is given (it forces 8 bits without parity itself).
TEST_F(StreamProgramTest, ASerialPortOnAPseudoTerminalGetsItsSettings) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Open());
    struct Case {
        const char* format;
        const char* flow;
        int64_t baud;
        speed_t speed;
        bool twoStops, rtscts, xonxoff;
    };
    const Case cases[] = {
        {nullptr, nullptr, 9600, B9600, false, false, false},
        {"7E2", "rtscts", 115200, B115200, true, true, false},
        {"8O1", "xonxoff", 50, B50, false, false, true},
        {"8N2", nullptr, 4000000, B4000000, true, false, false},
    };
    for (const Case& c : cases) {
        // Starts with the two required arguments and appends the optional ones, so n ends as 2, 3
        // or 4. Arguments are positional: a case with a flow mode must also give a format, or the
        // flow text would land in the format's place.
        Value args[4] = {Text(pty.slave.c_str()), MakeInt(c.baud), VALUE_NONE, VALUE_NONE};
        int n = 2;
        if (c.format) args[n++] = Text(c.format);
        if (c.flow) args[n++] = Text(c.flow);
        // Calls the registered handler directly, without a script. The arguments are still the
        // test's own afterwards and are released here.
        Value s = g_builtinModules[MOD_STREAM]
                      ->members[FindBuiltinMember(MOD_STREAM, "OpenSerial")]
                      .handler.fn(args, n);
        ReleaseValues(args, n);
        ASSERT_TRUE(IsStream(s)) << c.baud;
        EXPECT_EQ(StreamKindOf(s), STREAM_SERIAL);
        const int fd = StreamDescriptor(s);
        termios t;
        // Reads the settings back through the terminal driver, so the checks below see what the
        // device took and not what was asked for.
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops) << c.baud;
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << c.baud;
        // Both bits have to be set to count as xonxoff; one alone compares as off.
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonxoff) << c.baud;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        // VMIN is 1, so a blocking descriptor would hold a read until a byte came. O_NONBLOCK is
        // what lets it return at once.
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "reads never wait";
        ReleaseValue(s);
    }
}

// Raised turns a thrown error into "code message", so a refused rate shows up in the printed
// output. The refused opens use the same device while s is still open, and s is closed by the
// script itself. Flush on the closed Stream still prints true.
const char* kSerialProgram = R"(
fn Raised(f) {
    try {
        f();
    } catch (e) {
        return Convert.ToString(e.Code) + " " + e.Error;
    }
    return "no error";
}
fn Main() {
    let s = Stream.OpenSerial(device, 19200, "8N1");
    // Nothing waits: a read gives what is there and never blocks.
    Console.WriteLine(Stream.ReadString(s, 4), " ", Stream.ReadLine(s), " ", Stream.Peek(s));
    Console.WriteLine(Stream.WriteString(s, "to the master\n"), " ", Stream.Flush(s));
    Console.WriteLine(Raised(fn() { Stream.OpenSerial(device, 12345); }));
    Console.WriteLine(Raised(fn() { Stream.OpenSerial(device, 0, "7E1"); }));
    Console.WriteLine(Stream.Close(s), " ", Stream.IsOpen(s), " ", Stream.Flush(s));
    return 0;
}
)";

TEST_F(StreamProgramTest, SerialPortsReadWithoutWaitingAndRefuseUnknownRates) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Open());
    SetText("device", pty.slave);
    // Taken after the pseudo-terminal is open, so its master is in both counts and only
    // descriptors left behind by the script can make a difference.
    const int before = OpenDescriptorCount();
    std::string out;
    test::CaptureStderr([&] { out = Run(kSerialProgram); });
    EXPECT_EQ(
        out,
        "nil nil nil\n"
        "true true\n"
        "3 Unsupported baud rate 12345 on this platform (standard rates run 50-4000000; 460800 "
        "and 921600 are available where the C library defines them)\n"
        "3 Unsupported baud rate 0 on this platform (standard rates run 50-4000000; 460800 "
        "and 921600 are available where the C library defines them)\n"
        "true false true\n");
    EXPECT_EQ(OpenDescriptorCount(), before) << "refused devices are closed";
    char got[64] = {};
    // The text is 14 bytes long. Getting 14 and not 15 also shows that the line feed was not
    // expanded to a carriage return and line feed on its way out. Reading one byte less than the
    // buffer leaves a terminating zero for the string comparison.
    ASSERT_EQ(read(pty.master, got, sizeof got - 1), ssize_t(14));
    EXPECT_STREQ(got, "to the master\n");
}

// Asks for 100 bytes when five are waiting; the read must return the five and not hold out for the
// rest.
const char* kSerialReadProgram = R"(
fn Main() {
    let s = Stream.OpenSerial(device, 9600);
    // The master wrote these bytes before the port was set up.
    Console.WriteLine(Stream.ReadString(s, 100));
    Stream.Close(s);
    return 0;
}
)";

TEST_F(StreamProgramTest, SerialReadsGiveWhatIsWaiting) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Open());
    SetText("device", pty.slave);
    // Raw mode first, so that the bytes pass untranslated, and a reader that
    // keeps the terminal's input queue while the program opens its own.
    const int keep = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(keep, 0);
    termios t;
    ASSERT_EQ(tcgetattr(keep, &t), 0);
    // With a terminal's usual settings the carriage return in "abc\r\n" would arrive as a line
    // feed, and the expected output would not match.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(keep, TCSANOW, &t), 0);
    ASSERT_EQ(write(pty.master, "abc\r\n", 5), 5);
    // Bytes reach the slave's queue asynchronously.
    for (int i = 0; i < 200; i++) {
        int waiting = 0;
        if (ioctl(keep, FIONREAD, &waiting) == 0 && waiting >= 5) break;
        usleep(5000);
    }
    // The first line end belongs to the data read from the port; the second is added by WriteLine.
    EXPECT_EQ(Run(kSerialReadProgram), "abc\r\n\n");
    close(keep);
}

// A stand-in TLS layer over one end of a socket pair: the Stream members must
// route every byte of a TLS Stream through the hook record, and act on the
// socket under the connection for socket calls.
struct FakeTls {
    // The socket end that the hooks read and write; -1 before a test has started.
    int fd = -1;
    int32_t closed = 0;  // the handle CloseTlsHandle was given
    int reads = 0, writes = 0;
    bool wouldBlock = false;  // the next read reports "nothing yet"
};
// Global because the hooks are plain functions and FakeClose gets only a handle, with no
// connection to find the state through. Start resets it for each test.
FakeTls g_fake;
constexpr int32_t FAKE_HANDLE = 7;

// Knows a single handle and returns null for others. The address of the fake is passed off as a
// connection, and the other hooks cast it back before use.
TlsConnection* FakeLookup(int32_t handle) {
    return handle == FAKE_HANDLE ? reinterpret_cast<TlsConnection*>(&g_fake) : nullptr;
}
int FakeSocket(TlsConnection* tls) { return reinterpret_cast<FakeTls*>(tls)->fd; }
uint64_t FakePending(TlsConnection*) { return 0; }
// Counts every call, even one that delivers nothing. wouldBlock works once: it is cleared as -2 is
// returned, so the following read goes to the socket. Otherwise the result is that of read: a byte
// count, 0 at the end or -1 on an error.
int64_t FakeRead(TlsConnection* tls, void* into, uint64_t n) {
    auto* f = reinterpret_cast<FakeTls*>(tls);
    f->reads++;
    if (f->wouldBlock) {
        f->wouldBlock = false;
        return -2;
    }
    return int64_t(read(f->fd, into, n));
}
int64_t FakeWrite(TlsConnection* tls, const void* data, uint64_t n) {
    auto* f = reinterpret_cast<FakeTls*>(tls);
    f->writes++;
    return int64_t(write(f->fd, data, n));
}
// Only records the handle and leaves the socket open, so a test can tell if anything else closed
// it.
void FakeClose(int32_t handle) { g_fake.closed = handle; }
// The record is filled by position, so the functions must stay in the order of the TlsHooks
// fields.
const TlsHooks kFakeTlsHooks = {FakeLookup, FakeSocket, FakePending,
                                FakeRead,   FakeWrite,  FakeClose};

// Looks the member up by name and calls its handler as a script call would end up doing, but
// without a running program. It releases nothing: the arguments and the result remain the test's
// to release. argv has eight slots, so a list must not be longer.
Value Call(const char* name, std::initializer_list<Value> args) {
    const int i = FindBuiltinMember(MOD_STREAM, name);
    EXPECT_GE(i, 0) << name;
    Value argv[8];
    int n = 0;
    for (Value v : args) argv[n++] = v;
    return kStreamModule.members[i].handler.fn(argv, n);
}

// Gives strings and blocks by their stored length, so zero bytes inside them survive. Nil becomes
// "<nil>", which keeps it apart from an empty block, "". The value is not released.
std::string TextOf(Value v) {
    if (IsString(v)) return std::string(StringBytes(AsCell(v)), StringLength(AsCell(v)));
    if (IsBlock(v))
        return std::string(static_cast<const char*>(AsCell(v)->payloadA.p),
                           BlockByteSize(AsCell(v)));
    return "<" + std::string(IsNil(v) ? "nil" : "other") + ">";
}

struct TlsRoutingTest : ::testing::Test {
    Vm* vm = nullptr;
    int peer = -1;
    Value tls = VALUE_NONE;
    // Called by each test in place of a SetUp, because the tests differ in the TLS hooks they
    // want; null means that there is no TLS layer. Resetting g_fake clears counts and flags from
    // the test before. The Stream carries the handle 7 where other kinds carry a descriptor, so
    // code that used it as one would miss the socket.
    void Start(const TlsHooks* hooks) {
        ServiceHooks services = {};
        services.io = &kIoHooks;
        services.tls = hooks;
        InstallServiceHooks(services);
        VmConfig c = test::QuietConfig();
        ASSERT_EQ(test::StartVm(&vm, &c), 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        g_fake = FakeTls{};
        g_fake.fd = pair[0];
        peer = pair[1];
        tls = NewStream(FAKE_HANDLE, STREAM_TLS);
    }
    void TearDown() override {
        // The handle is not a descriptor: the finaliser must not close one.
        SetStreamDescriptor(tls, -1);
        ReleaseValue(tls);
        test::StopVm(vm);
        test::ResetProcessLimits();
        InstallServiceHooks({});
        // The test owns both ends of the pair, since FakeClose does not close its one.
        if (g_fake.fd >= 0) close(g_fake.fd);
        if (peer >= 0) close(peer);
    }
    // Nothing reads while this writes, so the bytes must fit in the socket's buffer; the short
    // texts used here do.
    void Send(const std::string& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Takes what has already arrived, up to 256 bytes, and never waits: an empty string means that
    // nothing was sent. Separate writes run together, as the socket carries a stream of bytes.
    std::string Received() {
        char buffer[256];
        const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }
};

TEST_F(TlsRoutingTest, BytesTextAndNumbersGoThroughTheTlsLayer) {
    Start(&kFakeTlsHooks);
    // The hex escape ends at "r", which is no hex digit. The two bytes 0x34 and 0x12 read low byte
    // first make 0x1234, so ReadU16 without its optional argument is little-endian. ReadLine takes
    // the whole "\r\n" off, or the number would start at the wrong byte.
    Send("line\r\n\x34\x12rest");
    EXPECT_EQ(TextOf(Call("ReadLine", {tls})), "line");
    EXPECT_EQ(Call("ReadU16", {tls}), MakeInt(0x1234));
    Value b = Call("ReadBytes", {tls, MakeInt(4)});
    EXPECT_EQ(TextOf(b), "rest");
    ReleaseValue(b);
    EXPECT_GT(g_fake.reads, 0);
    Value text = NewString("hello");
    EXPECT_EQ(Call("WriteString", {tls, text}), VALUE_TRUE);
    EXPECT_EQ(Call("WriteU8", {tls, MakeInt('!')}), VALUE_TRUE);
    ReleaseValue(text);
    EXPECT_EQ(Received(), "hello!");
    // Each of the two write calls must reach the layer as a single write.
    EXPECT_EQ(g_fake.writes, 2);
    // No file positions, sizes or look-ahead on a TLS Stream.
    EXPECT_EQ(Call("Seek", {tls, MakeInt(0)}), VALUE_FALSE);
    EXPECT_TRUE(IsNil(Call("Tell", {tls})));
    EXPECT_TRUE(IsNil(Call("Size", {tls})));
    EXPECT_EQ(Call("Truncate", {tls, MakeInt(0)}), VALUE_FALSE);
    EXPECT_TRUE(IsNil(Call("Peek", {tls})));
    EXPECT_TRUE(IsNil(Call("Accept", {tls})));
    EXPECT_EQ(Call("Flush", {tls}), VALUE_TRUE);
}

TEST_F(TlsRoutingTest, SocketCallsActOnTheSocketUnderTheConnection) {
    Start(&kFakeTlsHooks);
    EXPECT_EQ(Call("SetKeepAlive", {tls, VALUE_TRUE}), VALUE_TRUE);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(g_fake.fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1);
    // 1500 milliseconds must become 1 second and 500000 microseconds. With the third argument left
    // out, the one value reaches the sending side too, which is the side checked here.
    EXPECT_EQ(Call("SetTimeout", {tls, MakeInt(1500)}), VALUE_TRUE);
    timeval tv = {};
    len = sizeof tv;
    ASSERT_EQ(getsockopt(g_fake.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    // ReadAll sets its quiet timeout there too, and "nothing yet" ends it.
    Send("some");
    g_fake.reads = 0;
    // Limits the read to 4 bytes with a quiet time of 2 seconds. "some" fills the limit, and the 2
    // seconds can then be read back from the socket as its receive timeout.
    Value all = Call("ReadAll", {tls, MakeInt(4), MakeInt(2)});
    EXPECT_EQ(TextOf(all), "some");
    ReleaseValue(all);
    ASSERT_EQ(getsockopt(g_fake.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    g_fake.wouldBlock = true;
    all = Call("ReadAll", {tls, MakeInt(100), MakeInt(1)});
    // An empty block is expected, not nil: TextOf would show nil as "<nil>".
    EXPECT_EQ(TextOf(all), "");
    ReleaseValue(all);
    Value how = NewString("w");
    EXPECT_EQ(Call("Shutdown", {tls, how}), VALUE_TRUE);
    ReleaseValue(how);
    char byte;
    // Zero from read is the end of the stream, which the peer sees only once the other end's
    // sending side is shut.
    EXPECT_EQ(read(peer, &byte, 1), 0) << "the sending side is shut";
}

TEST_F(TlsRoutingTest, SendFileWritesChunksAndCopyReadsThroughTheLayer) {
    Start(&kFakeTlsHooks);
    char pattern[] = "/tmp/pelkor-stream-send-XXXXXX";
    const int file = mkstemp(pattern);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "0123456789", 10), 10);
    close(file);
    Value path = NewString(pattern);
    // Offset 2 and length 5 of "0123456789" give "23456". Without a length the next call sends
    // from offset 4 to the end, six bytes.
    EXPECT_EQ(Call("SendFile", {tls, path, MakeInt(2), MakeInt(5)}), MakeInt(5));
    EXPECT_EQ(Received(), "23456");
    EXPECT_EQ(Call("SendFile", {tls, path, MakeInt(4)}), MakeInt(6));
    EXPECT_EQ(Received(), "456789");
    EXPECT_TRUE(IsNil(Call("SendFile", {tls, path, MakeInt(-1)})))
        << "the file cannot be positioned";
    ReleaseValue(path);
    unlink(pattern);

    Value pipe = Call("Pipe", {});
    // Item 0 is the reading end and item 1 the writing end. Each is released below, apart from the
    // array.
    Value from = GetArrayItem(pipe, 0), to = GetArrayItem(pipe, 1);
    Send("copied");
    // Copy goes on until its source ends, so the peer has to shut its sending side or the call
    // would keep waiting for more.
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(Call("Copy", {tls, to}), VALUE_TRUE);
    // Closes the pipe's only writing end, so the request for 64 bytes below meets the end of the
    // data after six and cannot hang.
    Call("Close", {to});
    Value got = Call("ReadString", {from, MakeInt(64)});
    EXPECT_EQ(TextOf(got), "copied");
    ReleaseValue(got);
    ReleaseValue(from);
    ReleaseValue(to);
    ReleaseValue(pipe);
}

// With only the Stream, ReadAll waits three quiet seconds before it returns
// what came.
TEST_F(TlsRoutingTest, ReadAllOfASilentPeerEndsAfterThreeQuietSeconds) {
    Start(nullptr);
    // A plain Stream over the very socket the fake would use, so this test reads without the TLS
    // layer.
    Value plain = NewStream(g_fake.fd, STREAM_SOCKET);
    Send("early");
    const double start = GetMonotonicMs();
    Value all = Call("ReadAll", {plain});
    const double waited = GetMonotonicMs() - start;
    EXPECT_EQ(TextOf(all), "early");
    // The lower bound leaves 100 ms of slack for timer inaccuracy. The upper one is loose so that
    // a busy machine passes, while an endless wait still counts as wrong.
    EXPECT_GE(waited, 2900.0);
    EXPECT_LT(waited, 30000.0);
    ReleaseValue(all);
    SetStreamDescriptor(plain, -1);  // the fixture closes the socket
    ReleaseValue(plain);
}

TEST_F(TlsRoutingTest, CloseGoesThroughTheLayerAndLeavesTheSocketToIt) {
    Start(&kFakeTlsHooks);
    EXPECT_EQ(Call("Close", {tls}), VALUE_TRUE);
    EXPECT_EQ(g_fake.closed, FAKE_HANDLE);
    EXPECT_EQ(Call("IsOpen", {tls}), VALUE_FALSE);
    // F_GETFD fails on a closed descriptor. As FakeClose closes nothing, success shows that Close
    // left the socket alone.
    EXPECT_GE(fcntl(g_fake.fd, F_GETFD), 0) << "the socket belongs to the TLS layer";
}

TEST_F(TlsRoutingTest, WithoutATlsLayerEveryTransferFailsAndNoReactorSlotIsLeft) {
    Start(nullptr);
    // Bytes are waiting in the socket, so the nil results below come from the lack of a layer and
    // not from a lack of data.
    Send("unread");
    EXPECT_TRUE(IsNil(Call("ReadByte", {tls})));
    EXPECT_TRUE(IsNil(Call("ReadLine", {tls})));
    Value text = NewString("x");
    EXPECT_EQ(Call("WriteString", {tls, text}), VALUE_FALSE);
    EXPECT_EQ(Call("SetNoDelay", {tls, VALUE_TRUE}), VALUE_FALSE);
    // The reactor finds no connection: nothing is armed, nothing stays pending.
    Value fiberFn = test::Function("waits", 0, {OP_RETURN_NONE});
    Value fiber = NewFiber(fiberFn);
    // Makes the fiber current by hand, so that a call that wrongly began to wait would show as a
    // change in its status. The fiber's function never runs.
    g_rt.currentFiber = FiberOf(fiber);
    const int32_t status = FiberOf(fiber)->status;
    EXPECT_EQ(Call("WaitReadable", {tls, MakeInt(10)}), VALUE_FALSE);
    EXPECT_TRUE(IsNil(Call("ReadAsync", {tls, MakeInt(1)})));
    EXPECT_TRUE(IsNil(Call("WriteAsync", {tls, text})));
    EXPECT_EQ(FiberOf(fiber)->status, status) << "the fiber does not wait";
    // Cleared before the fiber is released, so that the runtime is not left pointing at it.
    g_rt.currentFiber = nullptr;
    EXPECT_EQ(*GetPendingIoCount(), 0u);
    ReleaseValue(text);
    ReleaseValue(fiber);
    ReleaseValue(fiberFn);
    // Closing still works without a layer: the call reports true and the Stream counts as closed.
    EXPECT_EQ(Call("Close", {tls}), VALUE_TRUE);
    EXPECT_EQ(Call("IsOpen", {tls}), VALUE_FALSE);
}

}  // namespace
}  // namespace pelkor
