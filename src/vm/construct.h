// Construction and the remaining object instructions: NEW with script,
// builtin or no constructors, SUPER, BIND_THIS, CALL_WITH_THIS and EXPORT,
// and the class-chain test of THROW.  The dispatch code lives in
// ops_construct.inc and ops_exceptions.inc.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

enum ConstructOutcome : int {
    CONSTRUCT_FAILED = -1,  // raised
    CONSTRUCT_DONE = 0,     // the instance is on the operand stack
    CONSTRUCT_FRAME = 1,    // the script constructor's frame was pushed
};

// NEW with n arguments below the class on top of the operand stack.
int ConstructNew(uint32_t n);
// SUPER: the parent constructor bound to self; false after raising.
bool PushSuperConstructor(Value self, Value homeClass);
// CALL_WITH_THIS: the receiver below n arguments below the function; false
// after raising, else the method frame was pushed.
bool CallWithThis(uint32_t n);
// EXPORT: publishes the binding of localName in the current globals scope.
void ExportGlobal(Value exportName, Value localName);
// Whether v is an instance of Exception or of a class derived from it within
// seven levels.
bool IsThrowable(Value v);

}  // namespace pelkor
