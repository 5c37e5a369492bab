// The module loader: version requests and pins, the candidate files of a
// name, the cache (a second import runs nothing; remote modules keyed by
// their URL), module and context code reading their own globals, the
// library-path index of each VM, and the dependencies a bundle carries.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/scope.h"
#include "frontend/analyser_scopes.h"
#include "host/module_loader.h"
#include "host/module_record.h"
#include "host/module_search.h"
#include "host/module_version.h"
#include "package_test_support.h"

namespace pelkor::test {
namespace {

// Log option bits that Run and RunBundle set around a program. The tests look for "I" and "D"
// lines in the log, which need these bits to be on.
constexpr uint32_t kVerbose = 0x800 | 0x1000;

// Detail output marks printed values with their reference counts ("R:1 "),
// and log lines carry the script location: neither is what a test is about.
std::string WithoutCounts(const std::string& out) {
    // For example "R:1 text" becomes "text".
    return std::regex_replace(out, std::regex("R:[0-9]+ "), "");
}
std::string WithoutLocations(const std::string& log) {
    // Removes only brackets that end in a colon and a number: "[main.pk:12] " goes, while
    // "[Bundle] " stays for the tests that look for it.
    return std::regex_replace(log, std::regex("\\[[^\\]\n]*:[0-9]+\\] "), "");
}

// Packs a version the way the loader compares it, one byte per component with the major number on
// top: V(1, 2, 7, 0) is 0x01020700. Components must lie in 0 to 255, or they would spill into the
// next one.
uint32_t V(int a, int b, int c, int d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// Covers both halves of a request: ParseVersionRequest turns text into bounds and a component
// count, and VersionSatisfies holds a packed version against them.
TEST(ModuleVersions, RequestsAcceptTheirVersions) {
    struct Case {
        const char* request;
        uint32_t version;
        int accepted;
    };
    const Case cases[] = {
        {"1.2", V(1, 2, 7, 0), 1},
        {"1.2", V(1, 3, 0, 0), 0},
        {"1.2", V(2, 2, 0, 0), 0},
        {"1", V(1, 255, 3, 9), 1},
        {"=1.2", V(1, 2, 7, 0), 1},
        {"=1.2", V(1, 3, 0, 0), 0},
        {"=1.2.3.4", V(1, 2, 3, 4), 1},
        {"=1.2.3.4", V(1, 2, 3, 5), 0},
        {">=1.2", V(1, 2, 0, 0), 1},
        {">=1.2", V(1, 1, 255, 255), 0},
        {"<2", V(1, 255, 255, 255), 1},
        {"<2", V(2, 0, 0, 0), 0},
        {">=1.0 <2.0", V(1, 9, 255, 255), 1},
        {">=1.0 <2.0", V(2, 0, 0, 0), 0},
        {">=1.0 <2.0", V(0, 9, 0, 0), 0},
        // Without the blank the upper bound is not read.
        {">=1.0<2.0", V(2, 0, 0, 0), 1},
        // Text after the version is not read.
        {"1.2.3-beta", V(1, 2, 3, 200), 1},
        {"1.2.3-beta", V(1, 2, 4, 0), 0},
    };
    for (const Case& c : cases) {
        VersionRequest r;
        ASSERT_EQ(ParseVersionRequest(c.request, &r), 1) << c.request;
        // The version is printed in hexadecimal, so each pair of digits is one component.
        EXPECT_EQ(VersionSatisfies(r, c.version), c.accepted)
            << c.request << " " << std::hex << c.version;
    }
    VersionRequest r;
    ASSERT_EQ(ParseVersionRequest("1.2.3-beta", &r), 1);
    EXPECT_EQ(r.low, V(1, 2, 3, 0));
    EXPECT_EQ(r.components, 3);
    ASSERT_EQ(ParseVersionRequest(">=1.0 <2.0", &r), 1);
    EXPECT_EQ(r.kind, uint32_t(VERSION_RANGE));
    EXPECT_EQ(r.high, V(2, 0, 0, 0));
    // A blank after an operator, an operator without a number and a plain ">" are all refused, and
    // so is 256, which does not fit into a component's byte.
    for (const char* bad : {"", "= 1.2", "> 1.2", ">1.2", ">= 1.2", "v1", "256", "-1", "<", "=."})
        EXPECT_EQ(ParseVersionRequest(bad, &r), 0) << bad;
    uint32_t v = 0;
    // The result is the number of components read, at most four: the fifth is ignored, and "7."
    // counts as one with the rest zero.
    EXPECT_EQ(ParseVersion("1.2.3.4.5", &v), 4);
    EXPECT_EQ(v, V(1, 2, 3, 4));
    EXPECT_EQ(ParseVersion("7.", &v), 1);
    EXPECT_EQ(v, V(7, 0, 0, 0));
    char text[32];
    // All four components are printed, including zeros that a request would leave out.
    FormatVersion(V(1, 0, 3, 0), text, sizeof text);
    EXPECT_STREQ(text, "1.0.3.0");
}

// No pin at all, null or empty, accepts every digest. A bare "sha256:" is a pin with nothing
// behind it and must match nothing, or a cut-off pin would switch the check off.
TEST(ModulePins, PrefixAndDigestIgnoreCase) {
    const std::string digest(64, 'a');
    struct Case {
        const char* pin;
        bool matches;
    };
    // These strings have to outlive the table below, which keeps only pointers into them.
    const std::string upper = "SHA256:" + std::string(64, 'A');
    const std::string bare = std::string(64, 'A');
    // Differs from the digest in its last digit alone, so a comparison that stops early would
    // accept it.
    const std::string other = "sha256:" + std::string(63, 'a') + "b";
    const Case cases[] = {
        {nullptr, true},        {"", true},         {upper.c_str(), true}, {bare.c_str(), true},
        {other.c_str(), false}, {"sha256:", false}, {"sha256:aa", false}};
    for (const Case& c : cases)
        EXPECT_EQ(PinMatches(c.pin, digest.c_str()), c.matches) << (c.pin ? c.pin : "(null)");
    // With a pin but no digest to compare it with, the answer is no.
    EXPECT_FALSE(PinMatches(upper.c_str(), nullptr));
}

// A VM whose working directory is a fresh folder of module files.
struct ModuleLoad : PackageVm {
    // The fresh folder, which is also the working directory, so VM.Import("counter") finds
    // counter.pkb there.
    std::string dir;
    std::string savedCwd;
    // The default policy is a process-wide global that some tests change, so TearDown puts the old
    // value back.
    uint32_t savedPermissions = 0;
    // The folder becomes the working directory and PELKOR_LIBS is cleared before the VM starts, so
    // that modules installed on the machine cannot enter a search.
    void SetUp() override {
        savedPermissions = g_rt.defaultPolicy.permissions;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd = cwd;
        // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
        char pattern[] = "/tmp/pelkor_modules_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        unsetenv("PELKOR_LIBS");
        PackageVm::SetUp();
    }
    // The VM goes down first, while its folder still exists. The working directory is restored
    // before the folder is removed, so the process does not stay in a deleted one.
    void TearDown() override {
        PackageVm::TearDown();
        g_httpGet = nullptr;
        g_rt.defaultPolicy.permissions = savedPermissions;
        SetLogOptionBits(0);
        ASSERT_EQ(chdir(savedCwd.c_str()), 0);
        std::filesystem::remove_all(dir);
    }
    // Replaces the VM that SetUp started, since the library path is part of the configuration
    // given at start. The string must be alive for the call.
    void StartWithLibraryPath(const char* path) {
        PelkorShutdownVM(0);
        ::VmConfig c = pelkorConfigDefaults;
        c.installSignals = -1;
        c.ioPool = -1;
        c.libraryPath = path;
        ASSERT_EQ(PelkorInitVM(&c), PELKOR_OK);
    }
    // The name and version given here are recorded inside the package. They are independent of the
    // file name, which RecordedNameInAnotherCaseIsServedFromTheCache relies on.
    static Bytes ModulePackage(const char* source, const char* name, uint32_t version) {
        PackageLayout layout;
        layout.name = name;
        layout.packageVersion = version;
        return PackageOf(source, layout);
    }
    static void WriteFile(const std::string& path, const Bytes& image) {
        // An empty image means the package was not built; stopping here shows that directly, not
        // later as a module that cannot be found.
        ASSERT_FALSE(image.empty());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    static void WriteModule(const std::string& path, const char* source, const char* name,
                            uint32_t version) {
        WriteFile(path, ModulePackage(source, name, version));
    }
    // Runs a program's Main with information and detail lines on; its output,
    // and its log lines in *log.
    static std::string Run(const char* program, std::string* log, int* status = nullptr) {
        // Takes the program's status when the caller did not ask for it.
        int ignored = 0;
        std::string out;
        // Compiled before the capture begins, so *log holds only what the run itself wrote. If
        // compiling fails, *log is left untouched.
        Chunk* chunk = CompileProgram(program);
        EXPECT_NE(chunk, nullptr);
        if (!chunk) return "";
        *log = CaptureLog([&] {
            // Switched on only for the run and off again right after, so the setting does not leak
            // into the rest of the test.
            SetLogOptionBits(kVerbose);
            out = RunLoaded(chunk, status ? status : &ignored);
            SetLogOptionBits(0);
        });
        *log = WithoutLocations(*log);
        return WithoutCounts(out);
    }
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(ModuleLoad, CandidatesComeInTheirOrder) {
    // The empty entry between the two semicolons must yield no candidate, which leaves two library
    // folders.
    StartWithLibraryPath("/lp/a;;/lp/b");
    ModulePath paths[MAX_MODULE_CANDIDATES];
    setenv("PELKOR_LIBS", "/env/libs", 1);
    setenv("HOME", "/home/u", 1);
    // The four are the name as written, one per library folder, and the environment's folder. Only
    // the first keeps "sub/"; the others use the base name. HOME is set as well but adds nothing
    // while PELKOR_LIBS has a value.
    ASSERT_EQ(BuildModuleCandidates("sub/mod", paths, MAX_MODULE_CANDIDATES), 4);
    EXPECT_STREQ(paths[0], "sub/mod.pkb");
    EXPECT_STREQ(paths[1], "/lp/a/mod.pkb");
    EXPECT_STREQ(paths[2], "/lp/b/mod.pkb");
    EXPECT_STREQ(paths[3], "/env/libs/mod.pkb");
    // A name that ends with ".pkb" keeps it; the others use its base name.
    ASSERT_EQ(BuildModuleCandidates("x/mod.pkb", paths, MAX_MODULE_CANDIDATES), 4);
    EXPECT_STREQ(paths[0], "x/mod.pkb");
    EXPECT_STREQ(paths[3], "/env/libs/mod.pkb");
    // An empty PELKOR_LIBS falls back to HOME.
    setenv("PELKOR_LIBS", "", 1);
    ASSERT_EQ(BuildModuleCandidates("mod", paths, MAX_MODULE_CANDIDATES), 4);
    EXPECT_STREQ(paths[3], "/home/u/.pelkor/libs/mod.pkb");
    unsetenv("PELKOR_LIBS");
    unsetenv("HOME");
    // With neither variable set, the fourth candidate disappears.
    EXPECT_EQ(BuildModuleCandidates("mod", paths, MAX_MODULE_CANDIDATES), 3);
    // The capacity limits the result: the array is filled only as far as it goes, and a capacity
    // of zero gives zero.
    EXPECT_EQ(BuildModuleCandidates("mod", paths, 2), 2);
    EXPECT_EQ(BuildModuleCandidates("mod", paths, 0), 0);
    EXPECT_EQ(BuildModuleCandidates(nullptr, paths, 8), 0);
    // A candidate that does not fit is left out with its line.
    std::string longName(5000, 'n');
    // Both variables are unset by now, so three candidates are possible. One is dropped with a log
    // line and the others are still returned, hence 2.
    std::string log =
        CaptureLog([&] { EXPECT_EQ(BuildModuleCandidates(longName.c_str(), paths, 8), 2); });
    EXPECT_TRUE(Has(log, "E Module path too long, skipping candidate"));
}

// The initializer of announced prints a line each time the top level runs, so a test's output
// shows how often that happened.
const char* const kCounter = R"(
global announced = Console.WriteLine("counter top level");
fn Value() { return 5; }
export { Value };
)";

TEST_F(ModuleLoad, SecondImportIsACacheHitThatRunsNothing) {
    WriteModule(dir + "/counter.pkb", kCounter, "counter", V(1, 2, 7, 0));
    WriteModule(dir + "/newer.pkb", kCounter, "newer", V(1, 3, 0, 0));
    std::string log;
    std::string out = Run(R"(
fn Main() {
    let a = VM.Import("counter", "1.2");
    let b = VM.Import("counter", ">=1.0 <2.0");
    Console.WriteLine(a.Value() + b.Value(), " ", a == b);
    try { VM.Import("newer", "1.2"); } catch (e) { Console.WriteLine(e.Code); }
    return 0;
})",
                          &log);
    EXPECT_EQ(out, "counter top level\n10 true\n6\n");
    EXPECT_TRUE(Has(log, "I Loaded module 'counter' v1.2.7.0 from disk")) << log;
    EXPECT_TRUE(Has(log, "I Module cache hit 'counter' v1.2.7.0")) << log;
    // The "need" part is the request's low bound, which is why "1.2" appears as 1.2.0.0.
    EXPECT_TRUE(Has(log, "I Version mismatch 'newer': have 1.3.0.0 need 1.2.0.0")) << log;
    EXPECT_TRUE(Has(log, "E Cannot find module 'newer' satisfying '1.2'")) << log;
}

TEST_F(ModuleLoad, PinsAreCheckedAgainstTheFileBytes) {
    Bytes image = ModulePackage(kCounter, "counter", V(1, 0, 0, 0));
    WriteFile(dir + "/counter.pkb", image);
    // 64 hexadecimal digits and the terminator.
    char digest[65];
    HexDigestOf(image.data(), image.size(), digest);
    std::string upper = digest;
    // The cast matters: toupper is undefined for negative values, which a plain char can hold.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string program =
        "fn Main() {\n"
        "  try { VM.Import(\"counter\", \"1\", \"sha256:" +
        std::string(64, '0') +
        "\"); } catch (e) { Console.WriteLine(e.Code); }\n"
        "  Console.WriteLine(VM.Import(\"counter\", \"1\", \"SHA256:" +
        upper +
        "\").Value());\n"
        "  return 0;\n}\n";
    std::string log;
    // The 6 comes before the top-level line, so the refused import ran none of the module's code.
    // The second import then succeeds with the right digest in upper case.
    EXPECT_EQ(Run(program.c_str(), &log), "6\ncounter top level\n5\n");
    EXPECT_TRUE(Has(log, std::string("E Library hash mismatch for 'counter.pkb'\n  expected: ") +
                             std::string(64, '0') + "\n  actual:   " + digest))
        << log;
}

// Two files whose names differ only in case, both recording the name Greeter; this needs a file
// system that tells them apart. Importing "greeter" reads the second file, finds the recorded name
// and version in the cache and returns that module, so the second top level does not run.
TEST_F(ModuleLoad, RecordedNameInAnotherCaseIsServedFromTheCache) {
    WriteModule(dir + "/Greeter.pkb", "fn Who() { return \"recorded\"; }\nexport { Who };",
                "Greeter", V(1, 0, 0, 0));
    WriteModule(dir + "/greeter.pkb",
                "global announced = Console.WriteLine(\"must not run\");\n"
                "fn Who() { return \"other\"; }\nexport { Who };",
                "Greeter", V(1, 0, 0, 0));
    std::string log;
    std::string out = Run(R"(
fn Main() {
    let a = VM.Import("Greeter", "1");
    let b = VM.Import("greeter", "1");
    Console.WriteLine(a.Who(), " ", b.Who(), " ", a == b);
    return 0;
})",
                          &log);
    EXPECT_EQ(out, "recorded recorded true\n");
    EXPECT_TRUE(Has(log, "I Module 'greeter' resolves to 'Greeter' - using the recorded name"))
        << log;
}

// Uses the same global names as the importing program on purpose: a lookup in the wrong namespace
// would give "importer label" or a count above 100. Each Bump adds one, so the output also shows
// the order of calls.
const char* const kShapes = R"(
global label = "module label";
global counter = 0;
fn Bump() { counter = counter + 1; return counter; }
fn Label() { return label; }
fn MakeReader() { return fn() => label + " " + Bump(); }
class Base { fn Name() { return label + " " + Bump(); } }
class Derived : Base { fn Twice() { return this.Name() + "/" + Label(); } }
export { Label, MakeReader, Derived };
)";

// Three kinds of module code are called from outside: a plain function, a closure and an inherited
// method. The closure makes the count 1 and Name, called by Twice, makes it 2, while the
// importer's own counter stays 100.
TEST_F(ModuleLoad, ModuleCodeReadsItsOwnNamespace) {
    WriteModule(dir + "/shapes.pkb", kShapes, "shapes", V(1, 0, 0, 0));
    std::string log;
    std::string out = Run(R"(
global label = "importer label";
global counter = 100;
fn Main() {
    let m = VM.Import("shapes", "1");
    let read = m.MakeReader();
    Console.WriteLine(m.Label());
    Console.WriteLine(read());
    Console.WriteLine(new m.Derived().Twice());
    Console.WriteLine(label, " ", counter);
    return 0;
})",
                          &log);
    EXPECT_EQ(out,
              "module label\nmodule label 1\nmodule label 2/module label\nimporter label 100\n")
        << log;
}

