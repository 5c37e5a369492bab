// The Ffi module's member table, the converters at their limits, Block pins,
// string adoption, and SHA-256 pins checked against the plug-in file.  Calls
// through scripts are covered by tests/scripts/stdlib/ffi/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../core/test_support.h"
#include "../data/module_table_support.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/string.h"
#include "crypto/sha256.h"
#include "ffi_object.h"
#include "stdlib/system/ffi.h"
#include "stdlib/system/ffi_convert.h"
#include "vm/vm.h"

namespace pelkor {
namespace {

// Opens the Ffi permission for the length of one test. The policy lives in the global runtime
// state, so it has to be put back even though the fixture itself is rebuilt for each test.
struct FfiModuleTest : test::CoreFixture {
    PermissionBits saved = 0;
    uint32_t savedOptions = 0;
    void SetUp() override {
        test::CoreFixture::SetUp();
        // The old bits are read after the core fixture is set up and before PERM_FFI is added, so
        // that TearDown restores a value without the addition.
        saved = g_rt.defaultPolicy.permissions;
        g_rt.defaultPolicy.permissions |= PERM_FFI;
    }
    void TearDown() override {
        // Libraries are shut down while the core runtime is still up; the core fixture goes last.
        ShutdownFfi();
        g_rt.defaultPolicy.permissions = saved;
        test::CoreFixture::TearDown();
    }
    // Unlike the engine, this helper does not release the arguments, so a test can pass the same
    // value to several calls and must release it itself. At most eight arguments fit.
    Value Call(const char* member, std::initializer_list<Value> args) {
        int at = FindBuiltinMember(MOD_FFI, member);
        EXPECT_GE(at, 0) << member;
        Value argv[8];
        int n = 0;
        for (Value v : args) argv[n++] = v;
        return g_builtinModules[MOD_FFI]->members[at].handler.fn(argv, n);
    }
};

// The test plug-ins are built beside the test executables.
std::string PluginPath(const char* name) {
    char exe[4096];
    // readlink does not terminate what it writes, so one byte is kept free for the zero. If it
    // fails it returns -1, and the terminator then goes to index 0 and leaves an empty string.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/stdlib/system/plugins/" + name + ".so";
}

// Hashes the file in pieces of up to 4096 bytes and returns the digest as hex text. If the file
// cannot be opened, the expectation fails and the digest of no bytes comes back, so the caller
// still has a string of the usual length.
std::string FileDigest(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    Sha256Context ctx;
    Sha256Init(&ctx);
    char piece[4096];
    size_t got;
    while (f && (got = std::fread(piece, 1, sizeof piece, f)) > 0) Sha256Update(&ctx, piece, got);
    if (f) std::fclose(f);
    uint8_t digest[SHA256_DIGEST_BYTES];
    Sha256Final(&ctx, digest);
    return DigestToHex(digest);
}

TEST_F(FfiModuleTest, EveryMemberIsRegisteredWithItsCountsAndMasks) {
    constexpr uint32_t P = TYPE_POINTER, S = TYPE_STRING, ANY = 0xFFFFFFFFu;
    const test::MemberRow rows[] = {
        {"Load", 2, 1, 0, P, {S, S | TYPE_NIL, TYPE_INT}},
        {"GetFunction", 2, 1, 0, TYPE_FFI_FUNCTION, {P, S, S}},
        {"SetCallback", 3, 0, 0, TYPE_BOOL, {P, S, TYPE_FUNCTION}},
        {"RemoveCallback", 2, 0, 0, TYPE_BOOL, {P, S}},
        {"HasFunction", 2, 0, 0, TYPE_BOOL, {P, S}},
        {"GetVersion", 1, 0, 0, TYPE_INT, {P}},
        {"Call", 2, 4, 0, ANY, {P, S, ANY, ANY, ANY, ANY}},
        {"CallAsync", 2, 0, 0, ANY, {TYPE_FFI_FUNCTION, TYPE_ARRAY}},
        {"LastError", 0, 0, 0, S | TYPE_NIL, {}},
    };
    // The 3 stands for the integer constants, which take up members 0 to 2 ahead of the functions;
    // the loop below checks them by those indices.
    test::ExpectModuleTable(MOD_FFI, rows, 3);
    const BuiltinModule* m = g_builtinModules[MOD_FFI];
    const char* names[] = {"LAZY", "NOW", "GLOBAL"};
    const int64_t values[] = {1, 2, 256};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(m->memberNames[i], names[i]);
        EXPECT_EQ(m->members[i].type, uint32_t(TYPE_INT));
        // A constant keeps its value in the field where a function member keeps its handler.
        EXPECT_EQ(m->members[i].handler.i, values[i]);
        EXPECT_EQ(m->members[i].flags, uint32_t(CELL_STATIC));
    }
}

TEST_F(FfiModuleTest, PinsAreCheckedAgainstTheFileThatIsLoaded) {
    std::string path = PluginPath("demo");
    std::string digest = FileDigest(path);
    // The accepted pin is given in upper case, so the test also shows that hex digits are compared
    // without regard to case.
    std::string upper = digest;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    Value file = NewString(path.c_str());
    Value good = NewString(upper.c_str());
    std::string wrongText = digest;
    // The first digit is swapped for another valid one. The pin stays well formed with 64 digits
    // and can fail only because it does not match the file.
    wrongText[0] = wrongText[0] == '0' ? '1' : '0';
    Value wrong = NewString(wrongText.c_str());
    // One digit short of the 64 that a SHA-256 digest has, so it can never match.
    Value shortPin = NewString(digest.substr(0, 63).c_str());

    Value lib = Call("Load", {file, good});
    ASSERT_TRUE(IsPointer(lib));
    EXPECT_EQ(LastRaised(), -1);
    Value again = Call("Load", {file, NilValue()});
    EXPECT_EQ(AsCell(again)->payloadA.p, AsCell(lib)->payloadA.p);  // opened once
    // The library is closed first, so the refused loads below do not find it already open.
    ShutdownFfi();

    EXPECT_EQ(Call("Load", {file, shortPin}), NilValue());
    EXPECT_EQ(LastRaised(), int(ERR_CHECKSUM));
    // Both refusals raise the same code. Without clearing the list, the second check could pass on
    // the first one's error.
    test::RaisedCodes().clear();
    // A pin that is given is checked even with the pin option off.
    OptionBits options = OPT_OPTIMIZE;
    // The runtime holds a pointer to its options. It is aimed at a local here and must be set back
    // before that local goes out of scope.
    OptionBits* savedOptions = g_rt.options;
    g_rt.options = &options;
    EXPECT_EQ(Call("Load", {file, wrong}), NilValue());
    EXPECT_EQ(LastRaised(), int(ERR_CHECKSUM));
    g_rt.options = savedOptions;
    for (Value v : {file, good, wrong, shortPin, lib, again}) ReleaseValue(v);
}

// What a plug-in hands the dispatcher is the runtime's, also when no
// callback is found under the name: each argument is freed and left as nil
// (a sanitizer build also sees the strings freed).
TEST_F(FfiModuleTest, ArgumentsOfAnUnknownCallbackAreFreed) {
    FfiValue args[3] = {};
    for (FfiValue& a : args) {
        a.tag = FFI_STRING;
        // The storage must come from malloc, since the dispatcher frees it. The 16 bytes include
        // the terminator, which the length of 15 leaves out.
        a.payload.p = std::malloc(16);
        std::memcpy(a.payload.p, "fifteen letters", 16);
        a.extent.n.length = 15;
    }
    FfiValue out = {};
    // The result starts with a tag other than nil, so the nil found afterwards must have been
    // written by the dispatcher.
    out.tag = FFI_INT;
    EXPECT_EQ(DispatchFfiCallback(&out, "nobody", args, 3), &out);
    EXPECT_EQ(out.tag, uint32_t(FFI_NIL));
    for (const FfiValue& a : args) EXPECT_EQ(a.tag, uint32_t(FFI_NIL));
}

TEST_F(FfiModuleTest, UnknownLibrariesAreRefused) {
    // A made-up handle that no Load returned. It has to be refused by looking it up, because
    // nothing usable lies at that address.
    Value fake = NewPointerValue(reinterpret_cast<void*>(0x1000), 0);
    Value name = NewString("Add");
    EXPECT_EQ(Call("HasFunction", {fake, name}), NilValue());
    EXPECT_EQ(LastRaised(), int(ERR_RUNTIME));
    ReleaseValue(fake);
    ReleaseValue(name);
}

TEST_F(FfiModuleTest, ConversionsStopAtTheNestingLimit) {
    Value outer = NewArray(1);
    Value inner = outer;
    // Adds 299 arrays below the outer one, giving 300 levels, which is more than the conversion
    // limit.
    for (int i = 0; i < 299; i++) {
        Value next = NewArray(1);
        AppendToArray(inner, next, 1);
        // The parent array holds its own reference after the append, so the inner pointer stays
        // usable for the next round.
        ReleaseValue(next);
        inner = next;
    }
    FfiValue out;
    ConvertValueToFfi(outer, &out, 1);
    int depth = 0;
    const FfiValue* at = &out;
    // Each level is an array record with one element, and its payload points at the next record.
    // The walk ends at the nil that replaces the first level past the limit, so depth counts the
    // levels that were converted.
    while (at->tag == FFI_ARRAY && at->extent.n.length == 1) {
        depth++;
        at = static_cast<const FfiValue*>(at->payload.p);
    }
    EXPECT_EQ(depth, FFI_MAX_NESTING);
    EXPECT_EQ(at->tag, uint32_t(FFI_NIL));
    Value back = ConvertFfiToValue(&out);  // consumes the records
    EXPECT_TRUE(IsArray(back));
    EXPECT_EQ(out.tag, uint32_t(FFI_NIL));
    ReleaseValue(back);
    ReleaseValue(outer);
}

TEST_F(FfiModuleTest, OwnedStringsOfExactLengthAreAdoptedOthersCopied) {
    struct Case {
        const char* text;
        uint32_t lengthField;
        bool adopted;
    };
    // Taking over the buffer needs two things: a text long enough, which abc is not, and a length
    // field that gives the exact length. A length of 0 means the text is measured by its
    // terminator, and the bytes are then copied.
    const Case cases[] = {{"abc", 3, false}, {"abcdefghij", 10, true}, {"abcdefghij", 0, false}};
    for (const Case& c : cases) {
        // The buffer is handed over to the conversion, so the test never frees it.
        char* buffer = strdup(c.text);
        FfiValue v = {};
        v.tag = FFI_STRING;
        v.payload.p = buffer;
        v.extent.n.length = c.lengthField;
        Value s = ConvertFfiToValue(&v);
        ASSERT_TRUE(IsString(s));
        EXPECT_STREQ(StringBytes(AsCell(s)), c.text);
        EXPECT_EQ(StringBytes(AsCell(s)) == buffer, c.adopted) << c.text << " " << c.lengthField;
        Value same = NewString(c.text);
        EXPECT_TRUE(ValuesEqual(s, same));  // the adopted one hashes too
        ReleaseValue(same);
        ReleaseValue(s);
    }
    // A string record with no payload becomes the shared empty string instead of an error.
    FfiValue empty = {};
    empty.tag = FFI_STRING;
    Value e = ConvertFfiToValue(&empty);
    EXPECT_EQ(e, EmptyStringValue());
}

TEST_F(FfiModuleTest, ABorrowedBlockOfAnArgumentComesBackAsThatBlock) {
    Value block = NewBlock(8, 1);
    FfiValue result = {};
    result.tag = FFI_BLOCK;
    // The borrowed flag says the bytes belong to someone else, here the Block itself, so the
    // conversion must not free them.
    result.flags = FFI_BORROWED;
    result.payload.p = AsCell(block)->payloadA.p;
    result.extent.block.elementSize = 1;
    result.extent.block.elementCount = 8;
    // The pin lets the conversion recognise the payload address as this Block's storage. It is
    // cleared right after, so the second conversion cannot match it.
    PinFfiBlockArgs(&block, 1);
    Value same = ConvertFfiToValue(&result);
    ClearFfiPins();
    EXPECT_EQ(same, block);
    // The conversion returned the same Block with a reference of its own, so this release and the
    // final one are both needed.
    ReleaseValue(same);
    // Without the pin the bytes are copied into a new Block.
    result.tag = FFI_BLOCK;
    // The first conversion used up the record, so the tag and flags are set again before it is
    // reused.
    result.flags = FFI_BORROWED;
    Value copy = ConvertFfiToValue(&result);
    EXPECT_TRUE(IsBlock(copy));
    EXPECT_NE(copy, block);
    ReleaseValue(copy);
    ReleaseValue(block);
}

TEST_F(FfiModuleTest, MalformedContainersBecomeNil) {
    // Only one entry is allocated while the length claims one more than the limit. The count
    // therefore has to be refused before the entries are read.
    FfiValue huge = {};
    huge.tag = FFI_OBJECT;
    huge.payload.p = std::calloc(1, sizeof(FfiObjectEntry));
    huge.extent.n.length = FFI_MAX_ITEMS + 1;
    EXPECT_EQ(ConvertFfiToValue(&huge), NilValue());
    // Claims two elements but has no storage, so the payload has to be checked before the length
    // is used.
    FfiValue missing = {};
    missing.tag = FFI_ARRAY;
    missing.extent.n.length = 2;
    EXPECT_EQ(ConvertFfiToValue(&missing), NilValue());
    FfiValue table = {};
    table.tag = FFI_TABLE;
    table.columns = 1;
    table.rows = 1;
    table.payload.p = std::calloc(1, sizeof(char*));
    EXPECT_EQ(ConvertFfiToValue(&table), NilValue());  // no cells
}

}  // namespace
}  // namespace pelkor
