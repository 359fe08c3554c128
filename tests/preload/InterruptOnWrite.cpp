// Preloaded into `tessarin` by tests/app: once 16 KiB (or TESSARIN_PRELOAD_AFTER_BYTES) went through buffered
// writes (pixel data, past any header),
// SIGINT is raised in the process before the next write goes out, as a user pressing Ctrl-C while a file is
// being saved; TESSARIN_PRELOAD_SIGNAL=TERM or HUP raises that signal instead (what `timeout`, schedulers and
// container stops send). With TESSARIN_PRELOAD_DISK_FULL set, the writes fail from there on instead, as on a full
// disk.
// With TESSARIN_PRELOAD_KILL_ON_REMOVE=TEXT the process kills itself (SIGKILL, no clean-up) at the first removal
// (unlink, unlinkat, rmdir, remove) of a path that holds TEXT, as a run killed while it cleans up.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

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

namespace {

/// Kills the process when `path` (relative to the folder `dirfd` names) holds the text asked for.
void killOnRemove(int dirfd, char const* path) {
  static char const* const text = std::getenv("TESSARIN_PRELOAD_KILL_ON_REMOVE");
  if (!text || !*text || !path) return;
  std::string full = path;
  if (dirfd != AT_FDCWD && path[0] != '/') {
    char link[4096];
    std::string const fd = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t const n = ::readlink(fd.c_str(), link, sizeof link - 1);
    if (n > 0) full = std::string(link, static_cast<size_t>(n)) + "/" + path;
  }
  if (full.find(text) != std::string::npos) std::raise(SIGKILL);
}

template <typename F>
F next(char const* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int unlink(char const* path) {
  killOnRemove(AT_FDCWD, path);
  static auto const real = next<int (*)(char const*)>("unlink");
  return real(path);
}

extern "C" __attribute__((visibility("default"))) int unlinkat(int dirfd, char const* path, int flags) {
  killOnRemove(dirfd, path);
  static auto const real = next<int (*)(int, char const*, int)>("unlinkat");
  return real(dirfd, path, flags);
}

extern "C" __attribute__((visibility("default"))) int rmdir(char const* path) {
  killOnRemove(AT_FDCWD, path);
  static auto const real = next<int (*)(char const*)>("rmdir");
  return real(path);
}

extern "C" __attribute__((visibility("default"))) int remove(char const* path) {
  killOnRemove(AT_FDCWD, path);
  static auto const real = next<int (*)(char const*)>("remove");
  return real(path);
}
