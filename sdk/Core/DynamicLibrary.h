#pragma once
// Owning handle of a shared library opened with the Linux loader (dlopen).
#include <string>

namespace Tessarin::Platform {

class DynamicLib {
public:
  /// Symbol visibility of the opened library for libraries loaded later.
  enum Mode : int { Local = 0, Global = 1 };
  /// Extra loader flags, combinable.
  enum Flags : int { None = 0, Lazy = 1, NoDelete = 2 };

  /// Opens `path`; throws std::runtime_error naming the file and the loader's reason on failure.
  explicit DynamicLib(std::string const& path, int mode = Local, int flags = None);
  /// Adopts a handle from the loader (RTLD_DEFAULT included); `owned` decides whether it is closed.
  DynamicLib(void* handle, std::string path, bool owned);
  ~DynamicLib();
  DynamicLib(DynamicLib&& other) noexcept;
  DynamicLib& operator=(DynamicLib&& other) noexcept;
  DynamicLib(DynamicLib const&) = delete;
  DynamicLib& operator=(DynamicLib const&) = delete;

  /// Address of the symbol, or null when the library does not define it.
  void* findSymbol(std::string const& name) const;
  /// Like findSymbol, but a missing symbol throws std::runtime_error naming symbol and file.
  void* loadSymbol(std::string const& name) const;

  template <typename T>
  T findSymbolAs(std::string const& name) const {
    return reinterpret_cast<T>(findSymbol(name));
  }

  /// Keeps the library mapped until the process ends, even after this handle closes it.
  bool pin();
  /// Gives up ownership: the library stays loaded for the life of the process.
  void* release();
  void* handle() const { return m_handle; }
  std::string const& path() const { return m_path; }

private:
  void close();

  void* m_handle = nullptr;  // null is the loader's "all loaded images" handle when m_valid
  std::string m_path;
  bool m_owned = false;
  bool m_valid = false;
};

}  // namespace Tessarin::Platform
