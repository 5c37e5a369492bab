// Chunk records and values as the reader takes them: each kind of value, the
// limits and the refusals with their lines, the string pool, local names and
// stored JIT IR.
#include "bytecode/opcodes.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "host/package_chunk.h"
#include "jit/ir.h"
#include "package_test_support.h"

namespace pelkor::test {
namespace {

using PackageValues = PackageVm;

// A chunk record holding the constants already written and one RETURN_NONE.
Bytes ChunkRecord(const Bytes& constants, uint16_t count, uint8_t flags = 0,
                  const Bytes& after = {}, uint32_t version = PKB_FORMAT_VERSION,
                  uint32_t codeSize = 1) {
    ByteWriter w;
    // The fixed part is 13 bytes: marker 1, version 4, constant count 2, code size 4, flags 1 and
    // one more byte. PooledStringsAndLocalNames relies on this length to find a constant inside
    // the record.
    w.U8(PKB_CHUNK_MARKER);
    w.U32(version);
    w.U16(count);
    w.U32(codeSize);
    w.U8(flags);
    w.U8(0);
    w.Raw(constants.data(), constants.size());
    // One byte of code is written whatever codeSize claims, and count is likewise not compared
    // with the constants. This lets the refusal cases declare sizes that the record does not hold.
    w.U8(OP_RETURN_NONE);
    // Blocks that the flags announce, such as local names or stored IR, come after the code.
    w.Raw(after.data(), after.size());
    return w.out;
}

// Reads one value from the bytes: the value (owned) and the log lines.
Value ReadOne(const Bytes& bytes, std::string* log, bool* failed = nullptr) {
    // The reader lives on this stack frame and reads straight from the given bytes. The value is
    // returned even when reading failed, so callers release it in both cases.
    PackageReader r;
    InitPackageReader(&r, bytes.data(), bytes.size());
    Value v = VALUE_NONE;
    *log = CaptureLog([&] { v = ReadPackageValue(&r, 0); });
    if (failed) *failed = r.failed != 0;
    return v;
}

std::string Text(Value s) { return std::string(StringBytes(AsCell(s)), StringLength(AsCell(s))); }

TEST_F(PackageValues, ScalarsStringsArraysAndObjects) {
    std::string log;
    ByteWriter w;
    // Three bytes are stored but the value has length 1. The hash checked below is that of "a",
    // not the 0 written here.
    w.String("a\0b", 3, 0);
    Value s = ReadOne(w.out, &log);
    ASSERT_TRUE(IsString(s));
    EXPECT_EQ(Text(s), "a");  // the text ends at its first NUL
    EXPECT_EQ(StringHash(AsCell(s)), Xxh64("a", 1, 0));
    ReleaseValue(s);

    w = {};
    w.String("", 0, 0x1234);
    s = ReadOne(w.out, &log);
    ASSERT_TRUE(IsString(s));
    EXPECT_EQ(StringLength(AsCell(s)), 0u);
    EXPECT_EQ(StringHash(AsCell(s)), 0x1234u);  // an empty string keeps the stored hash
    ReleaseValue(s);

    w = {};
    w.Tag(PKB_TAG_ARRAY);
    w.U32(0);
    w.U8(PKB_ARRAY_FLOATS);
    Value a = ReadOne(w.out, &log);
    ASSERT_TRUE(IsArray(a));
    EXPECT_TRUE(AsCell(a)->flags & CELL_FLOAT_ARRAY);
    EXPECT_EQ(AsCell(a)->aux, 0u);
    // An array without elements still gets room for one.
    EXPECT_EQ(ArrayCapacity(AsCell(a)), 1u);
    ReleaseValue(a);

    w = {};
    w.Tag(PKB_TAG_ARRAY);
    w.U32(2);
    w.U8(PKB_ARRAY_INTS);
    // An array marked as ints holds plain 64-bit numbers without a tag per element, which is why a
    // number that does not fit a tagged value survives here.
    w.U64(uint64_t(-5));
    w.U64(1ull << 62);  // too big for a tagged int
    a = ReadOne(w.out, &log);
    ASSERT_TRUE(IsArray(a) && (AsCell(a)->flags & CELL_INT_ARRAY));
    ASSERT_EQ(AsCell(a)->aux, 2u);
    EXPECT_EQ(static_cast<int64_t*>(AsCell(a)->payloadB.p)[0], -5);
    EXPECT_EQ(static_cast<int64_t*>(AsCell(a)->payloadB.p)[1], int64_t(1) << 62);
    ReleaseValue(a);

    // A plain array of every scalar kind; the kinds a package cannot carry read as nil.
    w = {};
    // The count of 7 must match the elements written below. One element read with the wrong length
    // would shift the tags of all that follow.
    w.Tag(PKB_TAG_ARRAY);
    w.U32(7);
    w.U8(0);
    w.Tag(PKB_TAG_CHAR);
    w.U32(0x263A);
    w.Tag(PKB_TAG_FLOAT);
    w.F64(2.5);
    w.Tag(PKB_TAG_INT);
    // This is -(2^61), all ones from bit 61 up, and it must come back exactly as a tagged int.
    w.U64(uint64_t(-1) << 61);
    w.Tag(PKB_TAG_BOOL);
    // The stored byte is 9 and not 1, yet the value has to be the canonical VALUE_TRUE.
    w.U8(9);
    // Block and pointer tags carry no data after them. The reader must turn them into nil without
    // consuming more bytes, or it would misread the next tag.
    w.Tag(PKB_TAG_BLOCK);
    w.Tag(PKB_TAG_POINTER);
    w.Tag(PKB_TAG_NIL);
    a = ReadOne(w.out, &log);
    EXPECT_EQ(log, "");
    ASSERT_TRUE(IsArray(a));
    ASSERT_EQ(AsCell(a)->aux, 7u);
    Value* items = static_cast<Value*>(AsCell(a)->payloadB.p);
    EXPECT_EQ(items[0], MakeChar(0x263A));
    EXPECT_EQ(ValueToFloat(items[1]), 2.5);
    EXPECT_EQ(ValueToInt(items[2]), int64_t(-1) * (int64_t(1) << 61));
    EXPECT_EQ(items[3], VALUE_TRUE);
    for (int i = 4; i < 7; i++) EXPECT_TRUE(IsNil(items[i])) << i;
    ReleaseValue(a);

    w = {};
    w.Tag(PKB_TAG_OBJECT);
    w.U32(2);
    // Members are pairs of a key, itself a full string value, and a value. They are found
    // afterwards by the hash of the key.
    w.String("a");
    w.Tag(PKB_TAG_INT);
    w.U64(1);
    w.String("b");
    w.String("two");
    Value o = ReadOne(w.out, &log);
    ASSERT_TRUE(IsObject(o));
    EXPECT_EQ(ValueToInt(GetMember(o, HashName("a"))), 1);
    EXPECT_EQ(Text(GetMember(o, HashName("b"))), "two");
    ReleaseValue(o);
}

TEST_F(PackageValues, FunctionsAndClasses) {
    std::string log;
    ByteWriter w;
    w.Tag(PKB_TAG_FUNCTION);
    w.U8(20);   // arity above 16
    w.U8(200);  // local slots above 128
    // Not all stored flags are believed. FN_CLOSURE_COPY and FN_OWNS_SCOPE are gone after reading,
    // while FN_TYPED_PARAMS, not written here, is present.
    w.U32(FN_ASYNC | FN_CLOSURE_COPY | FN_OWNS_SCOPE);
    w.U32(TYPE_INT);
    // The parameter types take 16 words whatever the arity is; here two are set and fourteen are
    // 0. The method below has arity 0 and still writes all 16.
    for (int i = 0; i < 16; i++) w.U32(i < 2 ? TYPE_INT : 0);
    w.String("Twice");
    // Two equal temporaries, one for the address and one for the size. Both live until the end of
    // the statement, so the pointer stays valid during the call.
    w.Raw(ChunkRecord({}, 0).data(), ChunkRecord({}, 0).size());
    Value fn = ReadOne(w.out, &log);
    ASSERT_TRUE(IsFunction(fn)) << log;
    FunctionRecord* f = GetFunctionRecord(fn);
    // Out-of-range counts are lowered to the limit and not refused: 20 becomes 16, and 200 local
    // slots become 128.
    EXPECT_EQ(f->arity, 16);
    EXPECT_EQ(f->localSlots, 128);
    EXPECT_EQ(f->flags, uint32_t(FN_ASYNC | FN_TYPED_PARAMS));
    EXPECT_EQ(f->resultType, int32_t(TYPE_INT));
    EXPECT_EQ(f->paramTypes[1], uint32_t(TYPE_INT));
    EXPECT_EQ(Text(f->name), "Twice");
    EXPECT_EQ(f->closureSource, VALUE_NONE);
    ASSERT_NE(f->chunk, nullptr);
    EXPECT_TRUE(f->chunk->validated);
    ReleaseValue(fn);

    w = {};
    w.Tag(PKB_TAG_CLASS);
    // A class is stored as its member count, the hash of its parent's name and its own name, then
    // for each member a kind byte, a key string and a value.
    w.U32(2);
    w.U64(HashName("Base"));
    w.String("Point");
    w.U8(MEMBER_FIELD);
    w.String("x");
    w.Tag(PKB_TAG_INT);
    w.U64(3);
    w.U8(MEMBER_METHOD);
    w.String("Get");
    w.Tag(PKB_TAG_FUNCTION);
    w.U8(0);
    w.U8(1);
    w.U32(FN_METHOD);
    // All bits set reads back as -1 in the signed resultType.
    w.U32(0xFFFFFFFF);
    for (int i = 0; i < 16; i++) w.U32(0);
    w.String("Get");
    w.Raw(ChunkRecord({}, 0).data(), ChunkRecord({}, 0).size());
    Value cls = ReadOne(w.out, &log);
    ASSERT_TRUE(IsClass(cls)) << log;
    ClassRecord* c = GetClassRecord(cls);
    EXPECT_EQ(Text(c->name), "Point");
    EXPECT_EQ(c->parentHash, HashName("Base"));
    ASSERT_EQ(c->declaredCount, 2);
    EXPECT_EQ(c->declared[0].kind, MEMBER_FIELD);
    EXPECT_EQ(ValueToInt(c->declared[0].value), 3);
    EXPECT_EQ(c->declared[1].keyHash, HashName("Get"));
    // The owner is not in the bytes: the reader links a method to its class while building it.
    EXPECT_EQ(GetFunctionRecord(c->declared[1].value)->ownerClass, cls);
    EXPECT_EQ(GetFunctionRecord(c->declared[1].value)->resultType, -1);
    ReleaseValue(cls);
}

struct Refusal {
    const char* what;
    Bytes bytes;
    const char* line;  // the first line logged
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes U32s(std::initializer_list<uint32_t> words) {
    ByteWriter w;
    for (uint32_t v : words) w.U32(v);
    return w.out;
}

// n arrays, one inside the other, around a nil.
Bytes NestedArrays(int n) {
    ByteWriter w;
    // Each level is an array with one element, so n levels put the nil at depth n. The limit lies
    // between the two depths tested below: 63 is read and 64 is refused.
    for (int i = 0; i < n; i++) {
        w.Tag(PKB_TAG_ARRAY);
        w.U32(1);
        w.U8(0);
    }
    w.Tag(PKB_TAG_NIL);
    return w.out;
}

TEST_F(PackageValues, MalformedValuesAreRefusedWithTheirLines) {
    // A tag is written by hand as its 32-bit number and one more byte. Most cases stop right after
    // the bad count, which shows that limits are checked before the contents are read. The limits
    // differ: a string or object count equal to its limit is already refused, whereas the class
    // case goes one above. In "cut short", the int needs 8 bytes after the 5 of its tag but the
    // input has 12 in all, hence 5/12.
    const Refusal cases[] = {
        {"unknown tag", Concat({U32s({3}), {0}}), "E Unknown type 3 while reading value"},
        {"string too long", Concat({U32s({PKB_TAG_STRING}), {0}, Bytes(8, 0), U32s({0x10000000})}),
         "E Malformed bytecode: string constant too long (268435456, limit 268435456)"},
        {"object too large", Concat({U32s({PKB_TAG_OBJECT}), {0}, U32s({10000000})}),
         "E Malformed bytecode: object property count too large (10000000, limit 10000000)"},
        {"object key",
         Concat({U32s({PKB_TAG_OBJECT}), {0}, U32s({1, PKB_TAG_INT}), {0}, Bytes(8, 0)}),
         "E Malformed bytecode: object key is not a string (8, limit 16)"},
        {"array too large", Concat({U32s({PKB_TAG_ARRAY}), {0}, U32s({10000000}), {0}}),
         "E Malformed bytecode: array constant too large (10000000, limit 10000000)"},
        {"class too large", Concat({U32s({PKB_TAG_CLASS}), {0}, U32s({10000001}), Bytes(8, 0)}),
         "E Malformed bytecode: class member count too large (10000001, limit 10000000)"},
        {"class name",
         Concat({U32s({PKB_TAG_CLASS}), {0}, U32s({0}), Bytes(8, 0), U32s({PKB_TAG_NIL}), {0}}),
         "E Malformed bytecode: class name is not a string (1, limit 16)"},
        {"member kind",
         Concat({U32s({PKB_TAG_CLASS}),
                 {0},
                 U32s({1}),
                 Bytes(8, 0),
                 U32s({PKB_TAG_STRING}),
                 {0},
                 Bytes(8, 0),
                 U32s({1}),
                 {'C', 3}}),
         "E Malformed bytecode: invalid class member kind (3, limit 2)"},
        {"pool index with no pool", Concat({U32s({PKB_TAG_POOLED_STRING}), {0, 0}}),
         "E Malformed bytecode: string pool index out of range (0, limit 0)"},
        {"too deep", NestedArrays(64), "E Nested levels for chunks/value too deep"},
        {"cut short", Concat({U32s({PKB_TAG_INT}), {0}, Bytes(7, 0)}),
         "E Unexpected end of buffer while reading bytecode (5/12)"},
    };
    for (const Refusal& c : cases) {
        std::string log;
        bool failed = false;
        Value v = ReadOne(c.bytes, &log, &failed);
        EXPECT_TRUE(failed) << c.what;
        // Only the first line is fixed. Outer levels may add lines of their own after the failure.
        EXPECT_EQ(log.substr(0, log.find('\n')), c.line) << c.what << ": " << log;
        ReleaseValue(v);
    }
    std::string log;
    // Starts as true, so the check below passes only if ReadOne really reports success.
    bool failed = true;
    Value v = ReadOne(NestedArrays(63), &log, &failed);
    EXPECT_FALSE(failed) << log;
    ReleaseValue(v);
}

TEST_F(PackageValues, ChunkRecordChecks) {
    ByteWriter nils;
    for (int i = 0; i < 16384; i++) nils.Tag(PKB_TAG_NIL);
    // The sizes sit just past their limits: 16385 constants, 129 local names, and 0xA00001, which
    // is 10485761, for both code and IR. A code size of 0 is refused with the same message as one
    // that is too large.
    const Refusal cases[] = {
        {"marker", Concat({{0x5A}, ChunkRecord({}, 0)}), "E Read chunk with invalid magic marker!"},
        {"older", ChunkRecord({}, 0, 0, {}, 0x01000209),
         "E Chunk bytecode version 1.0.2.9 is older than the minimum supported 1.0.3.0 - "
         "recompile the source"},
        {"newer", ChunkRecord({}, 0, 0, {}, 0x01000301),
         "E Chunk bytecode version 1.0.3.1 is newer than this VM supports"},
        {"no version",
         {PKB_CHUNK_MARKER},
         "E Unexpected end of buffer while reading bytecode (1/1)"},
        {"constants", ChunkRecord({}, 16385), "E Chunk constant count 16385 exceeds limit 16384"},
        {"no code", ChunkRecord({}, 0, 0, {}, PKB_FORMAT_VERSION, 0),
         "E Chunk code size 0 exceeds limit 10485760"},
        {"code too big", ChunkRecord({}, 0, 0, {}, PKB_FORMAT_VERSION, 0xA00001),
         "E Chunk code size 10485761 exceeds limit 10485760"},
        {"local count", ChunkRecord({}, 0, PKB_CHUNK_DEBUG_NAMES, {129}),
         "E Debug local count 129 exceeds MAX_LOCALS 128"},
        {"local name", ChunkRecord({}, 0, PKB_CHUNK_DEBUG_NAMES, Concat({{1}, U32s({0x10000001})})),
         "E Debug name length 268435457 exceeds MAX_STRING_SIZE 268435456"},
        {"IR length", ChunkRecord({}, 0, PKB_CHUNK_JIT_IR, Concat({{0}, U32s({0xA00001})})),
         "E JIT IR length 10485761 exceeds limit"},
    };
    for (const Refusal& c : cases) {
        PackageReader r;
        InitPackageReader(&r, c.bytes.data(), c.bytes.size());
        Chunk* chunk = nullptr;
        // ReadChunkRecord is called directly, at depth 0, so no value or section around the record
        // can add the first line.
        std::string log = CaptureLog([&] { chunk = ReadChunkRecord(&r, 0); });
        EXPECT_TRUE(r.failed) << c.what;
        EXPECT_EQ(log.substr(0, log.find('\n')), c.line) << c.what << ": " << log;
        FreeChunk(chunk);
    }
    // The missing version reads as 0.0.0.0.
    Bytes cut = {PKB_CHUNK_MARKER};
    // Reading past the end yields zeros and carries on. The table above checks the first line this
    // gives; here the version check that follows must still see 0 and refuse it.
    PackageReader r;
    InitPackageReader(&r, cut.data(), cut.size());
    Chunk* chunk = nullptr;
    std::string log = CaptureLog([&] { chunk = ReadChunkRecord(&r, 0); });
    EXPECT_NE(log.find("E Chunk bytecode version 0.0.0.0 is older"), std::string::npos) << log;
    FreeChunk(chunk);

    // 16384 constants are accepted; code that the validator refuses is not.
    Bytes full = ChunkRecord(nils.out, 16384);
    // The reader that failed above is used again; initialising it clears the failure, as the check
    // on r.failed below needs.
    InitPackageReader(&r, full.data(), full.size());
    chunk = ReadChunkRecord(&r, 0);
    EXPECT_FALSE(r.failed);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->constantCount, 16384);
    EXPECT_TRUE(chunk->validated && chunk->linked);
    FreeChunk(chunk);
    Bytes bad = ChunkRecord({}, 0);
    // Nothing follows the code in this record, so its last byte is the single instruction.
    bad.back() = OP_POP;  // pops an empty stack and never returns
    InitPackageReader(&r, bad.data(), bad.size());
    log = CaptureLog([&] { chunk = ReadChunkRecord(&r, 0); });
    EXPECT_TRUE(r.failed);
    EXPECT_NE(log.find("E Invalid bytecode chunk\n"), std::string::npos) << log;
    FreeChunk(chunk);
}

TEST_F(PackageValues, PooledStringsAndLocalNames) {
    ByteWriter w;
    // The pool starts the section: a 16-bit count, then per string one byte, an 8-byte hash, a
    // 4-byte length and the text without a NUL.
    w.U16(2);
    for (const char* s : {"first", "second"}) {
        w.U8(0);
        w.U64(0xABCD);  // kept as the string's hash, not recomputed
        w.U32(uint32_t(std::strlen(s)));
        w.Raw(s, std::strlen(s));
    }
    ByteWriter constants;
    constants.U32(PKB_TAG_POOLED_STRING);
    // A pooled string constant is the 32-bit tag followed directly by a 16-bit index, without the
    // extra byte other tags have. Index 1 picks "second".
    constants.U16(1);
    ByteWriter names;
    names.U8(2);
    for (const char* s : {"x", "total"}) {
        names.U32(uint32_t(std::strlen(s)));
        names.Raw(s, std::strlen(s));
    }
    Bytes record = ChunkRecord(constants.out, 1, PKB_CHUNK_DEBUG_NAMES, names.out);
    // The pool takes 2 + (13 + 5) + (13 + 6) = 39 bytes, so the record begins at offset 39. Past
    // its 13 fixed bytes and the 4-byte tag, the low byte of the index is at 56, which is the byte
    // changed further down.
    Bytes section = Concat({w.out, record});
    PackageReader r;
    InitPackageReader(&r, section.data(), section.size());
    Chunk* chunk = ReadMainSection(&r);
    ASSERT_NE(chunk, nullptr);
    EXPECT_FALSE(r.failed);
    ASSERT_EQ(chunk->constantCount, 1);
    Value s = chunk->constants[0];
    EXPECT_EQ(Text(s), "second");
    EXPECT_EQ(StringHash(AsCell(s)), 0xABCDu);
    // The chunk must end up as the sole owner; a leftover pool reference would keep the string
    // alive after FreeChunk.
    EXPECT_EQ(AsCell(s)->refCount, 1);  // the pool let go of its reference
    ASSERT_NE(chunk->debugNames, nullptr);
    ASSERT_EQ(chunk->debugNames->count, 2);
    EXPECT_STREQ(chunk->debugNames->names[1], "total");
    FreeChunk(chunk);

    // Index 2 of a pool of 2 is out of range.
    section[section.size() - record.size() + 13 + 4] = 2;
    InitPackageReader(&r, section.data(), section.size());
    std::string log = CaptureLog([&] { chunk = ReadMainSection(&r); });
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(log.substr(0, log.find('\n')),
              "E Malformed bytecode: string pool index out of range (2, limit 2)");
    FreeChunk(chunk);

    // A pooled string over the limit stops the pool.
    ByteWriter big;
    big.U16(1);
    big.U8(0);
    big.U64(0);
    // The length equals the limit and is already too long. No text follows, so the check has to
    // come before any attempt to read it.
    big.U32(0x10000000);
    InitPackageReader(&r, big.out.data(), big.out.size());
    log = CaptureLog([&] { chunk = ReadMainSection(&r); });
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(log.substr(0, log.find('\n')),
              "E Malformed bytecode: pooled string too long (268435456, limit 268435456)");
    FreeChunk(chunk);
}

TEST_F(PackageValues, StoredIrIsKeptOnlyWhenAskedForAndValid) {
    // Builds what follows the code when PKB_CHUNK_JIT_IR is set: one byte, the 32-bit length of
    // the IR, then the IR itself.
    auto irBlock = [](const Bytes& ir) {
        ByteWriter w;
        w.U8(0);
        w.U32(uint32_t(ir.size()));
        w.Raw(ir.data(), ir.size());
        return w.out;
    };
    // The operand names register 5, so registers 0 to 5 are needed and the expected count is 6.
    const Bytes valid = {JIT_RET, 5};
    const Bytes invalid = {0xEE};
    struct Case {
        const char* what;
        OptionBits options;
        Bytes ir;
        uint32_t kept;
        uint8_t registers;
        bool message;
    };
    // Both options are removed first, so that each case turns on exactly the one it names,
    // whatever the VM started with.
    const OptionBits base = CurrentOptions() & ~OptionBits(OPT_JIT | OPT_DEBUG);
    // Either option is enough to keep the IR. With neither, even invalid IR is dropped without a
    // message, and empty IR is not reported either.
    const Case cases[] = {
        {"JIT on", base | OPT_JIT, valid, 2, 6, false},
        {"debugger on", base | OPT_DEBUG, valid, 2, 6, false},
        {"neither", base, valid, 0, 0, false},
        {"neither, invalid", base, invalid, 0, 0, false},
        {"invalid", base | OPT_JIT, invalid, 0, 0, true},
        {"empty", base | OPT_JIT, {}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SetVmOptions(c.options);
        Bytes record = ChunkRecord({}, 0, PKB_CHUNK_JIT_IR, irBlock(c.ir));
        PackageReader r;
        InitPackageReader(&r, record.data(), record.size());
        Chunk* chunk = nullptr;
        ::testing::internal::CaptureStderr();  // the validator's own line
        std::string log = CaptureLog([&] { chunk = ReadChunkRecord(&r, 0); });
        ::testing::internal::GetCapturedStderr();
        // Bad IR does not fail the record: the bytecode is complete without it, so the chunk is
        // returned with no IR and no registers.
        EXPECT_FALSE(r.failed) << c.what << ": " << log;
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->irLength, c.kept) << c.what;
        EXPECT_EQ(chunk->jitRegisterCount, c.registers) << c.what;
        // Compares presence with expectation, so the cases without a message also prove that the
        // line is absent.
        EXPECT_EQ(log.find("E Ignoring invalid JIT IR (1 bytes) - function will run interpreted") !=
                      std::string::npos,
                  c.message)
            << c.what << ": " << log;
        FreeChunk(chunk);
    }
}

}  // namespace
}  // namespace pelkor::test
