// Signals: the handlers given to the operating system for SIGINT, SIGTERM,
// SIGHUP, SIGUSR1 and SIGUSR2 only record a signal in a pending mask; the
// scheduler turns each recorded signal into a detached fiber running the
// script's handler.  A handled signal without a script handler ends the
// process at once with 128 + its number.
#pragma once

#include <csignal>

#include "core/value.h"

namespace pelkor {

struct PelkorContext;

// Installs the five handlers (saving the previous actions) and ignores SIGPIPE.
void InstallSignalHandlers();
// Puts the saved actions back and clears the pending mask.
void RestoreSignalHandlers();
// The asynchronous handler: records n; with no script handler for n, _exit(128 + n).
void OnSignal(int n);
// Starts a handler fiber for every recorded signal, in ascending order.
void DeliverPendingSignals();
// Makes handler (retained; nil or VALUE_NONE clears) the script handler of
// signal n (1..31); its fibers get the running fiber's policy, context and
// limits.  false for a number outside 1..31.
bool SetSignalHandler(int n, Value handler);
// The embedding context whose code set signal n's handler, NULL for none.
PelkorContext* SignalHandlerContext(int n);
// The five handled signals, for threads that must never receive them.
void BlockHandledSignals(sigset_t* previous);

}  // namespace pelkor
