// The embedding call through which a host that is its own transport hands a
// connected protocol client to the debugger.
#include <fcntl.h>
#include <sys/socket.h>

#include "pelkor.h"

#include "debug/dap_server.h"
#include "host/entry.h"
#include "vm/vm.h"

extern "C" {

PELKOR_API int PelkorAttachDebugClient(int socket) {
    using namespace pelkor;
    LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    if (g_rt.vmInitialised != 1) return PELKOR_ERR_NOT_INITIALIZED;
    if (socket < 0 || g_dapSession.client >= 0) return PELKOR_ERR_INVALID_ARGUMENT;
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
        return PELKOR_ERR_INVALID_ARGUMENT;
    }
    // The server's reads wait for whole messages.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return PELKOR_ERR_INVALID_ARGUMENT;
    if ((flags & O_NONBLOCK) && fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return PELKOR_ERR_INVALID_ARGUMENT;
    }
    AttachDapClient(socket, -1);
    return AwaitDapConfiguration() ? PELKOR_OK : PELKOR_ERR_INCOMPLETE;
}

}  // extern "C"
