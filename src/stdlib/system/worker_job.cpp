// The fibers of asynchronous builtins and the jobs they submit to the pool.
#include "stdlib/system/worker_job.h"

#include "vm/fiber.h"
#include "vm/reactor.h"

namespace pelkor {

Value SubmitFiberJob(IoWorkFn work, IoFinishFn finish, void* job) {
    Value fiber = NewIoFiber();
    const Fiber* f = FiberOf(fiber);
    // The count goes up before the submit, so the job is already pending when a pool thread picks
    // it up.
    if (uint32_t* pending = GetPendingIoCount()) (*pending)++;
    SubmitIoJob(work, finish, job, f ? int32_t(f->id) : -1);
    return f ? fiber : NilValue();
}

Value IoFiberWithResult(Value result) {
    Value fiber = NewIoFiber();
    const Fiber* f = FiberOf(fiber);
    if (!f) {
        ReleaseValue(result);
        return NilValue();
    }
    // The fiber is resumed before anyone awaits it, and it takes over the reference to result;
    // only the failure path above releases it here.
    ResumeFiberWithValue(int32_t(f->id), result, IO_OK);
    return fiber;
}

void DropIoFiber(Value fiber) {
    Fiber* f = FiberOf(fiber);
    if (!f) return;
    // A fiber still waiting holds a second reference for that wait. No completion will come to
    // drop it, so both go here: the wait's, then the caller's.
    if (f->status == FIBER_STATUS_WAIT_IO) {
        f->status = FIBER_STATUS_FINISHED;
        ReleaseValue(fiber);  // the wait's
    }
    ReleaseValue(fiber);
}

}  // namespace pelkor