// The same rule for source loaded into a context: a class method must find both a global and a
// function of its context when the host calls in through PelkorCall.
TEST_F(ModuleLoad, ContextMethodsReadTheContextsGlobals) {
    ::PelkorContext* context = nullptr;
    ASSERT_EQ(PelkorCreateContext(nullptr, &context), PELKOR_OK);
    ASSERT_EQ(PelkorLoadSourceText(context, R"(
global label = "context label";
fn Helper() { return "helper"; }
class Reader { fn Get() { return label + " " + Helper(); } }
fn Probe() { return new Reader().Get(); }
)",
                                   "context.pk"),
              PELKOR_OK);
    PelkorValue result = 0;
    char error[128] = "";
    ASSERT_EQ(PelkorCall(context, "Probe", nullptr, 0, &result, error, sizeof error), PELKOR_OK)
        << error;
    size_t length = 0;
    const char* text = PelkorAsString(result, &length);
    // The fallback keeps a result that is not a string a readable mismatch.
    EXPECT_STREQ(text ? text : "", "context label helper");
    // Released only after the comparison, since text was obtained from this value, and before the
    // context it came from is destroyed.
    PelkorReleaseValue(result);
    EXPECT_EQ(PelkorDestroyContext(context), PELKOR_OK);
}

// Boom throws while the module's globals are being set up. The importer must catch that very
// exception, with code 42 and its text, and not the code 6 that a module that cannot be found
// gives.
TEST_F(ModuleLoad, ModuleTopLevelErrorStaysPendingOnTheImporter) {
    WriteModule(dir + "/failing.pkb",
                "fn Boom() { throw new Exception(42, \"module failed\"); }\n"
                "global never = Boom();\nexport { Boom };",
                "failing", V(1, 0, 0, 0));
    std::string log;
    std::string out = Run(R"(
fn Main() {
    try { VM.Import("failing", "1"); } catch (e) { Console.WriteLine(e.Code, " ", e.Error); }
    return 0;
})",
                          &log);
    EXPECT_EQ(out, "42 module failed\n");
    EXPECT_TRUE(Has(log, "E Module 'failing.pkb' failed to execute")) << log;
}

