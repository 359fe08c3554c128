/*
 * Scans the kernel's memory table line by line and stops at the first matching field.
 */
#include "AvailableMemory.h"

#include <cstdio>

namespace Tessarin::App {

double availableMemoryBytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "MemAvailable: %lf kB", &kib) == 1) break;
  std::fclose(f);
  // The kernel's kB means 1024 bytes, so 2 kB gives 2048.
  return kib * 1024.0;
}

}  // namespace Tessarin::App
