// The copy of a stream whose loops keep float fields in registers: the
// read in front of the loop, reads turned into copies, stores followed by a
// copy into the register, jumps to the loop's top from outside landing on
// the read and the back-edge skipping it; and the loops left as they are.
#include "jit/loop_fields.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/hash.h"
#include "jit/ir.h"
#include "ir_bytes.h"

namespace pelkor {
namespace {

using test::Bytes;
using test::F64;
using test::Join;
using test::U16;
using test::U64;

Bytes Op(JitOp op, Bytes operands = {}) {
    Bytes b = {uint8_t(op)};
    b.insert(b.end(), operands.begin(), operands.end());
    return b;
}

Bytes Field(const char* name) { return Join({U64(HashName("P")), U64(HashName(name))}); }
Bytes Read(uint8_t d, uint8_t object, const char* name = "x") {
    return Op(JIT_LOAD_OBJ_F, Join({{d, object}, Field(name)}));
}
Bytes Store(uint8_t object, uint8_t v, const char* name = "x") {
    return Op(JIT_STORE_OBJ_F, Join({{object, v}, Field(name)}));
}
// p.x = p.x + 1.0 with f3 and f4.
Bytes Bump() {
    return Join({Read(3, 0), Op(JIT_FIMM, Join({{4}, F64(1.0)})),
                 Op(JIT_ARITH_FF, {3, JIT_ADD, 3, 4}), Store(0, 3)});
}

// prefix; i = 0; while (i < n) { body; i++ }; tail; return f5.
Bytes Loop(const Bytes& prefix, const Bytes& body, const Bytes& tail) {
    const size_t top = prefix.size() + 3;
    const size_t end = top + 6 + body.size() + 5 + 3;
    return Join({prefix, Op(JIT_IMM8, {2, 0}),
                 Op(JIT_CMP_JUMP, Join({{2, 1, JIT_LT}, U16(uint16_t(end - top - 6))})), body,
                 Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}), Op(JIT_LOOP, U16(uint16_t(end - top))),
                 tail, Op(JIT_RET, {5})});
}

Bytes Carry(const Bytes& ir, uint8_t arity, CarriedFields* carried) {
    uint32_t n = 0;
    uint8_t* out = CarryLoopFields(ir.data(), uint32_t(ir.size()), arity, &n, carried);
    if (!out) return {};
    Bytes copy(out, out + n);
    std::free(out);
    return copy;
}

TEST(LoopFieldsTest, TheLoopReadsTheFieldOnceInFrontAndCopiesItInside) {
    CarriedFields carried = {};
    const Bytes copy = Carry(Loop({}, Bump(), Read(5, 0)), 2, &carried);
    // Registers up to 5 are taken: the field gets 6.  The read goes in front
    // of the bound test at 3, which the back-edge now skips.
    const Bytes want =
        Join({Op(JIT_IMM8, {2, 0}), Read(6, 0), Op(JIT_CMP_JUMP, Join({{2, 1, JIT_LT}, U16(48)})),
              Op(JIT_FMOV, {3, 6}), Op(JIT_FIMM, Join({{4}, F64(1.0)})),
              Op(JIT_ARITH_FF, {3, JIT_ADD, 3, 4}), Store(0, 3), Op(JIT_FMOV, {6, 3}),
              Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}), Op(JIT_LOOP, U16(54)), Read(5, 0),
              Op(JIT_RET, {5})});
    EXPECT_EQ(copy, want);
    ASSERT_EQ(carried.count, 1);
    const CarriedField& f = carried.items[0];
    EXPECT_EQ(f.prelude, 3u);
    EXPECT_EQ(f.top, 22u);
    EXPECT_EQ(f.end, 76u);
    EXPECT_EQ(f.object, 0);
    EXPECT_EQ(f.vreg, 6);
    EXPECT_TRUE(f.stored);
    EXPECT_EQ(f.classHash, HashName("P"));
    EXPECT_EQ(f.fieldHash, HashName("x"));
}

