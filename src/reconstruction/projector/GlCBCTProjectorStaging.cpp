#include "reconstruction/projector/GlCBCTProjectorDetail.h"

#include "reconstruction/SparseSharedImageSet.h"

#include "GL/ProgramCache.h"

#include <algorithm>

namespace Tessarin::CT::projector {

namespace {

/// Trilinear value of a float image at a voxel position, 0 outside its grid.
float sampleLinear(float const* data, Eigen::Vector3i const& size, Eigen::Vector3d const& q) {
  double value = 0;
  Eigen::Vector3d const f = q.array().floor();
  Eigen::Vector3d const w = q - f;
  for (int c = 0; c < 8; ++c) {
    Eigen::Vector3i const i = f.cast<int>() + Eigen::Vector3i(c & 1, (c >> 1) & 1, (c >> 2) & 1);
    // A flat grid (one slice) reads its only slice along that axis.
    Eigen::Vector3i k = i;
    double weight = 1;
    for (int a = 0; a < 3; ++a) {
      if (size[a] == 1) {
        if (c >> a & 1) weight = 0;
        k[a] = 0;
      } else {
        weight *= (c >> a & 1) ? w[a] : 1 - w[a];
      }
    }
    if (weight == 0 || (k.array() < 0).any() || (k.array() >= size.array()).any()) continue;
    value += weight * data[(std::size_t(k.z()) * size.y() + k.y()) * size.x() + k.x()];
  }
  return static_cast<float>(value);
}

/// The set as its deformation shows it: image i at point x takes its value at x + d(x) (image space).
void applyDeformation(SharedImageSet& set, Deformation const& deformation) {
  for (int i = 0; i < set.size(); ++i) {
    auto* m = set.get(i)->typedMem<float>();
    if (!m) continue;
    ImageDescriptor const& d = set.get(i)->descriptor();
    Eigen::Vector3i const size = d.size();
    std::vector<float> const source(m->pointer(), m->pointer() + m->pixelCount());
    float* dst = m->pointer();
#pragma omp parallel for schedule(static)
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x) {
          Eigen::Vector3d const p = voxelToImage(Eigen::Vector3d(x, y, z), d);
          Eigen::Vector3d const q = imageToVoxel(p + deformation.displacement(p), d);
          dst[(std::size_t(z) * size.y() + y) * size.x() + x] = sampleLinear(source.data(), size, q);
        }
    set.get(i)->setDirtyMem();
  }
}

/// Zeroes the pixels outside each image's mask.
void applyMasks(SharedImageSet& set, SharedImageSet const& source) {
  for (int i = 0; i < set.size(); ++i) {
    std::shared_ptr<Mask> const mask = source.get(i)->mask();
    auto* m = set.get(i)->typedMem<float>();
    if (!mask || !m) continue;
    Eigen::Vector3i const size = set.get(i)->descriptor().size();
    float* p = m->pointer();
    bool const needsValue = mask->requiresPixelValue();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x, ++p) {
          Eigen::Vector3i const at(x, y, z);
          bool const inside = needsValue ? mask->maskValue(at, Eigen::Vector4f(*p, 0, 0, 0)) != 0 : mask->isInside(at);
          if (!inside) *p = 0.f;
        }
    set.get(i)->setDirtyMem();
  }
}

bool hasMask(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i)
    if (set.get(i) && set.get(i)->mask()) return true;
  return false;
}

}  // namespace

SharedImageSet const* floatInput(ImageMath::ExprBase const* expr, SharedImageSet const& in, bool useMask,
                                 std::unique_ptr<SharedImageSet>& holder, bool& shownOnCopy) {
  std::shared_ptr<Deformation> const deformation = in.empty() ? nullptr : in.get(-1)->deformation();
  bool const masked = useMask && hasMask(in);
  shownOnCopy = masked && !GlProjectorInput::canShowMasks(in);
  // Frames of 8 or 16 bits are drawn as their real values into the backprojection's frame stack.
  bool drawable = true;
  for (int i = 0; i < in.size(); ++i) drawable = drawable && in.get(i) && GlProjectorInput::showsStored(*in.get(i));
  if (!expr && !shownOnCopy && (drawable || allPlainFloat(in))) return &in;
  Log::debug(kCategory, "The input is written into a float copy.");
  holder = detail::cloneContainer(in, PixelType::Float, 1);
  if (expr) {
    if (detail::evalInto(*expr, *holder, nullptr) != Success) return nullptr;
  } else {
    for (int i = 0; i < in.size(); ++i) {
      MemImage const* s = in.mem(i);
      MemImage* d = holder->mem(i);
      if (!s || !d) {
        Log::error(kCategory, "No CPU copy of input image {} to convert to float", i);
        return nullptr;
      }
      auto const& desc = in.get(i)->descriptor();
      std::size_t const n = std::min(d->pixelCount(), s->pixelCount());
      int const sc = s->channels();
      for (std::size_t p = 0; p < n; ++p) d->setElementFromDouble(p, desc.storageToValue(s->elementAsDouble(p * sc)));
      holder->get(i)->setDirtyMem();
    }
  }
  if (shownOnCopy) {
    if (deformation) applyDeformation(*holder, *deformation);
    applyMasks(*holder, in);
  }
  return holder.get();
}