// An imported module's functions run fused as the main program's do, and as
// compiled with the pass off: `n = n + 2` is one form, whose miss on a float
// goes the plain way; both give the same results.
TEST_F(ModuleLoad, ImportedModulesAreFusedUnlessThePassIsOff) {
    // The first turn uses the VM from SetUp, the second a new one with the pass off. A new VM also
    // has to load the module again, so its functions are built under the new setting.
    for (const bool fuse : {true, false}) {
        SCOPED_TRACE(fuse ? "fused" : "unfused");
        if (!fuse) {
            PelkorShutdownVM(0);
            ::VmConfig c = pelkorConfigDefaults;
            c.installSignals = -1;
            c.ioPool = -1;
            c.fuse = -1;
            ASSERT_EQ(PelkorInitVM(&c), PELKOR_OK);
        }
        WriteModule(dir + "/stepper.pkb",
                    "global n = 0;\nfn Step() { n = n + 2; return n; }\n"
                    "fn Reset(v) { n = v; }\nexport { Step, Reset };",
                    "stepper", V(1, 0, 0, 0));
        std::string log;
        std::string out = Run(R"(
fn Main() {
    let m = VM.Import("stepper", "1");
    m.Step();
    Console.WriteLine(m.Step());
    m.Reset(0.5);
    Console.WriteLine(m.Step());
    return 0;
})",
                              &log);
        // Two steps from 0 give 4. After Reset(0.5) one step gives 2.5, which takes the fused form
        // through its miss on a float.
        EXPECT_EQ(out, "4\n2.5\n") << log;
        VersionRequest any;
        ASSERT_EQ(ParseVersionRequest("1", &any), 1);
        // Reaches the loaded function from outside: the cache gives the module, its record the
        // namespace, and the hashed name the function whose chunk is examined.
        ModuleRecord* record = ModuleRecordOf(FirstCachedModule("stepper", any));
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->ns, nullptr);
        FunctionRecord* step = GetFunctionRecord(FindInScope(record->ns, HashName("Step")));
        ASSERT_NE(step, nullptr);
        ASSERT_NE(step->chunk, nullptr);
        // The opcodes of Step's body: the form, or the global read it begins with.
        const Chunk* body = step->chunk;
        int forms = 0, reads = 0;
        // Moves by whole instructions, because an operand byte may have the same value as an
        // opcode. A length of 0 would keep ip in place forever, so the assertion ends the test
        // then.
        for (uint32_t ip = 0, size = 0; ip < body->length; ip += size) {
            size = InstructionLength(body->code, body->length, ip);
            ASSERT_NE(size, 0u);
            forms += body->code[ip] == OP_GLOBAL_ARITH_C;
            reads += body->code[ip] == OP_GET_GLOBAL;
        }
        // Fused, the addition is one instruction and only the return reads n separately. Unfused,
        // there is no such form and n is read twice.
        EXPECT_EQ(forms, fuse ? 1 : 0);
        EXPECT_EQ(reads, fuse ? 1 : 2);  // `return n` reads it too
    }
}

