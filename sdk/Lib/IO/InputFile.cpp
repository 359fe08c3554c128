/*
 * Reads a regular file sequentially or by seeking, while tracking position and size itself so that
 * requests can be checked against what is left. The size is taken once at opening, so later growth
 * is not seen. Helpers resolve the paths of files that refer to one another.
 */
#include "Lib/IO/InputFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace Tessarin::IO {

InputFile::~InputFile() {
  if (m_file) std::fclose(m_file);
}

bool InputFile::open(std::string const& path) {
  m_path = path;
  m_error.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    m_error = std::string("cannot open file: ") + std::strerror(errno);
    return false;
  }
  // Tested before fopen, which can block on a named pipe and can succeed on a directory.
  if (!S_ISREG(info.st_mode)) {
    m_error = "not a regular file";
    return false;
  }
  m_file = std::fopen(path.c_str(), "rb");
  if (!m_file) {
    m_error = std::string("cannot open file: ") + std::strerror(errno);
    return false;
  }
  m_size = static_cast<std::uint64_t>(info.st_size);
  m_position = 0;
  return true;
}

// The end of the file itself is a valid position; a refused seek leaves the position unchanged.
bool InputFile::seek(std::uint64_t position) {
  if (!m_file || position > m_size) return false;
  if (fseeko(m_file, static_cast<off_t>(position), SEEK_SET) != 0) return false;
  m_position = position;
  return true;
}

// All or nothing: a request beyond the end is refused before any byte is consumed.
bool InputFile::read(void* data, std::size_t n) {
  if (!m_file || n > remaining()) return false;
  return readSome(data, n) == n;
}

std::size_t InputFile::readSome(void* data, std::size_t n) {
  if (!m_file || n == 0) return 0;
  std::size_t got = std::fread(data, 1, n, m_file);
  m_position += got;
  return got;
}

bool InputFile::readLine(std::string& line, std::size_t maxLength) {
  line.clear();
  if (!m_file) return false;
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(m_file)) != EOF) {
    ++m_position;
    any = true;
    if (c == '\n') break;
    // The character that exceeds the limit is already consumed: with maxLength 3, "abcd" fails at
    // 'd' with "abc" in line.
    if (line.size() >= maxLength) return false;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // An empty line returns true with empty text; false without a character read means the end.
  return any;
}

std::string folderOf(std::string const& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string fileNameOf(std::string const& path) {
  return std::filesystem::path(path).filename().string();
}

// "/data/a/scan.mhd" with "../raw/scan.raw" gives "/data/raw/scan.raw".
std::string resolveAgainst(std::string const& filePath, std::string const& reference) {
  std::filesystem::path ref(reference);
  if (ref.is_absolute()) return ref.string();
  std::filesystem::path folder = std::filesystem::path(filePath).parent_path();
  return (folder / ref).lexically_normal().string();
}

}  // namespace Tessarin::IO
