/*
 * Wraps a loader handle so that it is closed at most once, and turns loader failures into
 * exceptions or null results. Validity is tracked apart from the handle, because a null handle can
 * be a usable one; ownership decides whether close() reaches dlclose.
 */
#include "Core/DynamicLibrary.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

namespace Tessarin::Platform {

namespace {
std::string lastError() {
  char const* e = dlerror();
  return e ? e : "unknown loader error";
}
}  // namespace

DynamicLib::DynamicLib(std::string const& path, int mode, int flags) : m_path(path), m_owned(true) {
  int dl = (flags & Lazy) ? RTLD_LAZY : RTLD_NOW;
  dl |= (mode == Global) ? RTLD_GLOBAL : RTLD_LOCAL;
  if (flags & NoDelete) dl |= RTLD_NODELETE;
  // Clears any older error, so the text read after a failure belongs to this dlopen.
  dlerror();
  m_handle = dlopen(path.c_str(), dl);
  if (!m_handle) throw std::runtime_error("Cannot load library " + path + ": " + lastError());
  m_valid = true;
}

DynamicLib::DynamicLib(void* handle, std::string path, bool owned)
    : m_handle(handle), m_path(std::move(path)), m_owned(owned), m_valid(true) {}

DynamicLib::~DynamicLib() { close(); }

DynamicLib::DynamicLib(DynamicLib&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_path(std::move(other.m_path)),
      m_owned(std::exchange(other.m_owned, false)),
      m_valid(std::exchange(other.m_valid, false)) {}

DynamicLib& DynamicLib::operator=(DynamicLib&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_path = std::move(other.m_path);
    m_owned = std::exchange(other.m_owned, false);
    m_valid = std::exchange(other.m_valid, false);
  }
  return *this;
}

void DynamicLib::close() {
  // The loader's pseudo handles were not opened by dlopen and must not be closed.
  if (m_handle && m_owned && m_handle != RTLD_DEFAULT && m_handle != RTLD_NEXT) dlclose(m_handle);
  m_handle = nullptr;
  m_owned = false;
  m_valid = false;
}

void* DynamicLib::findSymbol(std::string const& name) const {
  // Tests m_valid and not the handle, since RTLD_DEFAULT is null.
  if (!m_valid) return nullptr;
  dlerror();
  return dlsym(m_handle, name.c_str());
}

void* DynamicLib::loadSymbol(std::string const& name) const {
  void* p = findSymbol(name);
  if (!p) throw std::runtime_error("Symbol " + name + " not found in " + m_path);
  return p;
}

bool DynamicLib::pin() {
  if (!m_valid || m_path.empty()) return false;
  // RTLD_NOLOAD finds the library only if it is already loaded, and RTLD_NODELETE then sticks to
  // it. The dlclose below gives back the extra reference.
  void* again = dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (!again) return false;
  dlclose(again);
  return true;
}

void* DynamicLib::release() {
  // The handle stays valid for symbol lookups; only the closing is dropped.
  m_owned = false;
  return m_handle;
}

}  // namespace Tessarin::Platform
