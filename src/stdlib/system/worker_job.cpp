// Submitting a worker-pool job on behalf of the running fiber.
#include "stdlib/system/worker_job.h"

#include "vm/fiber.h"
#include "vm/reactor.h"

namespace pelkor {

void SubmitFiberJob(IoWorkFn work, IoFinishFn finish, void* job) {
    Fiber* self = g_rt.currentFiber;
    int32_t fiberId = -1;
    if (self) {
        self->status = FIBER_STATUS_WAIT_IO;
        fiberId = int32_t(self->id);
    }
    if (uint32_t* pending = GetPendingIoCount()) (*pending)++;
    SubmitIoJob(work, finish, job, fiberId);
}

}  // namespace pelkor
