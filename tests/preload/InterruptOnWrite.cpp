// Preloaded into `tessarin` by tests/app: once 16 KiB (or TESSARIN_PRELOAD_AFTER_BYTES) went through buffered
// writes (pixel data, past any header),
// SIGINT is raised in the process before the next write goes out, as a user pressing Ctrl-C while a file is
// being saved; TESSARIN_PRELOAD_SIGNAL=TERM or HUP raises that signal instead (what `timeout`, schedulers and
// container stops send). With TESSARIN_PRELOAD_DISK_FULL set, the writes fail from there on instead, as on a full
// disk.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) size_t fwrite(void const* data, size_t size, size_t count,
                                                                 FILE* stream) {
  using Fwrite = size_t (*)(void const*, size_t, size_t, FILE*);
  static Fwrite const real = reinterpret_cast<Fwrite>(dlsym(RTLD_NEXT, "fwrite"));
  static bool const diskFull = std::getenv("TESSARIN_PRELOAD_DISK_FULL") != nullptr;
  static std::atomic<size_t> written{0};
  static std::atomic<bool> raised{false};
  static int const signal = [] {
    char const* name = std::getenv("TESSARIN_PRELOAD_SIGNAL");
    if (name && std::strcmp(name, "TERM") == 0) return SIGTERM;
    if (name && std::strcmp(name, "HUP") == 0) return SIGHUP;
    return SIGINT;
  }();
  static size_t const after = [] {
    char const* text = std::getenv("TESSARIN_PRELOAD_AFTER_BYTES");
    return text ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : size_t(16384);
  }();
  if (written.fetch_add(size * count) >= after) {
    if (diskFull) {
      errno = ENOSPC;
      return 0;
    }
    if (!raised.exchange(true)) std::raise(signal);
  }
  return real(data, size, count, stream);
}