/// The caller's input expression cloned (the caller's keeps its filter), its leaves read at voxel (pixel)
/// centres: the programs interpolate the expression's values as they interpolate a stored input, so a nonlinear
/// expression gives what the volume of its values would give. Null when there is none or it only reads the
/// selected images as stored, which the programs then sample themselves.
std::unique_ptr<ImageMath::ExprBase> inputExpression(ImageMath::ExprBase const* inExpr, SharedImageSet const& in) {
  if (!inExpr) return nullptr;
  bool plain = true;
  for (int i : in.selection().indices(in.size(), Selection::EmptyIsAll))
    plain = plain && GlProjectorExpression::isPlainLeafOver(*inExpr, i, in.get(i));
  if (plain) return nullptr;
  auto expr = inExpr->clone();
  expr->glExprInterface()->setMagFilterRecursive(ImageMath::Nearest);
  return expr;
}

/// Whether the programs evaluate the input expression themselves ("exprIn"): it has a GPU form of one channel
/// and the input shows as stored (no mask in use, no deformation), so nothing has to be drawn before it.
bool inProgram(ImageMath::ExprBase const& expr, SharedImageSet const& in, GlProjectorInput const& probe) {
  if (!GlProjectorExpression::runsInPrograms(expr)) return false;
  for (int i : in.selection().indices(in.size(), Selection::EmptyIsAll))
    if (probe.changes(i)) return false;
  return true;
}

bool storeOnGpu(GlStorePrograms& programs, GL::Texture const& src, GL::Texture& dst, ImageDescriptor const& d,
                std::optional<std::pair<int, int>> slices) {
  auto const [typeShift, typeScale] = GlCBCTProjector::pixelTypeConstants(d.pixelType());
  if (src.width() != dst.width() || src.height() != dst.height()) return false;
  if (slices && (slices->first < 0 || slices->second >= dst.depth() || slices->second - slices->first >= src.depth()))
    return false;
  int const first = slices ? slices->first : 0, last = slices ? slices->second : dst.depth() - 1;
  bool const signedType = d.pixelType() == PixelType::Byte || d.pixelType() == PixelType::Short;
  if (signedType) {
    // The texels' own bits through an integer view of the same size.
    bool const byte = d.pixelType() == PixelType::Byte;
    GL::Program& program = *programs.signedStore->getProgram({}, byte ? "\n#define BYTE\n" : "");
    if (!program.enable()) return false;
    program.setArgument("_src", src);
    GLint const unit = 0;
    glBindImageTexture(GLuint(unit), dst.id(), 0, GL_TRUE, 0, GL_WRITE_ONLY, byte ? GL_R8I : GL_R16I);
    glProgramUniform1i(program.id(), glGetUniformLocation(program.id(), "_dst"), unit);
    Eigen::Vector3i const count(dst.width(), dst.height(), last - first + 1);
    program.setArgument("_count", count);
    program.setArgument("_slice0", first);
    program.setArgument("_srcSlice0", first);
    program.setArgument("_imgShift", float(d.shift()));
    program.setArgument("_imgScale", float(d.scale()));
    program.setArgument("_low", byte ? -128.f : -32768.f);
    program.setArgument("_high", byte ? 127.f : 32767.f);
    bool const ok = program.dispatch((count.x() + 7) / 8, (count.y() + 7) / 8, count.z());
    glBindImageTexture(GLuint(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    program.unbindImages(true);
    program.disable();
    // Whatever reads the volume next sees the stores.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    return ok && glGetError() == GL_NO_ERROR;
  }
  GL::ImageProgram& program = *programs.store;
  program.enable();
  program.setArgument("_src", src);
  program.setArgument("_srcSlice0", first);
  program.setArgument("_imgShift", float(d.shift()));
  program.setArgument("_imgScale", float(d.scale()));
  program.setArgument("_typeShift", typeShift);
  program.setArgument("_typeScale", typeScale);
  Eigen::AlignedBox3d box;
  if (slices) box = Eigen::AlignedBox3d(Eigen::Vector3d(0, 0, first), Eigen::Vector3d(dst.width(), dst.height(), last));
  bool const ok = program.compute(dst, box);
  program.unbindImages(true);
  program.disable();
  return ok && glGetError() == GL_NO_ERROR;
}

}  // namespace Tessarin::CT::projector
