// The package loader: programs survive the trip through the file format, the
// header and region checks refuse bad images in their order with their lines,
// the signature policy, the bundle table, and damaged or cut images never
// crash and never give a chunk that is not validated.
#include <unistd.h>

#include <fstream>

#include "core/sysmem.h"
#include "package_test_support.h"

namespace pelkor::test {
namespace {

// Source of the program that the tests in this file compile and package. Its output covers an
// inherited constructor and overridden method ("rect 9" from 3 * 3), a base class object ("blob
// 0"), a closure over n (40 + 2), a float, a char, a bool and an object literal, so a value lost
// in the file format shows up as changed text. The expected output in
// ProgramRunsFromItsPackageAsFromSource and the status 7 must change together with it.
const char* const kProgram = R"(
class Shape {
    var name = "shape";
    fn Constructor(n) { this.name = n; }
    fn Area() { return 0; }
    fn Describe() { return this.name + " " + this.Area(); }
}
class Rect : Shape {
    var w = 0;
    fn Constructor(w) { super.Constructor("rect"); this.w = w; }
    fn Area() { return this.w * this.w; }
}
fn Adder(n) { return fn(x) { return x + n; }; }
fn Main() {
    let shapes = [new Rect(3), new Shape("blob")];
    foreach (s in shapes) { Console.WriteLine(s.Describe()); }
    let add = Adder(40);
    Console.WriteLine(add(2), " ", 1.5 * 2, " ", 'c', " ", true);
    let o = {a: 1, b: "two"};
    Console.WriteLine(o.b);
    return 7;
}
)";

using PackageLoad = PackageVm;

// Runs the same program twice, once straight from the compiler and once after a trip through the
// package bytes, and compares output and exit status. Chunks handed to RunLoaded are not freed
// here, while chunks that are merely loaded in the other tests are.
TEST_F(PackageLoad, ProgramRunsFromItsPackageAsFromSource) {
    Bytes image = PackageOf(kProgram);
    ASSERT_FALSE(image.empty());
    int fromSource = 0, fromPackage = 0;
    std::string sourceOut = RunLoaded(CompileProgram(kProgram), &fromSource);
    // The second run gets a fresh VM, so classes and functions defined by the source run cannot
    // stand in for something the package failed to carry. Start must follow at once, because Load
    // and the fixture's TearDown both expect a running VM.
    PelkorShutdownVM(0);
    Start(0);
    PackageHeader header;
    Chunk* chunk = Load(image, &header);
    ASSERT_NE(chunk, nullptr);
    EXPECT_STREQ(header.name, "main");
    EXPECT_EQ(header.packageVersion, 0x01000000u);
    std::string packageOut = RunLoaded(chunk, &fromPackage);
    // The literal text is checked as well as the equality with sourceOut. Comparing the two runs
    // alone would pass if both were wrong in the same way.
    EXPECT_EQ(packageOut, "rect 9\nblob 0\n42 3 c true\ntwo\n");
    EXPECT_EQ(packageOut, sourceOut);
    EXPECT_EQ(fromPackage, 7);
    EXPECT_EQ(fromSource, 7);
}

TEST_F(PackageLoad, FileIsReadWholeAndTooSmallFilesAreRefused) {
    Bytes image = PackageOf(kProgram);
    // mkstemp replaces the X characters in place, so the path has to be a writable array. Only the
    // name is wanted: the descriptor is closed and the lambda below reopens the file by path.
    char path[] = "/tmp/pelkor_pkg_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Truncation matters for the second call: without it the 191-byte write would leave the rest
    // of the full image behind it and the file would still be a whole package.
    auto write = [&](size_t n) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(n));
    };
    write(image.size());
    Chunk* chunk = LoadPackageFile(path, nullptr);
    EXPECT_NE(chunk, nullptr);
    FreeChunk(chunk);
    // One byte less than the 192-byte header, the largest file that is still too small.
    write(191);
    std::string err = CaptureLog([&] { EXPECT_EQ(LoadPackageFile(path, nullptr), nullptr); });
    EXPECT_NE(err.find("Invalid bytecode file (too small)"), std::string::npos) << err;
    std::remove(path);
    // The same path is tried again after its removal, so the message must name a file that does
    // not exist.
    err = CaptureLog([&] { EXPECT_EQ(LoadPackageFile(path, nullptr), nullptr); });
    EXPECT_NE(err.find(std::string("Failed to open file: ") + path), std::string::npos) << err;
    // A directory opens but is no package.
    err = CaptureLog([&] { EXPECT_EQ(LoadPackageFile("/tmp", nullptr), nullptr); });
    // The wording is left open, since it depends on which step fails for a directory; what matters
    // is that the refusal is not silent.
    EXPECT_NE(err, "");
    // Checked last, so it covers the successful load and the three refusals together: no path
    // through the loader may leave its file tracked as open.
    EXPECT_EQ(TrackedFileCount(), 0);
}