// Downloads served from a table instead of the network; counts its calls.
std::map<std::string, Bytes> g_served;
// Counts failed downloads too, since it goes up before the lookup.
int g_downloads = 0;

// Stands in for the HTTP client and keeps its contract: a malloc'ed body with its length on
// success, or null with a message in error. A URL must match its table entry exactly, otherwise
// the answer is a 404.
uint8_t* ServeFromTable(const char* url, uint64_t* length, char* error, size_t size) {
    g_downloads++;
    auto it = g_served.find(url);
    if (it == g_served.end()) {
        std::snprintf(error, size, "HTTP status 404 (%s)", url);
        return nullptr;
    }
    // A copy, so the receiver can free the body while the table keeps its own bytes for later
    // downloads.
    auto* body = static_cast<uint8_t*>(std::malloc(it->second.size()));
    std::memcpy(body, it->second.data(), it->second.size());
    *length = it->second.size();
    return body;
}

// Three modules share the file name, the recorded name and the version, so only the whole URL
// tells them apart. A cache keyed by name would give back the local one for a and b.
TEST_F(ModuleLoad, RemoteModulesAreKeyedByTheirWholeUrl) {
    const char* who = "fn Who() { return \"%s\"; }\nexport { Who };";
    char source[128];
    std::snprintf(source, sizeof source, who, "local");
    WriteModule(dir + "/lib.pkb", source, "lib", V(1, 0, 0, 0));
    std::snprintf(source, sizeof source, who, "a");
    g_served["https://a.example/lib.pkb"] = ModulePackage(source, "lib", V(1, 0, 0, 0));
    std::snprintf(source, sizeof source, who, "b");
    g_served["https://b.example/lib.pkb"] = ModulePackage(source, "lib", V(1, 0, 0, 0));
    // Ten bytes, which the loader reports as too small to be a module.
    g_served["https://c.example/tiny.pkb"] = Bytes(10, 0);
    // Set after SetUp, because the VM installs its own client there and would overwrite this one.
    g_httpGet = ServeFromTable;
    g_downloads = 0;
    g_rt.defaultPolicy.permissions |= PERM_REMOTE_IMPORT;
    std::string log;
    // Downloaded code runs only pinned (or signed by a trusted key).
    char pinA[65], pinB[65];
    // References into the map stay valid while other entries are added, so the images need no
    // copy.
    const Bytes& imageA = g_served["https://a.example/lib.pkb"];
    const Bytes& imageB = g_served["https://b.example/lib.pkb"];
    HexDigestOf(imageA.data(), imageA.size(), pinA);
    HexDigestOf(imageB.data(), imageB.size(), pinB);
    const std::string program = std::string(R"(
fn Main() {
    let local = VM.Import("lib", "1");
    let a = VM.Import("https://a.example/lib.pkb", "1", "sha256:)") +
                                pinA + R"(");
    let b = VM.Import("https://b.example/lib.pkb", "1", "sha256:)" +
                                pinB + R"(");
    let a2 = VM.Import("https://a.example/lib.pkb", "1", "sha256:)" +
                                pinA + R"(");
    Console.WriteLine(local.Who(), " ", a.Who(), " ", b.Who(), " ", a2.Who(), " ", VM.Import("lib", "1").Who());
    try { VM.Import("http://a.example/lib.pkb", "1"); } catch (e) { Console.WriteLine(e.Code); }
    try { VM.Import("https://c.example/tiny.pkb", "1"); } catch (e) { Console.WriteLine(e.Code); }
    return 0;
})";
    std::string out = Run(program.c_str(), &log);
    // The second import of a comes from the cache under its URL, and the last plain "lib" still
    // gives the local module although two remote ones of that name are loaded by then.
    EXPECT_EQ(out, "local a b a local\n6\n6\n") << log;
    EXPECT_EQ(g_downloads, 3);  // a, b and tiny; the insecure one is refused first
    EXPECT_TRUE(Has(log, "I HTTP import: https://a.example/lib.pkb")) << log;
    EXPECT_TRUE(Has(log, "I Loaded HTTP module 'lib' v1.0.0.0 (")) << log;
    EXPECT_TRUE(Has(log,
                    "E Refusing insecure http:// module import 'http://a.example/lib.pkb' "
                    "(use https:// or --unsafe)"))
        << log;
    EXPECT_TRUE(Has(log,
                    "E Failed to download module 'https://c.example/tiny.pkb': response too "
                    "small to be a module (10 bytes)"))
        << log;
    g_httpGet = nullptr;
    // The table and the client are globals; they are emptied so that a later test does not
    // download from here.
    g_served.clear();
}

