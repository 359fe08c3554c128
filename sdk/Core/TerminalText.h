#pragma once
// The one escaping every message passes through on its way out (the log's sinks, the command line's and the
// workstation's standard streams), so that no text a file, a configuration, a script or a DICOM tag brought into
// a message can retitle, clear or rewrite the user's terminal, whichever path carried it there.
//
// C0 controls other than newline and tab, DEL, C1 controls (a raw byte or UTF-8 encoded) and bytes that are not
// UTF-8 become \xNN; valid UTF-8 text passes as it is. Tested in tests/sdk/Core/TerminalTextTest.cpp.
#include <cstddef>
#include <string>
#include <string_view>

namespace Tessarin::String {

/// The text made harmless for a terminal.
std::string terminalSafe(std::string_view text);

/// The same for a stream cut into pieces: appends the escaped text to `out` and returns how many bytes were
/// taken. Unless `atEnd`, an unfinished UTF-8 sequence at the end is left for the next piece.
std::size_t appendTerminalSafe(std::string_view text, std::string& out, bool atEnd);

}  // namespace Tessarin::String
