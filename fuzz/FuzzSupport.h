#pragma once
// What every fuzz target shares: quiet logging, the input written to a file of its own (the readers open
// paths, and some look beside the file), and comparisons for the load-save-load property.
#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace TessarinFuzz {

namespace fs = std::filesystem;

/// A folder of this process, emptied at start; inputs land in it under the name a reader expects.
inline fs::path const& workFolder() {
  static fs::path const dir = [] {
    fs::path d = fs::temp_directory_path() / ("tessarin-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    // Readers log every rejected input; the fuzzer's own output is what matters.
    Tessarin::Log::setCategoryLevel("", Tessarin::Log::Fatal + 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("tessarin-fuzz-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

/// Empties a sub-folder of the work folder and returns it.
inline fs::path freshFolder(std::string const& name) {
  fs::path d = workFolder() / name;
  std::error_code ec;
  fs::remove_all(d, ec);
  fs::create_directories(d);
  return d;
}

inline fs::path writeInput(fs::path const& path, std::uint8_t const* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
  return path;
}

/// A property violation: the fuzzer reports the input that caused it.
[[noreturn]] inline void violated(char const* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

/// Same frames: pixel type, size, channels and the stored bytes; image matrices up to rounding.
inline bool sameImages(Tessarin::SharedImageSet const& a, Tessarin::SharedImageSet const& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    Tessarin::MemImage const* x = a.mem(i);
    Tessarin::MemImage const* y = b.mem(i);
    if (!x || !y) return x == y;
    if (x->type() != y->type() || x->size() != y->size() || x->channels() != y->channels() ||
        x->byteSize() != y->byteSize())
      return false;
    // The image files store no third spacing for a single slice (it reads back as 1).
    Eigen::Vector3d sx = x->descriptor().spacing(), sy = y->descriptor().spacing();
    if (x->size().z() == 1) sx.z() = sy.z() = 1;
    if (!sx.isApprox(sy)) return false;
    // Writers copy the bytes as they are (NaN payloads included), so any difference is a fault.
    if (std::memcmp(x->data(), y->data(), x->byteSize()) != 0) return false;
    if (!a.getMatrix(i).isApprox(b.getMatrix(i), 1e-9) &&
        (a.getMatrix(i) - b.getMatrix(i)).cwiseAbs().maxCoeff() > 1e-9)
      return false;
  }
  return true;
}

}  // namespace TessarinFuzz