// The script sees code 6 in all three cases, so only the log line tells which condition stopped
// the import: the remote permission, the missing client or the local permission.
TEST_F(ModuleLoad, RemoteImportsNeedTheirPermissionAndAClient) {
    std::string log;
    EXPECT_EQ(Run(R"(
fn Main() {
    try { VM.Import("https://a.example/lib.pkb", "1"); } catch (e) { Console.WriteLine(e.Code); }
    return 0;
})",
                  &log),
              "6\n");
    EXPECT_TRUE(Has(log, "E Remote module import 'https://a.example/lib.pkb' is not permitted"))
        << log;
    // With the permission given, the same import gets one step further and fails for lack of a
    // client.
    g_rt.defaultPolicy.permissions |= PERM_REMOTE_IMPORT;
    g_httpGet = nullptr;  // the VM installs the HTTP client; this case is about its absence
    EXPECT_EQ(Run(R"(
fn Main() {
    try { VM.Import("https://a.example/lib.pkb", "1"); } catch (e) { Console.WriteLine(e.Code); }
    return 0;
})",
                  &log),
              "6\n");
    EXPECT_TRUE(Has(log, "E Failed to download module 'https://a.example/lib.pkb': no HTTP client"))
        << log;
    // Takes only the local permission away. No lib.pkb exists here either, so the log line has to
    // show that the import was refused and not merely unsuccessful.
    g_rt.defaultPolicy.permissions &= ~uint32_t(PERM_LOCAL_IMPORT);
    EXPECT_EQ(Run(R"(
fn Main() {
    try { VM.Import("lib", "1"); } catch (e) { Console.WriteLine(e.Code); }
    return 0;
})",
                  &log),
              "6\n");
    EXPECT_TRUE(Has(log, "E Module import 'lib' is not permitted")) << log;
}

