#pragma once
// Runs a callable when leaving a scope, also when an exception passes, unless dismissed.
#include <utility>

namespace Tessarin::Utils {

template <typename F>
class ScopeGuard {
public:
  explicit ScopeGuard(F f) : m_f(std::move(f)) {}
  ScopeGuard(ScopeGuard&& other) noexcept : m_f(std::move(other.m_f)), m_armed(other.m_armed) { other.m_armed = false; }
  ScopeGuard(ScopeGuard const&) = delete;
  ScopeGuard& operator=(ScopeGuard const&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ~ScopeGuard() {
    if (m_armed) m_f();
  }
  void dismiss() { m_armed = false; }
  bool armed() const { return m_armed; }

private:
  F m_f;
  bool m_armed = true;
};

template <typename F>
ScopeGuard<F> makeScopeGuard(F f) {
  return ScopeGuard<F>(std::move(f));
}

}  // namespace Tessarin::Utils
