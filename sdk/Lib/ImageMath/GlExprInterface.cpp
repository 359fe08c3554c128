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
std::atomic<UniformUploader> g_uploader{nullptr};
std::atomic<ImageLeafUploader> g_leafUploader{nullptr};
}  // namespace

void setImageLeafUploader(ImageLeafUploader uploader) { g_leafUploader.store(uploader); }

bool uploadImageLeaf(GL::Program& program, ImageLeafBinding const& binding) {
  ImageLeafUploader u = g_leafUploader.load();
  return u && u(program, binding);
}

void setUniformUploader(UniformUploader uploader) { g_uploader.store(uploader); }

bool uploadUniform(GL::Program& program, std::string const& name, UniformValue const& value) {
  UniformUploader u = g_uploader.load();
  return u && u(program, name, value);
}

ExprInterface const* GlExprInterface::exprInterface() const { return dynamic_cast<ExprInterface const*>(this); }
ExprInterface* GlExprInterface::exprInterface() { return dynamic_cast<ExprInterface*>(this); }

bool GlExprInterface::setMagFilterRecursive(MagFilter filter) {
  bool changed = setMagFilter(filter);
  for (GlExprInterface* child : children())
    if (child && child->setMagFilterRecursive(filter)) changed = true;
  return changed;
}

}  // namespace Tessarin::ImageMath::internal
