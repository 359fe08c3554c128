#pragma once
// Includes that may appear repeatedly in one program, once per name.
//
// An includable (a mask, a deformation, an image expression) derives from
// MultiIncludable<T, Args...> and provides
//     bool setIncludeArguments(GL::Program&, Args..., std::string const& name);
// which uploads its uniforms under the given include name. createMultiInclude(name) makes a
// shared include carrying the includable's code with its base name replaced by `name`. When the
// includable is destroyed first, its includes are detached: they keep their code, and binding
// their arguments logs "Called setIncludeArguments() on an invalid include." at debug level
// (category "GL.MultiAbstractInclude") and returns false.
#include "Core/Log.h"
#include "GL/AbstractInclude.h"

#include <memory>
#include <string>
#include <vector>

namespace Tessarin::GL {

class Program;

class MultiAbstractIncludeBase : public AbstractInclude {
public:
  enum Replacement : unsigned {
    NoReplacement = 0,
    /// Replace the base name where it starts an identifier ("mask_value" -> "maskIn_value").
    ReplaceIdentifierPrefix = 1,
    /// Replace every occurrence of the base name.
    ReplaceEverywhere = 2,
  };

  MultiAbstractIncludeBase(std::string baseName, std::string code, std::string name, unsigned replacement);
  std::string includeName() const override { return m_name; }
  std::string includeCode() const override { return m_code; }

  /// The text replacement applied by the constructor (exposed for tests and generators).
  static std::string replaceName(std::string const& code, std::string const& from, std::string const& to,
                                 unsigned replacement);

private:
  std::string m_name;
  std::string m_code;
};

template <typename T, typename... Args>
class MultiIncludable;

template <typename T, typename... Args>
class MultiAbstractInclude : public MultiAbstractIncludeBase {
public:
  MultiAbstractInclude(MultiIncludable<T, Args...>* owner, std::string baseName, std::string code, std::string name,
                       unsigned replacement)
      : MultiAbstractIncludeBase(std::move(baseName), std::move(code), std::move(name), replacement), m_owner(owner) {}

  /// Uploads the includable's uniforms for this include; false once the includable is gone.
  bool setIncludeArguments(Program& program, Args... args) {
    if (!m_owner) {
      Log::debug("GL.MultiAbstractInclude", "Called setIncludeArguments() on an invalid include.");
      return false;
    }
    return static_cast<T*>(m_owner)->setIncludeArguments(program, args..., includeName());
  }

  std::vector<AbstractInclude const*> dependentIncludes() const override {
    return m_owner ? m_owner->dependentIncludes() : std::vector<AbstractInclude const*>{};
  }

  bool attached() const { return m_owner != nullptr; }
  void detach() { m_owner = nullptr; }

private:
  MultiIncludable<T, Args...>* m_owner;
};

template <typename T, typename... Args>
class MultiIncludable {
public:
  /// `baseName` is the name the includable's code uses for itself.
  explicit MultiIncludable(std::string baseName = {},
                           unsigned replacement = MultiAbstractIncludeBase::ReplaceIdentifierPrefix)
      : m_baseName(std::move(baseName)), m_replacement(replacement) {}
  virtual ~MultiIncludable() {
    for (auto& weak : m_includes)
      if (auto include = weak.lock()) include->detach();
  }
  MultiIncludable(MultiIncludable const& other) : m_baseName(other.m_baseName), m_replacement(other.m_replacement) {}
  MultiIncludable& operator=(MultiIncludable const& other) {
    m_baseName = other.m_baseName;
    m_replacement = other.m_replacement;
    return *this;
  }

  /// The includable's GLSL code, written with its base name.
  virtual std::string multiIncludeCode() const = 0;
  virtual std::vector<AbstractInclude const*> dependentIncludes() const { return {}; }

  std::shared_ptr<MultiAbstractInclude<T, Args...>> createMultiInclude(std::string const& name) {
    std::erase_if(m_includes, [](auto const& w) { return w.expired(); });
    auto include = std::make_shared<MultiAbstractInclude<T, Args...>>(this, m_baseName, multiIncludeCode(), name,
                                                                      m_replacement);
    m_includes.push_back(include);
    return include;
  }

  std::string const& multiIncludeBaseName() const { return m_baseName; }
  void setMultiIncludeBaseName(std::string name) { m_baseName = std::move(name); }

private:
  std::string m_baseName;
  unsigned m_replacement;
  std::vector<std::weak_ptr<MultiAbstractInclude<T, Args...>>> m_includes;
};

}  // namespace Tessarin::GL
