#pragma once
// File and path helpers over std::filesystem that report failures as results, never exceptions.
//
// Writes are atomic: the bytes go to a temporary file in the target's folder, which is flushed to
// disk and renamed over the target; on any failure the temporary is removed and the previous
// file stays intact.
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Tessarin::Filesystem {

bool exists(std::string const& path);
bool isDirectory(std::string const& path);
bool isFile(std::string const& path);
/// Why `path` cannot be read as a file although something is there: "a folder", "a named pipe (FIFO)",
/// "a device", "a socket", "a symbolic link that loops or leads nowhere" (or the system's reason); empty
/// when it names a regular file (also through links) or nothing at all.
std::string notAFile(std::string const& path);
/// Creates the folder and its missing parents; true when it exists afterwards.
bool createDirectories(std::string const& path);
/// Regular files of a folder (full paths), sorted by name; recursive descends into sub-folders.
std::vector<std::string> listFiles(std::string const& directory, bool recursive = false);
std::vector<std::string> listDirectories(std::string const& directory);
/// Every entry of the folder whatever its kind (files, folders, links, pipes, devices), sorted.
std::vector<std::string> listEntries(std::string const& directory);
std::optional<std::uint64_t> fileSize(std::string const& path);
bool removeFile(std::string const& path);
/// Removes a file or a folder with everything in it.
bool removeAll(std::string const& path);

std::optional<std::vector<std::uint8_t>> readBytes(std::string const& path);
std::optional<std::string> readText(std::string const& path);
/// Atomic write of the whole content (see the header comment).
bool writeFileAtomic(std::string const& path, std::string_view content);
/// Atomic write through a stream; the writer returns false (or leaves the stream failed) to
/// abandon the write, keeping the previous file.
bool writeFileAtomic(std::string const& path, std::function<bool(std::ostream&)> const& writer);

/// The system's temporary folder.
std::string tempDirectory();
/// A new, empty, uniquely named folder below tempDirectory() (for tests and scratch work).
std::string createTemporaryDirectory(std::string_view prefix = "tessarin");
/// A path below the folder (tempDirectory() when empty) that does not exist yet.
std::string randomPath(std::string const& directory = {}, std::string_view extension = {});

std::string joinPath(std::string_view a, std::string_view b);
std::string parentPath(std::string_view path);
std::string fileName(std::string_view path);
/// File name without its last extension.
std::string stem(std::string_view path);
/// The last extension without the dot ("gz" of "a.nii.gz"); empty when none.
std::string extension(std::string_view path);
/// Everything after the first dot of the file name ("nii.gz"); empty when none.
std::string fullExtension(std::string_view path);
std::string absolute(std::string_view path);
/// `path` unchanged when absolute, else resolved against `base` (a folder).
std::string resolveAgainst(std::string_view path, std::string_view base);
std::string currentDirectory();

std::optional<std::string> getEnvironment(std::string const& name);
bool setEnvironment(std::string const& name, std::string const& value);
bool unsetEnvironment(std::string const& name);

/// A path value (stored and compared as text).
class Path {
public:
  Path() = default;
  Path(std::string path) : m_path(std::move(path)) {}
  Path(char const* path) : m_path(path ? path : "") {}

  std::string const& string() const { return m_path; }
  bool empty() const { return m_path.empty(); }
  Path parentPath() const { return Path(Filesystem::parentPath(m_path)); }
  std::string fileName() const { return Filesystem::fileName(m_path); }
  std::string stem() const { return Filesystem::stem(m_path); }
  std::string extension() const { return Filesystem::extension(m_path); }
  std::string fullExtension() const { return Filesystem::fullExtension(m_path); }
  Path absolute() const { return Path(Filesystem::absolute(m_path)); }
  bool exists() const { return Filesystem::exists(m_path); }
  Path operator/(std::string_view part) const { return Path(joinPath(m_path, part)); }
  bool operator==(Path const&) const = default;
  auto operator<=>(Path const&) const = default;

private:
  std::string m_path;
};

struct Directory {
  static bool exists(Path const& path) { return isDirectory(path.string()); }
  static bool createRecursive(Path const& path) { return createDirectories(path.string()); }
  static std::vector<std::string> files(Path const& path, bool recursive = false) {
    return listFiles(path.string(), recursive);
  }
};

struct File {
  static bool exists(Path const& path) { return isFile(path.string()); }
  static std::ifstream openForReading(Path const& path, std::ios::openmode mode = std::ios::in) {
    return std::ifstream(path.string(), mode);
  }
  /// A direct (not atomic) stream; prefer writeFileAtomic for files that must not be half-written.
  static std::ofstream openForWriting(Path const& path, std::ios::openmode mode = std::ios::out) {
    return std::ofstream(path.string(), mode);
  }
};

}  // namespace Tessarin::Filesystem

// Lets Properties and Parameter<Filesystem::Path> store paths as text.
namespace Tessarin::PropertiesDetail {
template <typename T>
struct ValueTraits;
template <>
struct ValueTraits<Filesystem::Path> {
  static std::string toText(Filesystem::Path const& p) { return p.string(); }
  static bool fromText(std::string_view text, Filesystem::Path& out) {
    out = Filesystem::Path(std::string(text));
    return true;
  }
};
}  // namespace Tessarin::PropertiesDetail
