#pragma once
// The host's signal handler asks a run to stop through a cancel flag that the work checks now and then. Work that
// blocks where no check comes (an embedded interpreter's call sleeping or waiting) registers one function here,
// which the handler calls at the first signal to interrupt it.
namespace Tessarin {

/// Registers `hook` (async-signal-safe: it runs inside a signal handler); replaces an earlier one.
void setInterruptHook(void (*hook)());
/// Removes `hook` when it is the one registered.
void clearInterruptHook(void (*hook)());
/// Calls the registered function, if any. Async-signal-safe.
void callInterruptHook();

}  // namespace Tessarin