// The module lies in a subfolder that only the library path names. It is indexed without being
// run, so the first import is already a cache hit and the top level runs at that moment.
TEST_F(ModuleLoad, LibraryPathIsIndexedByEveryVm) {
    std::filesystem::create_directory(dir + "/lib");
    WriteModule(dir + "/lib/indexed.pkb", kCounter, "indexed", V(1, 0, 0, 0));
    const std::string path = dir + "/lib";
    const char* program = R"(
fn Main() {
    Console.WriteLine(VM.Import("indexed", "1").Value());
    return 0;
})";
    for (int run = 0; run < 2; run++) {
        // The second turn shows that a new VM builds its own index: the top-level line appears
        // again, so nothing of the first VM's module is reused.
        StartWithLibraryPath(path.c_str());
        std::string log;
        EXPECT_EQ(Run(program, &log), "counter top level\n5\n");
        // Run captures only what is logged while the program runs. Finding the line here means
        // that the folder is indexed then and not when the VM starts.
        EXPECT_TRUE(Has(log, "D Indexed library module 'indexed' v1.0.0.0 (deferred)"))
            << run << log;
        EXPECT_TRUE(Has(log, "I Module cache hit 'indexed' v1.0.0.0")) << run << log;
    }
}

TEST_F(ModuleLoad, AnalyserChecksImportsAgainstTheExports) {
    WriteModule(dir + "/greeter.pkb", "fn Hello() { return 1; }\nexport { Hello };", "greeter",
                V(1, 0, 0, 0));
    ::testing::internal::CaptureStderr();
    // The import names "hello" while the module exports "Hello". Compiling must fail before
    // anything runs, and the message suggests the export that differs only in case.
    EXPECT_EQ(CompileProgram("import { hello } from library(\"greeter\", \"1\");\n"
                             "fn Main() { return hello(); }\n"),
              nullptr);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(log, "Library 'greeter' has no export 'hello' - did you mean 'Hello'?")) << log;
    ModuleExport* list = nullptr;
    // The result is the number of exports. The caller owns both the list and each name in it, so
    // the name is freed before the list.
    ASSERT_EQ(ListModuleExports("greeter", &list), 1);
    EXPECT_STREQ(list[0].name, "Hello");
    std::free(list[0].name);
    std::free(list);
    // list still holds the freed pointer here, so the null check below shows that the function
    // resets it even when it finds nothing.
    EXPECT_EQ(ListModuleExports("absent", &list), 0);
    EXPECT_EQ(list, nullptr);
    // A remote module is not judged by a local file of its base name.
    EXPECT_EQ(ListModuleExports("https://a.example/greeter.pkb", &list), 0);
    EXPECT_EQ(list, nullptr);
}