// One way to spoil a good image and the error it must give. The damage function edits a private
// copy in place, and being a plain function pointer it takes lambdas without captures.
struct HeaderCase {
    const char* what;
    void (*damage)(Bytes& image);
    // Matched as a prefix of the log, so a case may give just the beginning of a long message.
    const char* line;  // the first error line
};

// Writes consecutive 32-bit words from offset 56 on. Six values fill offsets 56, 60, 64, 68, 72
// and 76, the last being the word that the "past the end" case sets to one more than the file
// size.
void SetRegions(Bytes& b, std::initializer_list<uint32_t> r) {
    int i = 0;
    for (uint32_t v : r) Put32(b, 56 + 4 * i++, v);
}

TEST_F(PackageLoad, HeaderAndRegionChecksInTheirOrder) {
    const HeaderCase cases[] = {
        {"magic", [](Bytes& b) { b[3] = '3'; }, "Invalid bytecode signature"},
        {"newer format", [](Bytes& b) { Put32(b, 8, 0x01000301); },
         "File was compiled for a newer system! 1.0.3.0 < 1.0.3.1"},
        {"older format", [](Bytes& b) { Put32(b, 8, 0x01000209); },
         "File was compiled by 1.0.2.9, older than the minimum supported 1.0.3.0 - recompile the "
         "source"},
        {"unknown scheme", [](Bytes& b) { b[82] = 1; },
         "Package uses an unsupported signature scheme (sig_alg=1) - recompile and re-sign with "
         "this toolchain"},
        {"stripped", [](Bytes& b) { b[100] = 1; },
         "Package signature was STRIPPED - sig_alg is cleared but the public key and signature "
         "are still present"},
        {"stripped signature byte", [](Bytes& b) { b[179] = 1; }, "Package signature was STRIPPED"},
        {"inside the header", [](Bytes& b) { Put32(b, 56, 191); },
         "Main section starts inside the header"},
        {"out of order",
         [](Bytes& b) {
             Put32(b, 64, 191);
             Put32(b, 68, 190);
         },
         "Main section regions are out of order"},
        {"past the end", [](Bytes& b) { Put32(b, 76, uint32_t(b.size() + 1)); },
         "Main section extends past end of file"},
        {"non-bundle gap",
         [](Bytes& b) {
             // A start of 200 leaves eight bytes between the header end at 192 and the section.
             // The words are in order and inside the file, so the gap is the one thing left to
             // refuse.
             SetRegions(b, {200, 200, 200, 200, 200, uint32_t(b.size())});
         },
         "Non-bundle main section must start at the header end"},
        {"empty section",
         [](Bytes& b) {
             SetRegions(b, {192, 192, 192, 192, 192, 192});
         },
         "Invalid main section length"},
    };
    Bytes good = PackageOf(kProgram);
    for (const HeaderCase& c : cases) {
        // Each case starts from the undamaged image again; otherwise an earlier fault would be
        // reported first and hide the one under test.
        Bytes image = good;
        c.damage(image);
        std::string err = CaptureLog([&] { EXPECT_EQ(Load(image), nullptr) << c.what; });
        // rfind with position 0 is a starts-with test. Requiring the expected line at the very
        // start of the log, after the "E " that CaptureLog adds, is what pins the order of the
        // checks: an earlier check that fired would put its own line first.
        EXPECT_EQ(err.rfind(std::string("E ") + c.line, 0), 0u) << c.what << ": " << err;
    }
    // A header alone, with an empty section, is the smallest image refused by
    // its regions; one byte less is too small.
    Bytes bare(good.begin(), good.begin() + 192);
    // All six words equal the file size of 192, so nothing lies past the end or out of order and
    // the zero length is what gets refused.
    SetRegions(bare, {192, 192, 192, 192, 192, 192});
    std::string err = CaptureLog([&] { EXPECT_EQ(Load(bare), nullptr); });
    EXPECT_NE(err.find("Invalid main section length"), std::string::npos) << err;
    // The header fields stay as they were; just the size drops to 191, so the changed message
    // comes from the size check running before the region checks.
    bare.pop_back();
    err = CaptureLog([&] { EXPECT_EQ(Load(bare), nullptr); });
    EXPECT_NE(err.find("Invalid bytecode file (too small)"), std::string::npos) << err;
}

