#include "Core/Platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace Tessarin::Platform {

std::string getEnvironmentVariable(std::string const& name, std::string const& fallback) {
  char const* value = std::getenv(name.c_str());
  return value ? std::string(value) : fallback;
}

namespace {
struct LibrarySearch {
  std::string prefix;  // "lib<name>.so"
  std::string found;
};

int visitLoaded(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<LibrarySearch*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  std::string_view path(info->dlpi_name);
  std::string_view file = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  if (file == search->prefix || (file.starts_with(search->prefix) && file[search->prefix.size()] == '.')) {
    search->found = std::string(path);
    return 1;
  }
  return 0;
}
}  // namespace

std::string libraryPath(std::string const& name) {
  LibrarySearch search{"lib" + name + ".so", {}};
  dl_iterate_phdr(&visitLoaded, &search);
  return search.found;
}

std::string loadedImagePath(void* handle) {
  if (!handle) return {};
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

ProcessResult runProcess(std::string const& program, std::vector<std::string> const& arguments) {
  ProcessResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto const& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int const spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  result.started = true;

  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace Tessarin::Platform
