#pragma once
// The command line's and the workstation's stdout and stderr pass every byte through String::terminalSafe: a
// value from a file, a configuration, a script or a DICOM tag that lands in any message, by any path (the log,
// a refusal, a listing, a path printed), cannot retitle, clear or rewrite the user's terminal. The program's
// own terminal control (the progress bar) writes to the unguarded stream instead.
#include <cstdio>

namespace Tessarin::App {

/// Replaces stdout and stderr by streams writing through String::terminalSafe to file descriptors 1 and 2,
/// buffered as the ones they replace, and std::cout, std::cerr and std::clog by buffers writing to those. Call it
/// first in main, before anything is written; later calls do nothing.
void guardStandardStreams();

/// The unguarded stderr, for the program's own control sequences. Text from outside written here goes through
/// String::terminalSafe first.
std::FILE* terminalControlStream();

}  // namespace Tessarin::App
