/*
 * Gives a shader include its own name by rewriting the base name in its GLSL code.
 */
#include "GL/MultiInclude.h"

#include <cctype>

namespace Tessarin::GL {

namespace {
// The cast matters because std::isalnum is undefined for negative char values.
bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

MultiAbstractIncludeBase::MultiAbstractIncludeBase(std::string baseName, std::string code, std::string name,
                                                   unsigned replacement)
    : m_name(std::move(name)), m_code(replaceName(code, baseName, m_name, replacement)) {}

// Scans the original text, so inserted names are never matched again. With "mask" to "maskIn" in
// prefix mode, "mask_value(unmask)" becomes "maskIn_value(unmask)", as the second hit follows an
// identifier character.
std::string MultiAbstractIncludeBase::replaceName(std::string const& code, std::string const& from,
                                                  std::string const& to, unsigned replacement) {
  if (from.empty() || replacement == NoReplacement || from == to) return code;
  std::string out;
  out.reserve(code.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = code.find(from, pos);
    if (hit == std::string::npos) break;
    bool const startsIdentifier = hit == 0 || !identifierChar(code[hit - 1]);
    out.append(code, pos, hit - pos);
    out += (replacement & ReplaceEverywhere) || startsIdentifier ? to : from;
    pos = hit + from.size();
  }
  out.append(code, pos, std::string::npos);
  return out;
}

}  // namespace Tessarin::GL
