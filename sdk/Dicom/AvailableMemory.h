#pragma once
// What the system can still give the import, for checks made before a large allocation.
#include <cstdint>
#include <fstream>
#include <string>

namespace Tessarin::Dicom {

/// MemAvailable of /proc/meminfo in bytes; 0 when unknown.
inline std::uint64_t availableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kb = 0;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb << 10;
  return 0;
}

}  // namespace Tessarin::Dicom
