#pragma once
// CPU seconds of the whole process, llvmpipe's threads included: on a shared machine they show the work done
// where the wall time shows the share of the cores the run got.
#include <sys/resource.h>

namespace Tessarin::Bench {

inline double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace Tessarin::Bench
