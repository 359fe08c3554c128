// Preloaded into `tessarin` by tests/app: once 16 KiB went through buffered writes (pixel data, past any header),
// SIGINT is raised in the process before the next write goes out, as a user pressing Ctrl-C while a file is
// being saved. With TESSARIN_PRELOAD_DISK_FULL set, the writes fail from there on instead, as on a full disk.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) size_t fwrite(void const* data, size_t size, size_t count,
                                                                 FILE* stream) {
  using Fwrite = size_t (*)(void const*, size_t, size_t, FILE*);
  static Fwrite const real = reinterpret_cast<Fwrite>(dlsym(RTLD_NEXT, "fwrite"));
  static bool const diskFull = std::getenv("TESSARIN_PRELOAD_DISK_FULL") != nullptr;
  static std::atomic<size_t> written{0};
  static std::atomic<bool> raised{false};
  if (written.fetch_add(size * count) >= 16384) {
    if (diskFull) {
      errno = ENOSPC;
      return 0;
    }
    if (!raised.exchange(true)) std::raise(SIGINT);
  }
  return real(data, size, count, stream);
}
