#pragma once
// Between the OpenMP regions of a solve's set-up the runtime's idle threads spin unless told to wait passively,
// and the GPU driver's own threads are busy then: the spinning cost a solve nearly a third of its CPU seconds
// for the same result. The programs that own their process ask for the passive wait before the runtime reads
// its environment; a user's own OMP_WAIT_POLICY stays.
#include <cstdlib>

namespace Tessarin::App {

/// Called from the program's .preinit_array (before any library's initialiser, for a runtime loaded with the
/// program) and again at main (the C library sets the environment up anew in between, and a runtime loaded
/// with a plugin reads it later).
inline void preferPassiveThreadWait() { ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0); }

}  // namespace Tessarin::App
