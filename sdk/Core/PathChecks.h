#pragma once
// What the system will not take as a name or as a file to write, said before anything is tried.
#include <string>

namespace Tessarin::Filesystem {

/// Why the system cannot take `path` as a name: it is longer than a path may be, or one of its parts is longer
/// than a file name may be. Empty when neither.
std::string nameTooLong(std::string const& path);
/// What stands at `path` when it is no regular file: "a device", "a FIFO", "a socket" or "a folder" (a symbolic
/// link is followed); empty for a regular file or nothing.
std::string specialFileKind(std::string const& path);

}  // namespace Tessarin::Filesystem