// --- the dependencies of a bundle ---

Bytes SectionOf(const char* source) {
    // Compiles the source down to the bytes a bundle stores for a dependency. They are taken out
    // before the chunk is freed, and a failed compile gives an empty result.
    Chunk* chunk = CompileProgram(source);
    EXPECT_NE(chunk, nullptr);
    if (!chunk) return {};
    Bytes section = MainSection(chunk);
    FreeChunk(chunk);
    return section;
}

// The raw 32 bytes of the SHA-256 digest, as a bundle stores them; pins in scripts use the
// hexadecimal text from HexDigestOf instead.
Bytes DigestOf(const Bytes& bytes) {
    Bytes digest(32);
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, bytes.data(), bytes.size());
    Sha256Final(&ctx, digest.data());
    return digest;
}

Dependency Dep(const char* name, const Bytes& image) {
    Dependency d;
    d.name = name;
    d.version = V(1, 0, 0, 0);
    d.image = image;
    d.digest = DigestOf(image);
    return d;
}

// Loads the bundle and runs its Main (the dependencies are registered just
// before the top level); its output, the log in *log.
std::string RunBundle(const Bytes& image, std::string* log) {
    std::string out;
    *log = CaptureLog([&] {
        SetLogOptionBits(kVerbose);
        // Loaded inside the capture, unlike the compile step in Run, so that messages from loading
        // the bundle are in the log as well.
        Chunk* chunk = Load(image);
        EXPECT_NE(chunk, nullptr);
        int status = 0;
        if (chunk) out = RunLoaded(chunk, &status);
        SetLogOptionBits(0);
    });
    *log = WithoutLocations(*log);
    return WithoutCounts(out);
}

