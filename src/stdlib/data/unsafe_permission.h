// The unsafe permission that raw memory access needs: the running fiber's
// permission bits, or the VM's default policy when no fiber runs.
#pragma once

namespace pelkor {

// Whether the running fiber (or the default policy) has PERM_UNSAFE.
bool HasUnsafePermission();
// The same test; without the permission it raises UnsafeOperation (14).
bool RequireUnsafePermission();

}  // namespace pelkor