TEST_F(PackageLoad, UnsignedPackagesAreRefusedOnlyUnderTheSignedOption) {
    Bytes image = PackageOf(kProgram);
    Chunk* chunk = nullptr;
    std::string err = CaptureLog([&] { chunk = Load(image); });
    EXPECT_NE(chunk, nullptr);
    EXPECT_EQ(err, "");
    FreeChunk(chunk);
    // The signed-packages option is passed in the configuration at VM start, so changing it takes
    // a shutdown and a new Start.
    PelkorShutdownVM(0);
    Start(1);
    err = CaptureLog([&] { EXPECT_EQ(Load(image), nullptr); });
    // The whole log is compared, which also shows that the refusal logs nothing besides the reason
    // and its hint.
    EXPECT_EQ(err,
              "E Package is unsigned\nE   Sign it with a trusted key, or drop --require-signed.\n");
}

TEST_F(PackageLoad, BundleEntriesAreCopiedOrReportedWithoutFailingThePackage) {
    Bytes dep = PackageOf("fn Main() { return 1; }");
    ASSERT_FALSE(dep.empty());
    // Skips the 192-byte header: a bundle carries the section of a dependency and not its whole
    // package file.
    Bytes depSection(dep.begin() + 192, dep.end());
    Chunk* main = CompileProgram(kProgram);
    Bytes section = MainSection(main);
    FreeChunk(main);
    PackageLayout layout;
    // Four dependencies: one with real bytes and three without, whose regions are overridden below
    // once the image size is known.
    layout.deps.push_back({"helper", 0x02000000, depSection});
    layout.deps.push_back({"edge", 1, {}});
    layout.deps.push_back({"over", 1, {}});
    // Longer than a table name can hold: 70 characters are cut to 63, which the expected message
    // further down repeats.
    layout.deps.push_back({std::string(70, 'n'), 1, {}});
    // The image's size is known only once it is built: the edge cases name it.
    Bytes probe = BuildPackage(section, layout);
    // Offset equal to the image size with size 0 touches the end without crossing it, so it counts
    // as empty and not as out of bounds. The next entry starts at the same place with size 1 and
    // crosses it by one byte.
    layout.deps[1].offset = int64_t(probe.size());
    layout.deps[1].size = 0;
    layout.deps[2].offset = int64_t(probe.size());
    layout.deps[2].size = 1;
    layout.deps[3].offset = 192;
    layout.deps[3].size = 0;
    Bytes image = BuildPackage(section, layout);
    // The offsets above were taken from the probe. Had filling them in changed the image size, the
    // "edge" and "over" entries would no longer sit exactly at the end.
    ASSERT_EQ(image.size(), probe.size());
    Chunk* chunk = nullptr;
    std::string err = CaptureLog([&] { chunk = Load(image); });
    ASSERT_NE(chunk, nullptr) << err;
    FreeChunk(chunk);
    EXPECT_NE(err.find("[Bundle] Dep 'edge' has an empty chunk region"), std::string::npos) << err;
    EXPECT_NE(err.find("[Bundle] Dep 'over' region out of buffer bounds"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[Bundle] Dep '" + std::string(63, 'n') + "' has an empty"),
              std::string::npos)
        << err;
    // Entries with a bad region still occupy their place in the table, so the count is 4 although
    // one entry alone has an image.
    ASSERT_EQ(g_bundleTable.count, 4u);
    const BundleTableEntry& helper = g_bundleTable.entries[0];
    EXPECT_STREQ(helper.name, "helper");
    EXPECT_EQ(helper.version, 0x02000000u);
    ASSERT_EQ(helper.imageSize, depSection.size());
    EXPECT_EQ(Bytes(helper.image, helper.image + helper.imageSize), depSection);
    EXPECT_EQ(helper.loadState, BUNDLE_IDLE);
    for (int i = 1; i < 4; i++) EXPECT_EQ(g_bundleTable.entries[i].image, nullptr);

    // A bundle's section may start past the table; a newer bundle replaces the table.
    PackageLayout gap;
    // A bundle without dependencies, with eight bytes between header and section.
    // HeaderAndRegionChecksInTheirOrder refuses such a gap in a package that is not a bundle.
    gap.bundle = true;
    gap.gapAfterHeader = 8;
    chunk = Load(BuildPackage(section, gap));
    EXPECT_NE(chunk, nullptr);
    FreeChunk(chunk);
    EXPECT_EQ(g_bundleTable.count, 4u);  // a count of 0 is no table: the last one stays
    PackageLayout one;
    one.deps.push_back({"only", 3, depSection});
    chunk = Load(BuildPackage(section, one));
    EXPECT_NE(chunk, nullptr);
    FreeChunk(chunk);
    ASSERT_EQ(g_bundleTable.count, 1u);
    EXPECT_STREQ(g_bundleTable.entries[0].name, "only");
}

TEST_F(PackageLoad, BundleTableOverTheLimitFailsThePackage) {
    Chunk* main = CompileProgram(kProgram);
    Bytes section = MainSection(main);
    FreeChunk(main);
    PackageLayout layout;
    layout.bundle = true;
    Bytes image = BuildPackage(section, layout);
    // The dependency count is the 16-bit little-endian number right after the header. 1025 is
    // 0x0401, so the bytes are 1 and 4.
    image[192] = uint8_t(1025 & 0xFF);
    image[193] = uint8_t(1025 >> 8);
    std::string err = CaptureLog([&] { EXPECT_EQ(Load(image), nullptr); });
    EXPECT_NE(err.find("[Bundle] TOC declares 1025 deps, limit is 1024"), std::string::npos) << err;
    // 1024 entries that the file does not hold: the read runs out.
    image[192] = 0;
    // 4 * 256 + 0 = 1024, which is exactly the limit and passes that check, so the failure comes
    // later, from reading entries that are not there.
    image[193] = 4;
    err = CaptureLog([&] { EXPECT_EQ(Load(image), nullptr); });
    EXPECT_NE(err.find("Unexpected end of buffer while reading bytecode"), std::string::npos)
        << err;
    // The fixture frees the table after each test, so this one began without a table. A count of 0
    // therefore means that neither refused image left a partial one.
    EXPECT_EQ(g_bundleTable.count, 0u);
}

// Every cut of a real package and every single-byte change in its first
// kilobyte: the loader either refuses or gives a validated chunk.
TEST_F(PackageLoad, CutAndDamagedImagesNeverCrash) {
    Bytes image = PackageOf(kProgram);
    PackageLayout layout;
    layout.deps.push_back({"dep", 1, Bytes(image.begin() + 192, image.end())});
    Chunk* main = CompileProgram(kProgram);
    Bytes bundle = BuildPackage(MainSection(main), layout);
    FreeChunk(main);
    // The loops below load thousands of bad images, and each refusal would log. The previous
    // setting is kept and put back at the end.
    bool quiet = SetLogQuiet(true);
    for (const Bytes* full : {&image, &bundle}) {
        // Stops short of the full size, so each cut misses at least one byte; n = 0 gives an empty
        // image.
        for (size_t n = 0; n < full->size(); n++) {
            Bytes cut(full->begin(), full->begin() + long(n));
            Chunk* c = Load(cut);
            EXPECT_EQ(c, nullptr) << n;
            FreeChunk(c);
        }
    }
    for (size_t at = 0; at < image.size() && at < 1024; at++) {
        // XOR with a non-zero mask changes the byte whatever it holds: the lowest bit, the highest
        // bit, then all eight. A zero byte becomes 0x01, 0x80 and 0xFF.
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes damaged = image;
            damaged[at] ^= flip;
            Chunk* c = Load(damaged);
            // Being accepted is no failure here, since some changes give another well-formed
            // package. The rule is that an accepted chunk has been validated and linked.
            if (c) EXPECT_TRUE(c->validated && c->linked) << at;
            FreeChunk(c);
        }
    }
    SetLogQuiet(quiet);
}

}  // namespace
}  // namespace pelkor::test
