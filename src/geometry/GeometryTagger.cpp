/*
 * Generates the GLSL declarations of geometry uniforms and derived variables and uploads the
 * uniforms, with the leaves over one set sharing one tagger. Tagging comes first: a leaf looks for
 * the set's tagger in the pass's tag map or creates one and leaves its address there as text.
 * Names registered on the tagger then feed the declarations and the upload, which only the owning
 * leaf forwards. The tagger lives inside that leaf, so the leaf must outlive the other leaves' use
 * of it.
 */
#include "geometry/GeometryTagger.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <typeindex>

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"

namespace Tessarin::CT {

GeometryTagger::GeometryTagger(SharedImageSet const* set, int counter)
    : m_set(set), m_name("ConeBeamGeometry" + std::to_string(counter)) {}

// Const, with mutable maps behind it, because leaves reach the shared tagger through a pointer to
// const. Type and setter are stored under the same key, so a later registration replaces both.
void GeometryTagger::addUniform(std::string const& name, std::string const& glslType, UniformSetter setter) const {
  m_uniformTypes[name] = glslType;
  m_uniformSetters[name] = std::move(setter);
}

void GeometryTagger::addVariable(std::string const& name, std::string const& glslType,
                                 VariableExpression expression) const {
  m_variableExpressions[name] = std::move(expression);
  m_variableTypes[name] = glslType;
}

void GeometryTagger::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                              std::string const& prefix) const {
  std::ostringstream s;
  for (auto const& [key, type] : m_uniformTypes) {
    std::string declared = key;
    // The length test asks for at least one character before the brackets. With four frame indices
    // "matrix[]" loses its last bracket and becomes "matrix[4]".
    if (key.size() >= 3 && key.compare(key.size() - 2, 2, "[]") == 0)
      declared = key.substr(0, key.size() - 1) + std::to_string(indices.size()) + "]";
    s << "uniform " << type << " " << prefix << m_name << declared << ";\n";
  }
  out += s.str();
}

void GeometryTagger::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                               std::string const& prefix) const {
  std::ostringstream s;
  // The map's name order is also the order of declaration, so an expression that uses another
  // derived variable needs one whose name sorts earlier.
  for (auto const& [key, type] : m_variableTypes) {
    auto const it = m_variableExpressions.find(key);
    std::string const value = it != m_variableExpressions.end() && it->second ? it->second(m_name, prefix, indices) : "";
    s << type << " " << m_name << key << " = " << value << ";\n";
  }
  out += s.str();
}

bool GeometryTagger::setArguments(GL::Program& program, std::string const& prefix,
                                  std::vector<int> const& indices) const {
  // Without a set there is nothing to upload, which counts as success.
  if (!m_set)
    return true;
  for (auto const& [key, setter] : m_uniformSetters)
    if (setter)
      setter(program, *m_set, prefix + m_name + key, indices);
  return true;
}

namespace {

// The tag map holds text only; the entry of a set's tagger carries the tagger's name, a NUL, and the
// tagger's address in hex, so that later leaves of the same pass find the object itself. The detail text
// keeps these keys apart from every other leaf kind's.
constexpr char kTagDetail[] = "CT.GeometryTagger";

std::string encode(GeometryTagger const& t) {
  // Two hex digits per byte plus spare room: an 8-byte address needs at most 16 digits and the
  // terminator, 17 of the 19 characters.
  char address[2 * sizeof(std::uintptr_t) + 3];
  std::snprintf(address, sizeof address, "%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&t)));
  // The NUL is added as a single character; as a string literal it would count as empty and the
  // separator would be lost.
  return t.name() + '\0' + address;
}

GeometryTagger const* decode(std::string const& text) {
  // Text without a separator or without a readable number gives null, which the caller treats as
  // no tagger found.
  auto const nul = text.find('\0');
  if (nul == std::string::npos)
    return nullptr;
  std::uintmax_t address = 0;
  if (std::sscanf(text.c_str() + nul + 1, "%jx", &address) != 1)
    return nullptr;
  // The pointer is valid only while the leaf that owns the tagger keeps it alive.
  return reinterpret_cast<GeometryTagger const*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

void ProjectiveGeometryImageMathLeaf::tagAndAssignNames(ImageMath::internal::TagMap& tags,
                                                        ImageMath::internal::CounterMap& counters,
                                                        std::string const&) const {
  // Keyed by the set's metadata; a set without metadata is keyed by itself, so that two such sets never
  // share (and mix) one set of uniforms.
  void const* address = ConeBeamMetadata::get(*m_set);
  if (!address) {
    Log::warn("CT.GeometryTagger", "A geometry-dependent expression reads a set without cone-beam metadata");
    address = m_set;
  }
  ImageMath::internal::TaggingIndex const key{address, kTagDetail};
  // A leaf that finds another leaf's tagger drops its own and so stops declaring and uploading. If
  // the entry cannot be decoded, control falls through, and a new tagger overwrites it.
  if (auto it = tags.find(key); it != tags.end())
    if (GeometryTagger const* shared = decode(it->second)) {
      // A tagging of this leaf that finds its own earlier tagger keeps owning it.
      if (!m_ownTagger || &*m_ownTagger != shared)
        m_ownTagger.reset();
      m_tagger = shared;
      m_name = shared->name();
      return;
    }
  int& count = counters[std::type_index(typeid(GeometryTagger))];
  // Replaces any tagger this leaf still had, along with its registrations. A counter at 0 names
  // this one "ConeBeamGeometry0" and the next "ConeBeamGeometry1".
  m_ownTagger.emplace(m_set, count++);
  m_tagger = &*m_ownTagger;
  m_name = m_tagger->name();
  // Stored only after the tagger has been built in place, since the entry records its address.
  tags[key] = encode(*m_tagger);
}

void ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                                               std::string const& prefix) const {
  if (m_ownTagger)
    m_ownTagger->getUniformDefinitionList(out, indices, prefix);
}

void ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                                                std::string const& prefix) const {
  if (m_ownTagger)
    m_ownTagger->getVariableDefinitionList(out, indices, prefix);
}

bool ProjectiveGeometryImageMathLeaf::setArguments(GL::Program& program, std::vector<int> const& indices,
                                                   std::string const& prefix) const {
  // The tagger takes prefix and indices in the opposite order to this method.
  return m_ownTagger ? m_ownTagger->setArguments(program, prefix, indices) : false;
}

}  // namespace Tessarin::CT