// The top level of alpha imports beta, whose top level imports alpha while that is still loading.
// The loader must end this with an error instead of recursing, and the failures must leave "plain"
// usable.
TEST_F(ModuleLoad, CircularBundledImportsFailAndABadChunkIsRetried) {
    PackageLayout layout;
    layout.deps.push_back(Dep("alpha", SectionOf(R"(
global beta = VM.Import("beta", "1");
fn A() { return "a"; }
export { A };
)")));
    layout.deps.push_back(Dep("beta", SectionOf(R"(
global alpha = VM.Import("alpha", "1");
fn B() { return "b"; }
export { B };
)")));
    // Bytes that are not a valid chunk. The dependency is still registered, because its code is
    // read only at import.
    layout.deps.push_back(Dep("broken", Bytes{0, 0, 0xA5, 1, 2, 3}));
    layout.deps.push_back(Dep("plain", SectionOf("fn P() { return \"plain\"; }\nexport { P };")));
    Bytes image = BuildPackage(SectionOf(R"(
fn Code(f) {
    try { f(); } catch (e) { return e.Code; }
    return -1;
}
fn Main() {
    Console.WriteLine(Code(fn() => VM.Import("alpha", "1")));
    Console.WriteLine(Code(fn() => VM.Import("broken", "1")), " ", Code(fn() => VM.Import("broken", "1")));
    Console.WriteLine(VM.Import("plain", "1").P());
    return 0;
})"),
                               layout);
    std::string log;
    // Code returns -1 when an import succeeds, so each 6 stands for a failure that the script
    // could catch.
    EXPECT_EQ(RunBundle(image, &log), "6\n6 6\nplain\n") << log;
    EXPECT_TRUE(Has(log, "D [Bundle] Registering 4 bundled dep(s)")) << log;
    EXPECT_TRUE(Has(log, "D [Bundle] Registered dep 'alpha' v1.0.0.0 (deferred)")) << log;
    EXPECT_TRUE(Has(log, "E [Bundle] Circular import of bundled dep 'alpha'")) << log;
    EXPECT_TRUE(Has(log, "E Failed to load module 'alpha'")) << log;
    EXPECT_TRUE(Has(log, "D [Bundle] Loaded dep 'plain' v1.0.0.0")) << log;
    // The broken dependency is tried again by the second import.
    size_t first = log.find("E [Bundle] Invalid chunk for dep 'broken'");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("E [Bundle] Invalid chunk for dep 'broken'", first + 1), std::string::npos);
}

// The stored digest equals the first pin, although the bytes belong to another module. A loader
// that trusted the stored value would accept that pin and run "real"; it has to hash the image
// instead. The refusal must not block the second import, whose pin is right.
TEST_F(ModuleLoad, BundledPinIsComparedWithTheBytesThatRun) {
    Bytes real = SectionOf("fn Who() { return \"real\"; }\nexport { Who };");
    Bytes decoy = SectionOf("fn Who() { return \"decoy\"; }\nexport { Who };");
    PackageLayout layout;
    Dependency d = Dep("dep", real);
    d.digest = DigestOf(decoy);  // the stored digest does not describe the bytes
    layout.deps.push_back(d);
    char decoyHex[65], realHex[65];
    HexDigestOf(decoy.data(), decoy.size(), decoyHex);
    HexDigestOf(real.data(), real.size(), realHex);
    std::string program = std::string("fn Main() {\n") +
                          "  try { VM.Import(\"dep\", \"1\", \"sha256:" + decoyHex +
                          "\"); } catch (e) { Console.WriteLine(e.Code); }\n" +
                          "  Console.WriteLine(VM.Import(\"dep\", \"1\", \"sha256:" + realHex +
                          "\").Who());\n  return 0;\n}\n";
    std::string log;
    EXPECT_EQ(RunBundle(BuildPackage(SectionOf(program.c_str()), layout), &log), "6\nreal\n")
        << log;
    EXPECT_TRUE(Has(log, std::string("E Library hash mismatch for 'dep'\n  expected: ") + decoyHex +
                             "\n  actual:   " + realHex))
        << log;
}

// The unsigned dependency stands between two signed ones, so the test also shows that registration
// goes on after leaving one out.
TEST_F(ModuleLoad, SignedPolicyRegistersOnlyTrustedDependencies) {
    SigningKey trusted(7);
    char hex[65];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands at index 64, the end of the array.
    for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", trusted.pub[i]);
    // The text after the key is a label, which returns in the log line that says the signer is
    // trusted.
    setenv("PELKOR_TRUSTED_KEY", (std::string(hex) + " test key").c_str(), 1);
    Start(1);
    Bytes body = SectionOf("fn Who() { return \"dep\"; }\nexport { Who };");
    PackageLayout layout;
    for (const char* name : {"one", "two", "three"}) {
        Dependency d = Dep(name, body);
        // Only "two" keeps the defaults and so counts as unsigned.
        if (std::strcmp(name, "two") != 0) {
            d.signedFlag = 1;
            d.signerKey.assign(trusted.pub, trusted.pub + 32);
        }
        layout.deps.push_back(d);
    }
    Bytes image = BuildPackage(SectionOf(R"(
fn Main() {
    Console.WriteLine(VM.Import("one", "1").Who(), " ", VM.Import("three", "1").Who());
    try { VM.Import("two", "1"); } catch (e) { Console.WriteLine(e.Code); }
    return 0;
})"),
                               layout);
    // Done last, because the package must be complete before it is signed.
    SignPackage(image, trusted);
    std::string log;
    EXPECT_EQ(RunBundle(image, &log), "dep dep\n6\n") << log;
    EXPECT_TRUE(Has(log,
                    "E [Bundle] Dep 'two' was unsigned when bundled\n"
                    "E   Sign it with a trusted key, or drop --require-signed."))
        << log;
    EXPECT_TRUE(Has(log, "D [Bundle] Dep 'one' signer trusted: test key")) << log;
    EXPECT_FALSE(Has(log, "Registered dep 'two'")) << log;
    // An import of "two" fails as not found, since the dependency was left out when the bundle was
    // registered.
    EXPECT_TRUE(Has(log, "E Cannot find module 'two' satisfying '1'")) << log;
    unsetenv("PELKOR_TRUSTED_KEY");
}

}  // namespace
}  // namespace pelkor::test
