#pragma once
// Shared pieces of the image-file tests: a temporary folder and file helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Tessarin::IO::test {

/// A fresh folder under the system's temporary folder, removed with its contents afterwards.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-io-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made) m_path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  std::string file(std::string const& name) const { return (std::filesystem::path(m_path) / name).string(); }
  std::string const& path() const { return m_path; }
  /// Names of the entries of the folder (to see that no temporary file is left behind).
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto const& e : std::filesystem::directory_iterator(m_path)) out.push_back(e.path().filename().string());
    return out;
  }

private:
  std::string m_path;
};

inline void writeBytes(std::string const& path, void const* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<char const*>(data), static_cast<std::streamsize>(n));
}
inline void writeText(std::string const& path, std::string const& text) { writeBytes(path, text.data(), text.size()); }
inline std::vector<std::uint8_t> readBytes(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline std::string readText(std::string const& path) {
  auto bytes = readBytes(path);
  return {bytes.begin(), bytes.end()};
}

/// Bytes that differ from element to element and frame to frame.
inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 2463534242u + seed * 7919u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace Tessarin::IO::test
