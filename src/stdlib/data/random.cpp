// The Random module: Random.New makes a seedable PCG32 generator (XSH-RR
// output, 64-bit state) as an instance of a nameless built-in class whose
// methods Next, NextInt, NextFloat and NextNormal step the state kept in the
// hidden field _state (a 16-byte block: state, then increment).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "stdlib/data/entropy.h"
#include "stdlib/data/prototype.h"
#include "vm/invoke.h"

namespace pelkor {

namespace {

constexpr uint64_t PCG_MULTIPLIER = 0x5851F42D4C957F2Dull;
constexpr uint64_t PCG_INCREMENT = 0xB47C73972972B7B7ull;

struct PcgState {
    uint64_t state;
    uint64_t increment;
};

uint32_t Draw(PcgState& s) {
    const uint64_t old = s.state;
    s.state = old * PCG_MULTIPLIER + s.increment;
    const uint32_t x = uint32_t(((old >> 45) ^ (old >> 27)));
    const uint32_t r = uint32_t(old >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
}

uint64_t DrawWide(PcgState& s) {
    const uint64_t hi = Draw(s);
    return (hi << 32) | Draw(s);
}

// A double in [0, 1) with 53 random bits from two draws.
double DrawUnit(PcgState& s) {
    const uint32_t a = Draw(s), b = Draw(s);
    return (double(a >> 5) * 67108864.0 + double(b >> 6)) * (1.0 / 9007199254740992.0);
}

// The generator's state block, or null after raising RuntimeError.
uint8_t* StateBytes(Value self) {
    static const uint64_t kStateHash = HashName("_state");
    Value block = IsObjectLike(self) ? GetMember(self, kStateHash) : VALUE_NONE;
    if (block == VALUE_NONE || !IsBlock(block) || BlockByteSize(AsCell(block)) < 16) {
        RaiseError(ERR_RUNTIME);
        return nullptr;
    }
    return static_cast<uint8_t*>(AsCell(block)->payloadA.p);
}

// Runs one method body on a copy of the state and stores the state back.
template <typename Body>
Value WithState(Value self, Body body) {
    uint8_t* bytes = StateBytes(self);
    if (!bytes) return NilValue();
    PcgState s;
    std::memcpy(&s, bytes, sizeof s);
    Value result = body(s);
    std::memcpy(bytes, &s, sizeof s);
    return result;
}

Value GeneratorNext(Value* args, int count) {
    return WithState(args[0], [](PcgState& s) { return MakeInt(Draw(s)); });
}

Value GeneratorNextInt(Value* args, int count) {
    const int64_t lo = ValueToInt(args[1]), hi = ValueToInt(args[2]);
    return WithState(args[0], [lo, hi](PcgState& s) {
        if (hi < lo) return NilValue();
        const uint64_t n = uint64_t(hi) - uint64_t(lo) + 1;
        if (n == 0) return MakeInt(int64_t(uint64_t(lo) + DrawWide(s)));
        const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
        uint64_t u;
        do {
            u = DrawWide(s);
        } while (u >= limit);
        return MakeInt(int64_t(uint64_t(lo) + u % n));
    });
}

Value GeneratorNextFloat(Value* args, int count) {
    return WithState(args[0], [](PcgState& s) { return MakeFloat(DrawUnit(s)); });
}

// An Int, or a finite Float; anything else keeps the default.
double FiniteOr(Value* args, int count, int index, double fallback) {
    if (index >= count) return fallback;
    Value v = args[index];
    if (IsInt(v)) return ValueToFloat(v);
    if (IsFloat(v) && std::isfinite(AsCell(v)->payloadA.f)) return AsCell(v)->payloadA.f;
    return fallback;
}

Value GeneratorNextNormal(Value* args, int count) {
    const double mean = FiniteOr(args, count, 1, 0.0);
    const double stddev = FiniteOr(args, count, 2, 1.0);
    return WithState(args[0], [mean, stddev](PcgState& s) {
        double u1;
        do {
            u1 = DrawUnit(s);
        } while (!(u1 > 0));
        const double u2 = DrawUnit(s);
        return MakeFloat(std::cos(u2 * 6.283185307179586) * std::sqrt(-2 * std::log(u1)) * stddev +
                         mean);
    });
}

constexpr BuiltinSignature kNextSig = {TYPE_INT, {0, 0, 0, 0, 0, 0}, SIG_METHOD};
constexpr BuiltinSignature kNextIntSig = {
    TYPE_INT, {TYPE_NUMBER, TYPE_NUMBER, 0, 0, 0, 0}, SIG_METHOD};
constexpr BuiltinSignature kNextFloatSig = {TYPE_FLOAT, {0, 0, 0, 0, 0, 0}, SIG_METHOD};
constexpr BuiltinSignature kNextNormalSig = {TYPE_FLOAT, {0, 0, 0, 0, 0, 0}, SIG_METHOD};

constexpr BuiltinMemberRow kGeneratorMethods[] = {
    {"Next", BuiltinFn(GeneratorNext, 0, 0, kNextSig)},
    {"NextInt", BuiltinFn(GeneratorNextInt, 2, 0, kNextIntSig)},
    {"NextFloat", BuiltinFn(GeneratorNextFloat, 0, 0, kNextFloatSig)},
    {"NextNormal", BuiltinFn(GeneratorNextNormal, 0, 2, kNextNormalSig)},
};
constexpr const char* kGeneratorFields[] = {"_state"};
Prototype g_generator = MakePrototype(kGeneratorMethods, kGeneratorFields);

uint64_t EntropySeed() {
    uint8_t bytes[8] = {};
    ReadEntropyPool(bytes, sizeof bytes);
    uint64_t seed = 0;
    for (int i = 7; i >= 0; i--) seed = (seed << 8) | bytes[i];
    return seed;
}

Value RandomNew(Value* args, int count) {
    const uint64_t seed =
        count > 0 && IsInt(args[0]) ? uint64_t(ValueToInt(args[0])) : EntropySeed();
    Value instance = NewPrototypeInstance(g_generator);
    if (!IsInstance(instance)) return instance;
    Value block = NewBlock(16, 1);
    if (!IsBlock(block)) {
        ReleaseValue(instance);
        return NilValue();
    }
    // The reference seeding: state 0, step, add the seed, step.
    PcgState s = {0, PCG_INCREMENT};
    s.state = s.state * PCG_MULTIPLIER + s.increment;
    s.state += seed;
    s.state = s.state * PCG_MULTIPLIER + s.increment;
    std::memcpy(AsCell(block)->payloadA.p, &s, sizeof s);
    SetMemberByHash(instance, HashName("_state"), block);
    return instance;
}

// The seed is declared as a number so that a Float reaches the handler, which
// ignores it and seeds from entropy as it does for no argument.
constexpr BuiltinSignature kNewSig = {TYPE_INSTANCE, {TYPE_NUMBER, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kRandomRows[] = {
    {"New", BuiltinFn(RandomNew, 0, 1, kNewSig)},
};

constexpr auto kRandomTable = MakeBuiltinMemberTable(kRandomRows);

}  // namespace

extern const BuiltinModule kRandomModule = MakeBuiltinModule(MOD_RANDOM, kRandomTable);

}  // namespace pelkor
