#pragma once
// A file opened for reading with its size known, so that sizes read from a header can be
// checked against what the file really holds before anything is allocated.
#include <cstdint>
#include <cstdio>
#include <string>

namespace Tessarin::IO {

class InputFile {
public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile const&) = delete;
  InputFile& operator=(InputFile const&) = delete;

  /// Opens the file; on failure `error()` says why ("cannot open file: No such file or directory").
  bool open(std::string const& path);
  bool isOpen() const { return m_file != nullptr; }
  std::string const& path() const { return m_path; }
  std::uint64_t size() const { return m_size; }
  std::uint64_t position() const { return m_position; }
  std::uint64_t remaining() const { return m_size - m_position; }

  bool seek(std::uint64_t position);
  /// Reads exactly n bytes; false (and nothing consumed beyond the end) on a short read.
  bool read(void* data, std::size_t n);
  /// Reads up to n bytes; returns the count read.
  std::size_t readSome(void* data, std::size_t n);
  /// Reads one line without its line end ("\n" or "\r\n"); false at the end of the file or when
  /// the line is longer than maxLength.
  bool readLine(std::string& line, std::size_t maxLength = 1 << 20);

  std::string const& error() const { return m_error; }

private:
  std::FILE* m_file = nullptr;
  std::string m_path;
  std::uint64_t m_size = 0;
  std::uint64_t m_position = 0;
  std::string m_error;
};

/// The folder of a file path ("" for a bare name) and the resolution of a path found inside a
/// file: absolute paths stay, relative ones are taken against the folder of that file.
std::string folderOf(std::string const& path);
std::string resolveAgainst(std::string const& filePath, std::string const& reference);
/// The file name without its folder.
std::string fileNameOf(std::string const& path);

}  // namespace Tessarin::IO