TEST(LoopFieldsTest, AJumpToTheTopFromOutsideLandsOnTheRead) {
    // if (r2 != r3) p.x = 100.0; while (n > 0) { p.x = p.x + 1.0; n-- }
    const Bytes ir = Join(
        {Op(JIT_IMM8, {3, 0}), Op(JIT_CMP_JUMP, Join({{2, 3, JIT_NEQ}, U16(29)})),
         Op(JIT_FIMM, Join({{4}, F64(100.0)})), Store(0, 4),
         Op(JIT_CMP_JUMP, Join({{1, 3, JIT_GT}, U16(61)})), Read(5, 0),
         Op(JIT_FIMM, Join({{6}, F64(1.0)})), Op(JIT_ARITH_FF, {5, JIT_ADD, 5, 6}), Store(0, 5),
         Op(JIT_ARITH_IMM8, {1, JIT_SUB, 1, 1}), Op(JIT_LOOP, U16(67)), Op(JIT_RET, {1})});
    CarriedFields carried = {};
    const Bytes want =
        Join({Op(JIT_IMM8, {3, 0}), Op(JIT_CMP_JUMP, Join({{2, 3, JIT_NEQ}, U16(29)})),
              Op(JIT_FIMM, Join({{4}, F64(100.0)})), Store(0, 4), Read(7, 0),
              Op(JIT_CMP_JUMP, Join({{1, 3, JIT_GT}, U16(48)})), Op(JIT_FMOV, {5, 7}),
              Op(JIT_FIMM, Join({{6}, F64(1.0)})), Op(JIT_ARITH_FF, {5, JIT_ADD, 5, 6}),
              Store(0, 5), Op(JIT_FMOV, {7, 5}), Op(JIT_ARITH_IMM8, {1, JIT_SUB, 1, 1}),
              Op(JIT_LOOP, U16(54)), Op(JIT_RET, {1})});
    EXPECT_EQ(Carry(ir, 3, &carried), want);
    ASSERT_EQ(carried.count, 1);
    EXPECT_EQ(carried.items[0].prelude, 38u);
    EXPECT_EQ(carried.items[0].top, 57u);
}

TEST(LoopFieldsTest, LoopsThatOtherCodeOrAnotherReceiverCouldChangeAreLeftAlone) {
    // A jump from in front of the loop to the read's successor in the body.
    const Bytes intoBody = Op(JIT_JUMP, U16(28));
    struct Case {
        const char* what;
        Bytes ir;
        uint8_t arity;
    } cases[] = {
        {"another receiver", Loop({}, Join({Bump(), Read(4, 1)}), {}), 2},
        {"the receiver written", Loop({}, Bump(), Op(JIT_MOV, {0, 2})), 2},
        {"a helper call", Loop({}, Join({Bump(), Op(JIT_HELPER2, {7, 2, 2, 0})}), {}), 2},
        {"a store to a field it never reads", Loop({}, Join({Bump(), Store(0, 3, "y")}), {}), 2},
        {"an int read of the field",
         Loop({}, Join({Bump(), Op(JIT_LOAD_OBJ_I, Join({{7, 0}, Field("x")}))}), {}), 2},
        {"an entry into the body", Loop(intoBody, Bump(), {}), 2},
        {"a receiver that is no parameter", Loop({}, Bump(), {}), 0},
    };
    CarriedFields carried = {};
    // The same loop without the fault is carried.
    EXPECT_FALSE(Carry(Loop({}, Bump(), {}), 2, &carried).empty());
    for (const Case& c : cases) {
        carried.count = 7;
        EXPECT_TRUE(Carry(c.ir, c.arity, &carried).empty()) << c.what;
        EXPECT_EQ(carried.count, 0) << c.what;
    }
}

}  // namespace
}  // namespace pelkor
