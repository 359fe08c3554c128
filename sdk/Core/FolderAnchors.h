#pragma once
// Folders that writers reach by an open descriptor instead of by their path.
//
// A run's staging folder lives inside a folder that others may rename entries of: its path may lead somewhere
// else by the time a writer runs. While a folder is anchored, every writer that is handed a path below it (the
// image formats, the native data file, the text writers, the copies) opens and renames its files relative to
// the descriptor, reaching sub-folders without following a symbolic link, and never by the path itself: no file
// lands outside the folder whatever its name has been swapped for. A path elsewhere is opened as usual.
#include <cstdint>
#include <optional>
#include <string>

namespace Tessarin::Filesystem {

/// Anchors the folder `path` to the open folder `fd` (duplicated; the caller keeps its own).
void anchorFolder(std::string const& path, int fd);
/// Ends the anchor of `path` (what it recorded is forgotten).
void releaseFolderAnchor(std::string const& path);

/// The folder that holds the file `path`, open (the caller closes it), and the file's name in `leaf`. Below an
/// anchored folder it is reached from the anchor's descriptor without following a link (with `make`, missing
/// folders on the way are made); elsewhere the path's folder is opened. -1 with errno set when it cannot be.
int openParentFolder(std::string const& path, std::string& leaf, bool make = false);

/// Makes the folder `path` with its missing parents, below an anchor through its descriptor; true when it is
/// there afterwards.
bool makeFolders(std::string const& path);

/// For a path at or below an anchored folder, what it names there, reached through the anchor's descriptor
/// without following a link: its file type (the S_IFMT bits of its mode), 0 when there is no such entry. None for
/// a path below no anchor, which is looked at by its path as usual.
std::optional<unsigned> anchoredEntryType(std::string const& path);

/// Called by a writer once it has put the file `leaf` in place in the folder `dirFd` that openParentFolder gave
/// for `path`: below an anchor, the file's device and inode are recorded, so that what is handed over later
/// can be checked to be what was written.
void noteWritten(std::string const& path, int dirFd, std::string const& leaf);
/// The device and inode recorded for the file `relative` below the anchored folder `anchor`; none when no
/// writer recorded it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> writtenIdentity(std::string const& anchor,
                                                                        std::string const& relative);

}  // namespace Tessarin::Filesystem
