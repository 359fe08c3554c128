#pragma once
// GLSL code that a program is compiled with in addition to its own sources: a mask, a
// deformation, an image expression. The program receives, for each include given to it,
// "#define INCLUDE_<name>" followed by the include's code, before its own source; the code's
// identifiers carry the include's name, so the same kind of include can appear under several
// names ("maskIn", "maskOut") in one program.
#include <string>
#include <vector>

namespace Tessarin::GL {

class AbstractInclude {
public:
  virtual ~AbstractInclude() = default;
  /// Name under which the code is compiled (and the suffix of its INCLUDE_ define).
  virtual std::string includeName() const = 0;
  /// GLSL text; may itself #include sources by name.
  virtual std::string includeCode() const = 0;
  /// Includes this code relies on; inserted before it, each once.
  virtual std::vector<AbstractInclude const*> dependentIncludes() const { return {}; }
};

/// An include made of fixed text.
class TextInclude : public AbstractInclude {
public:
  TextInclude(std::string name, std::string code) : m_name(std::move(name)), m_code(std::move(code)) {}
  std::string includeName() const override { return m_name; }
  std::string includeCode() const override { return m_code; }

private:
  std::string m_name;
  std::string m_code;
};

}  // namespace Tessarin::GL
