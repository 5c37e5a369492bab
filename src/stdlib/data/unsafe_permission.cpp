// The unsafe-permission test shared by Buffer.GetAddress and the Memory module.
#include "stdlib/data/unsafe_permission.h"

#include "core/error.h"
#include "vm/fiber.h"
#include "vm/vm.h"

namespace pelkor {

bool HasUnsafePermission() {
    const Fiber* f = g_rt.currentFiber;
    const PermissionBits bits = f ? f->policy.permissions : g_rt.defaultPolicy.permissions;
    return (bits & PERM_UNSAFE) != 0;
}

bool RequireUnsafePermission() {
    if (HasUnsafePermission()) return true;
    RaiseError(ERR_UNSAFE_OPERATION);
    return false;
}

}  // namespace pelkor
