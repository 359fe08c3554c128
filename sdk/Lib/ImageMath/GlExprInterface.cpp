/*
 * Holds what expression nodes share on the GPU side: type names, the installed upload hooks, the
 * step to a node's CPU interface, and the default recursion of composite nodes over their
 * children. Uploads pass through function pointers, so this code needs no link to the GL layer.
 */
#include "Lib/ImageMath/GlExprInterface.h"

#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/LeafBinding.h"

#include <atomic>

namespace Tessarin::ImageMath::internal {

std::string glslType(int channels) {
  switch (channels) {
    case 1: return "float";
    case 2: return "vec2";
    case 3: return "vec3";
    case 4: return "vec4";
  }
  return "";
}

std::string glslSwizzle(int channels) {
  switch (channels) {
    case 1: return ".r";
    case 2: return ".rg";
    case 3: return ".rgb";
  }
  return "";
}

namespace {
// Atomic, so installing a hook on one thread while another uploads is not a data race. Null until
// installed.
std::atomic<UniformUploader> g_uploader{nullptr};
std::atomic<ImageLeafUploader> g_leafUploader{nullptr};
}  // namespace

void setImageLeafUploader(ImageLeafUploader uploader) { g_leafUploader.store(uploader); }

bool uploadImageLeaf(GL::Program& program, ImageLeafBinding const& binding) {
  // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
  // in between.
  ImageLeafUploader u = g_leafUploader.load();
  return u && u(program, binding);
}

void setUniformUploader(UniformUploader uploader) { g_uploader.store(uploader); }

bool uploadUniform(GL::Program& program, std::string const& name, UniformValue const& value) {
  UniformUploader u = g_uploader.load();
  return u && u(program, name, value);
}

// A cast across two unrelated bases: it works only when the node's class derives from both, and
// gives null otherwise.
ExprInterface const* GlExprInterface::exprInterface() const { return dynamic_cast<ExprInterface const*>(this); }
ExprInterface* GlExprInterface::exprInterface() { return dynamic_cast<ExprInterface*>(this); }

void CompositeGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const {
  // All children share the same maps, which lets equal leaves in different branches get one name
  // and keeps the numbering common to the whole tree.
  for (GlExprInterface const* c : children()) c->tagAndAssignNames(tags, counters, prefix);
}
void CompositeGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                           std::string const& prefix) const {
  for (GlExprInterface const* c : children()) c->getUniformDefinitionList(out, indices, prefix);
}
void CompositeGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                            std::string const& prefix) const {
  for (GlExprInterface const* c : children()) c->getVariableDefinitionList(out, indices, prefix);
}
bool CompositeGl::setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const {
  bool any = false;
  // The call stands before `|| any` so that every child uploads; the other way round, the first
  // success would skip the rest. The result is true when at least one child uploaded something.
  for (GlExprInterface const* c : children()) any = c->setArguments(program, indices, prefix) || any;
  return any;
}
std::vector<GlExprInterface*> CompositeGl::children() {
  std::vector<GlExprInterface*> out;
  // The cast to const selects the overload that the derived node supplies; without it this
  // function would call itself forever.
  for (GlExprInterface const* c : static_cast<CompositeGl const&>(*this).children())
    out.push_back(const_cast<GlExprInterface*>(c));
  return out;
}

// With from "a_" and to "b_", "a_x" becomes "b_x", while a name not starting with "a_" is returned
// unchanged. An empty `from` simply puts `to` in front.
std::string renamed(std::string const& name, std::string const& from, std::string const& to) {
  if (from.empty()) return to + name;
  if (name.compare(0, from.size(), from) == 0) return to + name.substr(from.size());
  return name;
}

bool GlExprInterface::setMagFilterRecursive(MagFilter filter) {
  bool changed = setMagFilter(filter);
  // No early exit on a change, so the filter reaches the whole subtree; null children are skipped.
  for (GlExprInterface* child : children())
    if (child && child->setMagFilterRecursive(filter)) changed = true;
  return changed;
}

}  // namespace Tessarin::ImageMath::internal
