// The VM configuration: the check of every limit (a configuration is accepted
// or rejected as a whole) and its application to the option word, the default
// policy and the limits.  What InitVmEx does with them is in lifecycle.cpp.
#include "vm/config.h"

#include "core/log.h"
#include "core/slab.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

inline bool IsTriState(int32_t v) { return v >= -1 && v <= 1; }
inline bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

inline OptionBits ApplyTriState(OptionBits bits, int32_t tri, OptionBits bit) {
    if (tri == 1) return bits | bit;
    if (tri == -1) return bits & ~bit;
    return bits;
}

}  // namespace

bool IsVmConfigAcceptable(const VmConfig& c) {
    if (c.stackSlots != 0 && (c.stackSlots < MIN_STACK_SLOTS || c.stackSlots > MAX_STACK_SLOTS))
        return false;
    if (c.fifoSlots != 0 && (!IsPowerOfTwo(c.fifoSlots) || c.fifoSlots < MIN_FIFO_SLOTS ||
                             c.fifoSlots > MAX_FIFO_SLOTS))
        return false;
    if (c.maxFibers != 0 && (!IsPowerOfTwo(c.maxFibers) || c.maxFibers < MIN_MAX_FIBERS ||
                             c.maxFibers > MAX_MAX_FIBERS))
        return false;
    if (c.maxFrames != 0 && (c.maxFrames < MIN_MAX_FRAMES || c.maxFrames > MAX_MAX_FRAMES))
        return false;
    if (c.ioThreads > MAX_IO_THREADS) return false;
    const int32_t tri[] = {c.installSignals, c.ioPool,        c.jit,     c.optimize, c.debugInfo,
                           c.ffiPins,        c.requireSigned, c.verbose, c.color,    c.fuse};
    for (int32_t v : tri) {
        if (!IsTriState(v)) return false;
    }
    return true;
}

OptionBits ApplyConfigOptions(const VmConfig& c, OptionBits bits) {
    bits = ApplyTriState(bits, c.jit, OPT_JIT);
    bits = ApplyTriState(bits, c.optimize, OPT_OPTIMIZE);
    bits = ApplyTriState(bits, c.debugInfo, OPT_DEBUG_INFO);
    bits = ApplyTriState(bits, c.ffiPins, OPT_FFI_PINS);
    bits = ApplyTriState(bits, c.requireSigned, OPT_REQUIRE_SIGNED);
    bits = ApplyTriState(bits, c.verbose, OPT_VERBOSE);
    // The setting names the pass, the bit its absence.
    if (c.fuse == 1) bits &= ~OptionBits(OPT_NO_FUSE);
    if (c.fuse == -1) bits |= OPT_NO_FUSE;
    return bits;
}

void ApplyConfigLimits(const VmConfig& c, Vm* vm) {
    if (c.color == 1) SetLogColour(true);
    if (c.color == -1) SetLogColour(false);
    FiberPolicy& policy = g_rt.defaultPolicy;
    // Each VM starts from the built-in rights: a restarted VM must not keep the
    // rights an earlier one was given.
    policy.permissions = (DEFAULT_PERMISSIONS | c.permissionsAdd) & ~c.permissionsRemove;
    policy.moduleMask = c.moduleDisableMask;
    SlabAllocator* a = vm->allocator;
    if (c.stackSlots) g_rt.stackSlots = uint32_t(c.stackSlots);
    if (c.fifoSlots && a) a->ringCapacity = c.fifoSlots;
    if (c.maxSlabs && a) a->maxSlabs = c.maxSlabs;
    if (c.maxFibers) g_rt.maxFibers = c.maxFibers;
    if (c.maxFrames) g_rt.maxFrames = c.maxFrames;
    if (c.ioThreads) g_rt.ioThreadsSetting = c.ioThreads;
    if (c.libraryPath) vm->libraryPath = c.libraryPath;
    g_rt.newFiberLimits = {g_rt.stackSlots, uint16_t(g_rt.maxFrames), 0, 0};
    if (a) a->reserveCells = ReserveSlabSize(int(g_rt.maxFrames));
}

}  // namespace pelkor
