// The Buffer module: its member table (counts, flags and masks in table
// order), typed reads and writes in both byte orders at every boundary, the
// native-code byte routines, varints, growth with its registration, and the
// raw-array forms scripts cannot build.  Behaviour otherwise is covered by the
// script tests under tests/scripts/stdlib/buffer/.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/modules.h"
#include "core/object.h"
#include "core/sysmem.h"
#include "stdlib/data/block_storage.h"
#include "stdlib/data/buffer_typed.h"
#include "../../core/test_support.h"

namespace pelkor {
namespace {

using BufferModuleTest = test::CoreFixture;

constexpr uint32_t K = TYPE_BLOCK, I = TYPE_INT, B = TYPE_BOOL, S = TYPE_STRING, A = TYPE_ARRAY,
                   F = TYPE_FLOAT, N = TYPE_NUMBER, NIL = TYPE_NIL;
// The mask of the callable arguments of ProcessCallback and ProcessEvent.
constexpr uint32_t FN = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION;
// In the table below O goes with exactly those rows whose result is a block, a string or an array;
// numbers, booleans and nil go without it.
constexpr uint32_t J = MEMBER_JIT_CALLABLE, O = MEMBER_OBJECT_RESULT, P = MEMBER_PURE;

// Six masks, as many as the test compares. Places a row leaves out are zero and are checked as
// zero.
struct Row {
    const char* name;
    uint8_t required, optional;
    uint32_t flags;  // beside CELL_STATIC
    uint32_t result;
    uint32_t args[6];
};

// The position of a row is the member index the test expects. Typed accesses wider than one byte
// end in an optional B for the byte order; the 8-bit ones have no such argument.
constexpr Row kExpected[] = {
    {"Create", 2, 0, J | O, K, {I, I}},
    {"Fill", 2, 0, J, B, {K, I}},
    {"FillRange", 4, 0, J, B, {K, I, I, I}},
    {"FillPattern", 2, 0, J, I, {K, K}},
    {"Copy", 5, 0, J, B, {K, I, K, I, I}},
    {"CopyWithin", 4, 0, J, B, {K, I, I, I}},
    {"Slice", 3, 0, P | O, K, {K, I, I}},
    {"Concat", 2, 0, O, K, {K, K}},
    {"Append", 2, 0, 0, I, {K, S | K}},
    {"Reserve", 2, 0, 0, B, {K, I}},
    {"Reverse", 1, 0, J, B, {K}},
    {"IndexOf", 2, 1, J, I, {K, I | S, I}},
    {"Compare", 2, 0, J, I, {K, K}},
    {"Equals", 2, 0, J, B, {K, K}},
    {"ToArray", 1, 2, J | O, A, {K, I, I}},
    {"FromArray", 2, 0, J, B, {K, A}},
    {"CopyBytesToArray", 2, 1, 0, B, {K, A, I}},
    {"StringToArray", 2, 1, 0, I, {S, A, I}},
    {"FromString", 1, 0, P | O, K, {S}},
    {"ToString", 1, 0, J | O, S, {K}},
    {"ChangeToString", 1, 0, 0, B, {K}},
    {"GetAddress", 1, 0, J, I, {K}},
    {"ProcessCallback", 5, 0, 0, NIL, {FN, K, I, I, FN}},
    {"ProcessEvent", 5, 0, 0, NIL, {FN, K, I, I, I}},
    {"WriteU8At", 3, 0, J, B, {K, I, I}},
    {"WriteU16At", 3, 1, J, B, {K, I, I, B}},
    {"WriteU32At", 3, 1, J, B, {K, I, I, B}},
    {"WriteU64At", 3, 1, J, B, {K, I, I, B}},
    {"ReadU8At", 2, 0, J, I, {K, I}},
    {"ReadU16At", 2, 1, J, I, {K, I, B}},
    {"ReadU32At", 2, 1, J, I, {K, I, B}},
    {"ReadU64At", 2, 1, J, I, {K, I, B}},
    {"ReadI8At", 2, 0, J, I, {K, I}},
    {"ReadI16At", 2, 1, J, I, {K, I, B}},
    {"ReadI32At", 2, 1, J, I, {K, I, B}},
    {"ReadFloat32At", 2, 1, J, F, {K, I, B}},
    {"ReadFloat64At", 2, 1, J, F, {K, I, B}},
    {"WriteFloat32At", 3, 1, J, B, {K, I, N, B}},
    {"WriteFloat64At", 3, 1, J, B, {K, I, N, B}},
    {"CopyStringAt", 3, 1, J, B, {K, I, S, I}},
    {"WriteVarintAt", 3, 0, J, I, {K, I, I}},
    {"ReadVarintAt", 2, 0, J | O, A, {K, I}},
    {"Fill16", 2, 1, J, I, {K, I, B}},
    {"Fill32", 2, 1, J, I, {K, I, B}},
    {"Fill64", 2, 1, J, I, {K, I, B}},
};

TEST_F(BufferModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndSignature) {
    ASSERT_EQ(g_builtinModules[MOD_BUFFER], &kBufferModule);
    // Both tables are held to the same number before the loop, since it indexes the two side by
    // side.
    ASSERT_EQ(kBufferModule.memberCount, 45u);
    ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], 45u);
    EXPECT_STREQ(kBufferModule.name, "Buffer");
    for (size_t i = 0; i < 45; i++) {
        const Row& row = kExpected[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(kBufferModule.memberNames[i], row.name);
        EXPECT_EQ(FindBuiltinMember(MOD_BUFFER, row.name), int(i));
        const BuiltinMember& m = kBufferModule.members[i];
        EXPECT_EQ(m.type, uint32_t(TYPE_BUILTIN));
        // Equality on the whole word, so a flag the row does not list fails the test too.
        EXPECT_EQ(m.flags, CELL_STATIC | row.flags);
        EXPECT_EQ(m.required, row.required);
        EXPECT_EQ(m.optional, row.optional);
        EXPECT_NE(m.handler.fn, nullptr);
        ASSERT_NE(m.signature, nullptr);
        EXPECT_EQ(m.signature->result, row.result);
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(m.signature->args[k], row.args[k]) << "argument " << k;
    }
}

// Calls a handler directly with up to eight arguments, more than the five of the longest rows. The
// arguments stay with the caller, and so does the release of the result.
Value Call(const char* name, std::initializer_list<Value> args) {
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    const int index = FindBuiltinMember(MOD_BUFFER, name);
    EXPECT_GE(index, 0) << name;
    // EXPECT_GE does not stop the function, so an unknown name has to be kept from indexing
    // members with -1.
    return index < 0 ? VALUE_NONE : kBufferModule.members[index].handler.fn(argv, n);
}

int64_t CallInt(const char* name, std::initializer_list<Value> args) {
    Value v = Call(name, args);
    EXPECT_TRUE(IsInt(v)) << name;
    // The number is copied out before the release, so callers get a plain integer and have no
    // reference to give back.
    const int64_t n = ValueToInt(v);
    ReleaseValue(v);
    return n;
}

// Fetched anew at each use, because reserving or appending can move the storage. A pointer kept
// across such a call would be stale.
uint8_t* Data(Value block) { return BlockData(AsCell(block)); }

// Every fixed size in both orders on a block of 16 bytes: the last position
// that fits reads and writes, the next one and -1 give 0 and false and touch
// nothing.
TEST_F(BufferModuleTest, TypedAccessAtEveryBoundaryInBothByteOrders) {
    struct Size {
        int bytes;
        const char *write, *readU, *readI;
    };
    // The 8-byte row has no signed reader, as the member table has none; the null makes the loop
    // skip that check.
    const Size sizes[] = {{1, "WriteU8At", "ReadU8At", "ReadI8At"},
                          {2, "WriteU16At", "ReadU16At", "ReadI16At"},
                          {4, "WriteU32At", "ReadU32At", "ReadI32At"},
                          {8, "WriteU64At", "ReadU64At", nullptr}};
    // Eight different bytes, so a swapped or misplaced one shows. The 2-byte write at offset 14
    // stores 11 22 in little-endian order and 22 11 in big-endian order.
    const uint64_t value = 0x8877665544332211ull;
    for (const Size& s : sizes) {
        // A single byte has no order, so that size runs once.
        for (int big = 0; big < (s.bytes > 1 ? 2 : 1); big++) {
            SCOPED_TRACE(std::string(s.write) + (big ? " big" : " little"));
            Value b = NewBlock(16, 1);
            const int64_t last = 16 - s.bytes;
            const Value order = big ? VALUE_TRUE : VALUE_FALSE;
            // Passes the whole 64-bit value at each size, so the member must keep just the low
            // bytes. The byte order is left off for one byte, whose members do not take it.
            auto write = [&](int64_t pos) {
                return s.bytes > 1
                           ? Call(s.write, {b, MakeInt(pos), MakeInt(int64_t(value)), order})
                           : Call(s.write, {b, MakeInt(pos), MakeInt(int64_t(value))});
            };
            auto read = [&](const char* name, int64_t pos) {
                return s.bytes > 1 ? CallInt(name, {b, MakeInt(pos), order})
                                   : CallInt(name, {b, MakeInt(pos)});
            };
            EXPECT_EQ(write(last), VALUE_TRUE);
            EXPECT_EQ(write(last + 1), VALUE_FALSE);
            EXPECT_EQ(write(-1), VALUE_FALSE);
            for (int i = 0; i < s.bytes; i++) {
                // Finds the byte of the value that belongs at offset i. With 4 bytes, big-endian
                // starts at shift 24 and expects 0x44, little-endian starts at shift 0 and expects
                // 0x11.
                const int shift = 8 * (big ? s.bytes - 1 - i : i);
                EXPECT_EQ(Data(b)[last + i], uint8_t(value >> shift)) << "byte " << i;
            }
            // Relies on a new block being zeroed: a nonzero byte below the last position means
            // that a write strayed.
            for (int i = 0; i < last; i++) EXPECT_EQ(Data(b)[i], 0) << "untouched byte " << i;
            // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
            const uint64_t low =
                s.bytes == 8 ? value : value & ((uint64_t(1) << (8 * s.bytes)) - 1);
            // The 8-byte value has its top bit set and comes back as a negative integer, so the
            // comparison is made unsigned.
            EXPECT_EQ(uint64_t(read(s.readU, last)), low);
            EXPECT_EQ(read(s.readU, last + 1), 0);
            EXPECT_EQ(read(s.readU, -1), 0);
            if (s.readI) {
                // Moves the value's top bit up to bit 63 and back with a signed shift, which
                // copies the sign downward. For 2 bytes the shift is 48.
                const int shift = 64 - 8 * s.bytes;
                EXPECT_EQ(read(s.readI, last), int64_t(low << shift) >> shift);
                EXPECT_EQ(read(s.readI, last + 1), 0);
            }
            // The native-code routines give the same results.
            bool ok = false;
            EXPECT_EQ(ReadBlockBytes(b, last, s.bytes, big, &ok), low);
            EXPECT_TRUE(ok);
            // A result of 0 is ambiguous, since a block may hold zeros; ok is what tells a refused
            // read from a real zero.
            EXPECT_EQ(ReadBlockBytes(b, last + 1, s.bytes, big, &ok), 0u);
            EXPECT_FALSE(ok);
            EXPECT_EQ(WriteBlockBytes(b, last + 1, value, s.bytes, big), 0);
            EXPECT_EQ(WriteBlockBytes(b, 0, value, s.bytes, big), 1);
            // Reads through the member what the native routine wrote, so the two paths must agree
            // on the layout.
            EXPECT_EQ(uint64_t(read(s.readU, 0)), low);
            ReleaseValue(b);
        }
    }
}

TEST_F(BufferModuleTest, FloatAccessAndRounding) {
    Value b = NewBlock(8, 1);
    Value big = VALUE_TRUE;
    EXPECT_EQ(Call("WriteFloat32At", {b, MakeInt(4), MakeFloat(0.1), big}), VALUE_TRUE);
    Value f = Call("ReadFloat32At", {b, MakeInt(4), big});
    // 0.1 has no exact single form, so the value to expect is the rounded single widened again,
    // not the double 0.1.
    EXPECT_EQ(ValueToFloat(f), double(0.1f));
    ReleaseValue(f);
    EXPECT_EQ(Data(b)[4], 0x3D);  // 0x3DCCCCCD, most significant first
    EXPECT_EQ(Data(b)[7], 0xCD);
    // Too large for a single: infinity, the way the hardware rounds.
    EXPECT_EQ(Call("WriteFloat32At", {b, MakeInt(0), MakeFloat(1e300)}), VALUE_TRUE);
    f = Call("ReadFloat32At", {b, MakeInt(0)});
    EXPECT_TRUE(std::isinf(ValueToFloat(f)));
    ReleaseValue(f);
    // The largest finite single, negated: it must stay finite, unlike the value before it.
    EXPECT_EQ(Call("WriteFloat32At", {b, MakeInt(0), MakeFloat(-3.4028235e38)}), VALUE_TRUE);
    f = Call("ReadFloat32At", {b, MakeInt(0)});
    EXPECT_EQ(ValueToFloat(f), double(-3.4028235e38f));
    ReleaseValue(f);
    // Eight bytes from position 1 would need a ninth byte, so the write is refused and the read
    // gives zero.
    EXPECT_EQ(Call("WriteFloat64At", {b, MakeInt(1), MakeFloat(1.0)}), VALUE_FALSE);
    f = Call("ReadFloat64At", {b, MakeInt(1)});
    // Even a refused read answers with a float, not with the integer 0.
    EXPECT_TRUE(IsFloat(f));
    EXPECT_EQ(ValueToFloat(f), 0.0);
    ReleaseValue(f);
    ReleaseValue(b);
}

TEST_F(BufferModuleTest, ByteRoutinesOfNativeCode) {
    Value b = NewBlock(10, 1);
    for (int i = 0; i < 10; i++) Data(b)[i] = uint8_t(i + 1);
    bool ok = false;
    // More than 8 bytes: big-endian keeps the last 8, little-endian the first 8.
    EXPECT_EQ(ReadBlockBytes(b, 0, 10, true, &ok), 0x030405060708090Aull);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadBlockBytes(b, 0, 10, false, &ok), 0x0807060504030201ull);
    // Zero bytes at the very end are a valid range, so ok is true although nothing is read.
    EXPECT_EQ(ReadBlockBytes(b, 10, 0, false, &ok), 0u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadBlockBytes(b, 0, 11, false, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadBlockBytes(b, 0, -1, false, &ok), 0u);
    EXPECT_FALSE(ok);
    // Adding position and length would overflow here, so the bounds check must refuse without
    // forming that sum in signed 64 bits.
    EXPECT_EQ(ReadBlockBytes(b, INT64_MAX, 2, false, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadBlockBytes(NilValue(), 0, 1, false, &ok), 0u);
    EXPECT_FALSE(ok);
    // A write of zero bytes succeeds and leaves byte 3 at its old value of 4.
    EXPECT_EQ(WriteBlockBytes(b, 3, 0xAABB, 0, false), 1);
    EXPECT_EQ(Data(b)[3], 4);
    EXPECT_EQ(WriteBlockBytes(b, 8, 0xAABB, 2, true), 1);
    EXPECT_EQ(Data(b)[8], 0xAA);
    EXPECT_EQ(Data(b)[9], 0xBB);
    // The pair would cover bytes 9 and 10, and the block ends at 9.
    EXPECT_EQ(WriteBlockBytes(b, 9, 0xAABB, 2, true), 0);
    EXPECT_EQ(WriteBlockBytes(b, -1, 0, 1, false), 0);
    ReleaseValue(b);
}

TEST_F(BufferModuleTest, VarintsRoundTripAtEveryLength) {
    // Each byte carries seven bits, so lengths change between 127 and 128 and between 16383 and
    // 16384. INT64_MAX has 63 bits and takes 9 bytes; UINT64_MAX has 64 and needs a tenth.
    const uint64_t values[] = {0, 1, 127, 128, 300, 16383, 16384, uint64_t(INT64_MAX), UINT64_MAX};
    const int lengths[] = {1, 1, 1, 2, 2, 2, 3, 9, 10};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        uint8_t bytes[MAX_VARINT_BYTES];
        const int n = EncodeVarint(values[i], bytes);
        EXPECT_EQ(n, lengths[i]) << values[i];
        // Starts at 1 so that decoding the value 0 proves the output was really written.
        uint64_t back = 1;
        EXPECT_EQ(DecodeVarint(bytes, uint64_t(n), &back), n);
        EXPECT_EQ(back, values[i]);
        // Cutting a one-byte varint would leave no input; that case is checked separately at the
        // end of the test.
        if (n > 1) {
            EXPECT_EQ(DecodeVarint(bytes, uint64_t(n - 1), &back), 0) << "cut short";
            EXPECT_EQ(back, 0u);
        }
    }
    // 0x89 gives its low seven bits, 9, and announces another byte; 0x02 adds 2 x 128, making 265.
    const uint8_t twoHundredAndSixtyFive[] = {0x89, 0x02};
    uint64_t v = 0;
    EXPECT_EQ(DecodeVarint(twoHundredAndSixtyFive, 2, &v), 2);
    EXPECT_EQ(v, 265u);
    // Eleven continuation bytes: past the tenth nothing more is read.
    uint8_t run[11];
    std::memset(run, 0x80, sizeof run);
    EXPECT_EQ(DecodeVarint(run, sizeof run, &v), 0);
    EXPECT_EQ(DecodeVarint(run, 0, &v), 0);
}

TEST_F(BufferModuleTest, GrowthKeepsExactlyTheCurrentStorageRegistered) {
    Value b = NewBlock(2, 4);
    Cell* c = AsCell(b);
    // Marks the last of the 2 x 4 bytes, to see that growth carries the old content over
    // completely.
    Data(b)[7] = 9;
    EXPECT_EQ(ReserveBlock(b, 0), 0);
    EXPECT_EQ(ReserveBlock(b, 2), 1);
    // The argument is the total element count, not an increment: the block ends up with 6
    // elements, 24 bytes in all.
    EXPECT_EQ(ReserveBlock(b, 6), 1);
    EXPECT_EQ(c->aux, 6u);
    EXPECT_EQ(Data(b)[7], 9);
    for (int i = 8; i < 24; i++) EXPECT_EQ(Data(b)[i], 0);
    // 24 bytes are registered and 25 are not, so the registered range ends exactly with the
    // storage. The region count of 1 below shows that the old range was dropped.
    EXPECT_EQ(IsRegisteredMemory(Data(b), 24), 1);
    EXPECT_EQ(IsRegisteredMemory(Data(b), 25), 0);
    EXPECT_EQ(allocator->blockRegionCount, 1u);
    EXPECT_EQ(allocator->blockBytes, 24u);
    // n x width past 2^31 - 1, formed in 64 bits: refused, nothing changed.
    EXPECT_EQ(ReserveBlock(b, 0x20000000), 0);
    // 2^40 elements make 2^42 bytes, whose low 32 bits are zero; a product cut to 32 bits would
    // look like a tiny request.
    EXPECT_EQ(ReserveBlockElements(c, uint64_t(1) << 40), 0);
    EXPECT_EQ(ReserveBlock(NilValue(), 4), 0);
    EXPECT_EQ(c->aux, 6u);
    // Appends move the storage the same way.
    EXPECT_EQ(AppendBlockBytes(c, reinterpret_cast<const uint8_t*>("abcd"), 4), 7u);
    // Three bytes are not a whole element: the append is refused with 0 and the size stays at 28.
    EXPECT_EQ(AppendBlockBytes(c, reinterpret_cast<const uint8_t*>("abc"), 3), 0u);
    EXPECT_EQ(std::memcmp(Data(b) + 24, "abcd", 4), 0);
    EXPECT_EQ(IsRegisteredMemory(Data(b), 28), 1);
    EXPECT_EQ(allocator->blockRegionCount, 1u);
    EXPECT_EQ(allocator->blockBytes, 28u);
    ReleaseValue(b);
    // The free lists are flushed before the last check, so it sees the state after any held cells
    // are given up.
    FlushFreeLists();
    EXPECT_EQ(allocator->blockRegionCount, 0u);
}

TEST_F(BufferModuleTest, RawArraysConvertToAndFromBlocks) {
    Value ints = NewIntArray(3);
    int64_t* slots = static_cast<int64_t*>(AsCell(ints)->payloadB.p);
    slots[0] = 0x1FF;
    slots[1] = -1;
    slots[2] = 0x7F;
    Value b = NewBlock(3, 2);
    EXPECT_EQ(Call("FromArray", {b, ints}), VALUE_TRUE);
    // Each element keeps the low two bytes of its integer, least significant first: 0x1FF becomes
    // FF 01, -1 becomes FF FF and 0x7F becomes 7F 00.
    const uint8_t expected[] = {0xFF, 0x01, 0xFF, 0xFF, 0x7F, 0x00};
    EXPECT_EQ(std::memcmp(Data(b), expected, 6), 0);
    // Float arrays truncate toward zero; NaN and values out of range give the
    // most negative integer, whose low bytes are zero.
    Value floats = NewFloatArray(3);
    double* d = static_cast<double*>(AsCell(floats)->payloadB.p);
    d[0] = -2.9;
    d[1] = NAN;
    d[2] = 1e300;
    // Width 8 keeps the converted integers whole, so INT64_MIN can be seen in full.
    Value q = NewBlock(3, 8);
    EXPECT_EQ(Call("FromArray", {q, floats}), VALUE_TRUE);
    int64_t out[3];
    std::memcpy(out, Data(q), sizeof out);
    EXPECT_EQ(out[0], -2);
    EXPECT_EQ(out[1], INT64_MIN);
    EXPECT_EQ(out[2], INT64_MIN);
    // Three bytes is not an element width FromArray accepts, even though the counts match.
    Value odd = NewBlock(3, 3);
    EXPECT_EQ(Call("FromArray", {odd, ints}), VALUE_FALSE);
    // Bytes go into an Int array raw, beyond its count by appending.
    Value target = NewIntArray(1);
    EXPECT_EQ(Call("CopyBytesToArray", {b, target}), VALUE_TRUE);
    // The array grows from one slot to three, the element count of the block, and each slot
    // receives one byte. An ASSERT, because the slots are read next.
    ASSERT_EQ(AsCell(target)->aux, 3u);
    const int64_t* t = static_cast<const int64_t*>(AsCell(target)->payloadB.p);
    EXPECT_EQ(t[0], 0xFF);
    EXPECT_EQ(t[1], 0x01);
    EXPECT_EQ(t[2], 0xFF);
    // Never into a Float array.
    EXPECT_EQ(Call("CopyBytesToArray", {b, floats}), VALUE_FALSE);
    EXPECT_EQ(CallInt("StringToArray", {NewString("xy"), floats}), 2);
    EXPECT_EQ(AsCell(floats)->aux, 3u);
    for (Value v : {ints, b, floats, q, odd, target}) ReleaseValue(v);
}

}  // namespace
}  // namespace pelkor
