// pelkor-pack: makes and describes compiled package files (".pkb").
//   pelkor-pack build SOURCE -o OUT.pkb [--name NAME] [--version A.B.C.D]
//                     [--bundle DEP.pkb]... [--sign KEYFILE] [--strip]
//   pelkor-pack keygen KEYFILE
//   pelkor-pack inspect FILE.pkb
// Exit status: 0 done, 1 the work failed, 2 the command line is wrong.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pelkor.h"

#include "crypto/primitives.h"
#include "pelkor-pack/pack_build.h"

namespace {

using namespace pelkor;

// Turns the command line into one of three jobs and an exit status. main looks for a help flag
// first, then dispatches on the first word. Build parses all its arguments before it reads a file,
// gathers the bundled packages into the request, has the image made in memory and writes it last,
// so a failure before that leaves the output path untouched. Build and Inspect start a VM for the
// library's work and shut it down when that is over; Keygen needs none.
const char kUsage[] =
    "usage: pelkor-pack build SOURCE -o OUT.pkb [--name NAME] [--version A.B.C.D]\n"
    "                         [--bundle DEP.pkb]... [--sign KEYFILE] [--strip]\n"
    "       pelkor-pack keygen KEYFILE\n"
    "       pelkor-pack inspect FILE.pkb\n"
    "\n"
    "build    compiles a module or a program into a package\n"
    "  -o OUT.pkb          the package to write\n"
    "  --name NAME         the recorded module name (default: SOURCE's base name)\n"
    "  --version A.B.C.D   the package version, each part 0 to 255 (default 1.0.0.0)\n"
    "  --bundle DEP.pkb    carry this package (and what it carries) as a dependency\n"
    "  --sign KEYFILE      sign with the key made by keygen\n"
    "  --strip             compile without line and name information\n"
    "keygen   writes a new secret key file (mode 0600) and prints its public key\n"
    "         as a trusted-keys line (\"64-hex-digit key name\")\n"
    "inspect  prints the header, the sections, the bundle table and whether the\n"
    "         signature verifies against the trusted keys (PELKOR_TRUSTED_KEY,\n"
    "         PELKOR_TRUSTED_KEYS, else ~/.pelkor/trusted_keys)\n";

// Returns the usage status, 2, so that callers can report and leave in one statement; a null arg
// leaves out the trailing word.
int Usage(const char* what, const char* arg) {
    if (arg)
        std::fprintf(stderr, "pelkor-pack: %s %s\n", what, arg);
    else
        std::fprintf(stderr, "pelkor-pack: %s\n", what);
    std::fprintf(stderr, "Try 'pelkor-pack --help'.\n");
    return 2;
}

// The counterpart of Usage for work that failed: the status is 1 and there is no hint about help.
int Failed(const std::string& error) {
    std::fprintf(stderr, "pelkor-pack: %s\n", error.c_str());
    return 1;
}

bool IsHelp(const char* a) { return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0; }

// Starts the VM the compiler and the package reader run in: no signal
// handlers, no worker pool, and line records only when wanted.
bool StartVm(bool strip) {
    ::VmConfig config = pelkorConfigDefaults;
    config.installSignals = -1;
    config.ioPool = -1;
    // Turns off the demand for signatures, as -1 does for the settings above, so that unsigned
    // packages can be bundled and inspected.
    config.requireSigned = -1;
    if (strip) config.debugInfo = -1;
    return PelkorInitVM(&config) == PELKOR_OK;
}

// The pointers refer to argv and own nothing. The key file stays a path here; Build reads it and
// points request.secretKey at its own buffer.
struct BuildArgs {
    const char* source = nullptr;
    const char* output = nullptr;
    const char* keyFile = nullptr;
    std::vector<const char*> bundles;
    PackRequest request;
};

// 0 when parsed, else the exit status of a usage error.
int ParseBuild(int argc, char** argv, BuildArgs* a) {
    for (int i = 2; i < argc; i++) {
        const char* s = argv[i];
        // The value is taken as it stands, even when it looks like an option: "-o --strip" names
        // an output file called "--strip".
        bool hasValue = i + 1 < argc;
        if (std::strcmp(s, "-o") == 0 || std::strcmp(s, "--name") == 0 ||
            std::strcmp(s, "--version") == 0 || std::strcmp(s, "--bundle") == 0 ||
            std::strcmp(s, "--sign") == 0) {
            if (!hasValue) return Usage("missing value after", s);
            const char* v = argv[++i];
            // The option is already known to be one of the five above, so one letter tells them
            // apart: only -o has 'o' second, and the long ones differ in their third character. A
            // new option sharing a first letter with another needs a longer test.
            if (s[1] == 'o') {
                // Only -o and SOURCE refuse to be repeated. A later --name, --version or --sign
                // replaces the earlier one, and --bundle adds to a list.
                if (a->output) return Usage("more than one -o:", v);
                a->output = v;
            } else if (s[2] == 'n') {
                a->request.name = v;
            } else if (s[2] == 'v') {
                if (!ParseFullVersion(v, &a->request.version))
                    return Usage("bad version (A.B.C.D, each 0 to 255):", v);
            } else if (s[2] == 'b') {
                a->bundles.push_back(v);
            } else {
                a->keyFile = v;
            }
        } else if (std::strcmp(s, "--strip") == 0) {
            a->request.strip = true;
        } else if (s[0] == '-' && s[1] != '\0') {
            // A lone "-" gets past this test and is taken as a file name.
            return Usage("unknown option", s);
        } else if (a->source) {
            return Usage("more than one SOURCE:", s);
        } else {
            a->source = s;
        }
    }
    if (!a->source) return Usage("build needs a SOURCE file", nullptr);
    if (!a->output) return Usage("build needs -o OUT.pkb", nullptr);
    a->request.source = a->source;
    return 0;
}

int Build(int argc, char** argv) {
    BuildArgs a;
    // A nonzero status means that the message has already been printed.
    if (int status = ParseBuild(argc, argv, &a)) return status;
    std::string error;
    uint8_t secret[64];
    if (a.keyFile && !ReadKeyFile(a.keyFile, secret, &error)) return Failed(error);
    // The request only points at this buffer, so it must stay in scope, and unwiped, until
    // PackSource has signed the image.
    if (a.keyFile) a.request.secretKey = secret;
    if (!StartVm(a.request.strip)) return Failed("cannot start the VM");
    bool ok = true;
    for (const char* dep : a.bundles) {
        PackageBytes file;
        // The empty name override lets each package go by the name in its header, or by its file
        // name when the header has none.
        ok = ReadFileBytes(dep, &file, &error) &&
             DependenciesOfPackage(file, dep, "", &a.request.deps, &error);
        // Leaves the loop, not the function, so that the shutdown and the wipe below still happen.
        if (!ok) break;
    }
    PackageBytes image;
    ok = ok && PackSource(a.request, &image, &error);
    PelkorShutdownVM(0);
    crypto_wipe(secret, sizeof secret);
    ok = ok && WriteFileBytes(a.output, image, &error);
    return ok ? 0 : Failed(error);
}

int Keygen(int argc, char** argv) {
    if (argc != 3)
        return Usage(argc < 3 ? "keygen needs a KEYFILE" : "keygen takes one KEYFILE", nullptr);
    // Keeps a mistyped option from becoming the name of a new key file.
    if (argv[2][0] == '-' && argv[2][1] != '\0') return Usage("unknown option", argv[2]);
    uint8_t pub[32];
    std::string error;
    if (!WriteNewKeyFile(argv[2], pub, &error)) return Failed(error);
    std::string label(argv[2]);
    // The label is the file name with its extension: "keys/dev.key" gives "dev.key".
    size_t slash = label.rfind('/');
    if (slash != std::string::npos) label = label.substr(slash + 1);
    std::printf("%s\n", TrustedKeyLine(pub, label).c_str());
    return 0;
}

int Inspect(int argc, char** argv) {
    if (argc != 3)
        return Usage(argc < 3 ? "inspect needs a FILE.pkb" : "inspect takes one FILE.pkb", nullptr);
    if (argv[2][0] == '-' && argv[2][1] != '\0') return Usage("unknown option", argv[2]);
    if (!StartVm(false)) return Failed("cannot start the VM");
    int status = InspectPackage(argv[2], stdout);
    PelkorShutdownVM(0);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* command = argv[1];
    // Help wins wherever it stands, even in the place of an option's value, and goes to standard
    // output with status 0; a missing command prints the same text to standard error with status
    // 2.
    for (int i = 1; i < argc; i++) {
        if (IsHelp(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (std::strcmp(command, "build") == 0) return Build(argc, argv);
    if (std::strcmp(command, "keygen") == 0) return Keygen(argc, argv);
    if (std::strcmp(command, "inspect") == 0) return Inspect(argc, argv);
    return Usage("unknown command", command);
}
