#include "reconstruction/ConvolutionFilter.h"

#include "Core/Log.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Tessarin::CT {

namespace {

// The GPU image of frame i when the expression is nothing but a plain leaf over that frame.
GlImage const* plainLeafImage(ImageMath::ExprBase const& frameExpr, SharedImage const* frame) {
  ImageMath::internal::GlExprInterface const* n = frameExpr.glExprInterface();
  while (n && n->isPassThrough()) {
    auto children = n->children();
    n = children.size() == 1 ? children[0] : nullptr;
  }
  if (!n || n->imageSource() != frame || n->isRawLeaf() || n->isBlockLeaf() || !n->children().empty())
    return nullptr;
  return frame->gl();
}

bool sameSize(ImageDescriptor const& a, ImageDescriptor const& b, int extraWidth) {
  return a.width() + extraWidth == b.width() && a.height() == b.height() && a.slices() == b.slices();
}

// The target's GPU image when the filter can write it directly: a plain float image of the right shape.
GlImage* directTarget(SharedImage& target, ImageDescriptor const& expected) {
  ImageDescriptor const& d = target.descriptor();
  if (!target.hasGl() || d.pixelType() != PixelType::Float || d.channels() != expected.channels() ||
      d.shift() != 0.0 || d.scale() != 1.0 || !sameSize(expected, d, 0))
    return nullptr;
  GlImage* gl = target.gl();
  return gl && gl->valid() && !gl->isInteger() ? gl : nullptr;
}

// The padding beside a row continues its edge value down to zero over `fade` columns on a cos^2 ramp: a row cut
// off where the object goes on has no step there for the filter to ring on. The ramp has its full length
// whatever the padding: only its first columns land in a padding narrower than the fade (the rest is added
// after the filter, fadeShare), so a filtered value does not depend on how wide the frame is padded. The
// samples of `channels` channels lie interleaved.
double fadeCosine(int k, int fade) { return std::cos(1.5707963267948966 * k / (fade + 1)); }

void fadeIntoPadding(float* row, int left, int width, int right, int fade, int channels = 1) {
  for (int side : {-1, 1}) {
    int const pad = side < 0 ? left : right, n = std::min(pad, fade);
    int const edge = side < 0 ? left : left + width - 1;
    for (int ch = 0; ch < channels; ++ch) {
      double const value = row[std::size_t(edge) * channels + ch];
      // Written for a zero edge too: a reused padding holds the last frame's fade.
      for (int k = 1; k <= n; ++k) {
        double const c = fadeCosine(k, fade);
        row[std::size_t(edge + side * k) * channels + ch] = float(value * c * c);
      }
    }
  }
}

}  // namespace

ConvolutionFilter::ConvolutionFilter(SharedImageSet const& set, GlImage const* kernel)
    : LinearOperatorEvalInputExpr<false>(&set, &set), m_kernel(kernel) {
  if (kernel) m_kernelValid = m_filter.setKernel(kernel);
}

GlImage* ConvolutionFilter::scratchImage(std::shared_ptr<GlImage>& slot, ImageDescriptor const& d) const {
  if (slot) {
    ImageDescriptor const& h = slot->descriptor();
    if (h.size() != d.size() || h.channels() != d.channels() || h.pixelType() != d.pixelType()) slot.reset();
  }
  if (!slot) {
    slot = std::make_shared<GlImage>(d);
    if (!slot->valid()) {
      slot.reset();
      return nullptr;
    }
    slot->texture().clear();
  }
  slot->setAttributesFrom(d);
  return slot.get();
}

void ConvolutionFilter::setPadding(int left, int right) {
  m_padLeft = std::max(left, 0);
  m_padRight = std::max(right, 0);
}

bool ConvolutionFilter::setKernel(GlImage const* kernel) {
  m_kernel = kernel;
  m_kernelValid = false;
  if (kernel) m_kernelValid = m_filter.setKernel(kernel);
  else m_filter.setKernel(nullptr);
  return m_kernelValid;
}

std::unique_ptr<LinearOperator> ConvolutionFilter::clone() const {
  auto c = std::make_unique<ConvolutionFilter>(*m_domain, m_kernel);
  c->setPadding(m_padLeft, m_padRight);
  c->setEdgeFade(m_edgeFade);
  return c;
}

Status ConvolutionFilter::check(SharedImageSet const& in, SharedImageSet const& out) const {
  if (!m_kernelValid) {
    Log::error("", "No valid kernel");
    return ProcessingError;
  }
  if (&in == &out) {
    Log::error("", "Input and output images should not be the same!");
    return ProcessingError;
  }
  if (in.size() != out.size()) {
    Log::error("", "Input and output images do not have matching sizes");
    return ProcessingError;
  }
  return Success;
}

Status ConvolutionFilter::apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                                ImageMath::ExprBase const* outExpr) const {
  if (Status s = check(in, out); s != Success) return s;
  // Every frame is checked before the first one is written, so a refusal leaves out untouched.
  for (int i = 0; i < in.size(); ++i) {
    if (!in.selection().isSelected(i, Selection::EmptyIsAll)) continue;
    if (!sameSize(in.get(i)->descriptor(), out.get(i)->descriptor(), m_padLeft + m_padRight)) {
      Log::error("", "Input and output images do not have matching sizes");
      return ProcessingError;
    }
  }
  for (int i = 0; i < out.size(); ++i) {
    if (!in.selection().isSelected(i, Selection::EmptyIsAll)) continue;
    if (Status s = filterFrame(i, inExpr, in, out, outExpr); s != Success) return s;
  }
  return Success;
}

Status ConvolutionFilter::applyFrame(int i, ImageMath::ExprBase const& inExpr, SharedImageSet const& in,
                                     SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  if (Status s = check(in, out); s != Success) return s;
  if (i < 0 || i >= in.size() || !sameSize(in.get(i)->descriptor(), out.get(i)->descriptor(), m_padLeft + m_padRight)) {
    Log::error("", "Input and output images do not have matching sizes");
    return ProcessingError;
  }
  return filterFrame(i, inExpr, in, out, outExpr);
}

bool ConvolutionFilter::prepareCpu(int width) {
  m_cpuWidth = 0;
  if (!m_kernelValid || width < 1 || !m_filter.usesFourier()) return false;
  if (!m_filter.prepareRows(width + m_padLeft + m_padRight)) return false;
  m_fadeShareLeft.clear();
  m_fadeShareRight.clear();
  if (m_edgeFade > std::min(m_padLeft, m_padRight)) {
    // What the fade's columns beyond the padding add to each filtered column, per unit of the edge value:
    // out(p) gets k(p - j + centre) of the sample at column j.
    auto const& dk = m_kernel->descriptor();
    std::vector<float> taps(std::size_t(dk.width()));
    glGetTextureImage(m_kernel->texture().id(), 0, GL_RED, GL_FLOAT, GLsizei(taps.size() * sizeof(float)), taps.data());
    if (glGetError() != GL_NO_ERROR) return false;
    long const L = long(taps.size()), centre = L / 2;
    auto tap = [&](long t) { return t >= 0 && t < L ? double(taps[std::size_t(t)]) / dk.scale() - dk.shift() : 0.0; };
    int const wide = width + m_padLeft + m_padRight;
    auto share = [&](std::vector<double>& into, int pad, long edge, long side) {
      if (m_edgeFade <= pad) return;
      into.assign(std::size_t(wide), 0.0);
      for (int k = pad + 1; k <= m_edgeFade; ++k) {
        double const c = fadeCosine(k, m_edgeFade), w = c * c;
        long const j = edge + side * k;
        for (int p = 0; p < wide; ++p) into[std::size_t(p)] += w * tap(p - j + centre);
      }
    };
    share(m_fadeShareLeft, m_padLeft, m_padLeft, -1);
    share(m_fadeShareRight, m_padRight, long(m_padLeft) + width - 1, 1);
  }
  m_cpuWidth = width;
  return true;
}

bool ConvolutionFilter::cpuFrame(ImageMath::ExprBase const& frameExpr, std::shared_ptr<MemImage> const& into) const {
  // A tree that needs the GPU, or one of another channel count, stays on the GL thread's path.
  auto const* gl = frameExpr.glExprInterface();
  auto const* cpu = gl ? gl->exprInterface() : nullptr;
  auto* typed = into ? into->typed<float>() : nullptr;
  int const padded = m_padLeft + m_padRight;
  if (!cpu || !typed || typed->channels() != 1 || cpu->deviceStrategy() != ImageMath::Either ||
      cpu->imgDesc().channels() != 1 || m_cpuWidth < 1 || typed->width() != m_cpuWidth + padded)
    return false;
  // A padded frame is evaluated into the front of its own target as a frame of the detector's width, then
  // spread to the padded rows in place: no frame of its own per worker, which at 15 threads held 15 frames
  // beside the frames in flight for the whole run.
  std::shared_ptr<MemImage> evaluated = into;
  if (padded > 0) {
    ImageDescriptor d = into->descriptor();
    d.setDimensions(Eigen::Vector3i(m_cpuWidth, typed->height(), typed->slices()));
    evaluated = std::shared_ptr<MemImage>(MemImage::create(d, typed->pointer(), MemImage::Borrow));
    if (!evaluated) return false;
  }
  SharedImage frame(evaluated);
  ImageMath::Array<SharedImage> leaf(frame);
  if (!frameExpr.eval(leaf)) return false;
  // Evaluated in place on the CPU, or not at all.
  if (frame.hasGl() || frame.sharedMem() != evaluated) return false;
  long const rows = long(typed->height()) * typed->slices();
  std::size_t const wide = std::size_t(typed->width()), W = std::size_t(m_cpuWidth);
  if (padded > 0) {
    float* data = typed->pointer();
    // Last row first: row r's padded place begins at or after the end of compact row r - 1, so the rows still
    // to be spread are never overwritten.
    for (long r = rows - 1; r >= 0; --r) {
      float* row = data + std::size_t(r) * wide;
      std::memmove(row + m_padLeft, data + std::size_t(r) * W, W * sizeof(float));
      std::fill(row, row + m_padLeft, 0.0f);
      std::fill(row + m_padLeft + W, row + wide, 0.0f);
      if (m_edgeFade > 0) fadeIntoPadding(row, m_padLeft, int(W), m_padRight, m_edgeFade);
    }
  }
  // The fade's columns beyond a narrower padding: each row's edge values, whose share is added once filtered.
  bool const beyond = !m_fadeShareLeft.empty() || !m_fadeShareRight.empty();
  std::vector<float> edges(beyond ? std::size_t(2 * rows) : 0);
  for (long r = 0; r < rows && beyond; ++r) {
    float const* row = typed->pointer() + std::size_t(r) * wide;
    edges[std::size_t(2 * r)] = row[m_padLeft];
    edges[std::size_t(2 * r + 1)] = row[std::size_t(m_padLeft) + W - 1];
  }
  if (!m_filter.filterRows(typed->pointer(), typed->width(), rows)) return false;
  for (long r = 0; r < rows && beyond; ++r) {
    float* row = typed->pointer() + std::size_t(r) * wide;
    double const left = edges[std::size_t(2 * r)], right = edges[std::size_t(2 * r + 1)];
    for (std::size_t c = 0; c < wide; ++c) {
      double v = row[c];
      if (!m_fadeShareLeft.empty()) v += left * m_fadeShareLeft[c];
      if (!m_fadeShareRight.empty()) v += right * m_fadeShareRight[c];
      row[c] = float(v);
    }
  }
  return true;
}

Status ConvolutionFilter::filterFrame(int i, ImageMath::ExprBase const& inExpr, SharedImageSet const& in,
                                      SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  std::unique_ptr<ImageMath::ExprBase> frameIn = inExpr.convertToSharedImgExpr(static_cast<unsigned long>(i));
  ImageDescriptor const inDesc = frameIn->imgDesc();
  SharedImage* target = out.get(i);
  if (!outExpr && inDesc.channels() != target->descriptor().channels()) {
    Log::error("", "Input and output images do not have matching channel counts");
    return ProcessingError;
  }

  // The input is filtered straight from its GPU copy when the expression only reads frame i and nothing is
  // padded; any other expression is evaluated on the GPU into a float frame first. With an edge fade longer than
  // the padding the filter sees the fade's whole length (`left` and `right` columns), and the output frame is
  // cut from the middle of the filtered rows.
  int const left = m_edgeFade > 0 ? std::max(m_padLeft, m_edgeFade) : m_padLeft;
  int const right = m_edgeFade > 0 ? std::max(m_padRight, m_edgeFade) : m_padRight;
  bool const padded = left + right > 0;
  GlImage const* source = padded ? nullptr : plainLeafImage(*frameIn, in.get(i));
  std::shared_ptr<SharedImage> evaluated;
  ImageDescriptor const& fd = in.get(i)->descriptor();
  if (!source) {
    ImageDescriptor d = fd;
    d.setPixelType(PixelType::Float);
    d.setChannels(inDesc.channels());
    d.setShiftAndScale(0.0, 1.0);
    GlImage* scratch = scratchImage(m_evalScratch, d);
    if (!scratch) return ProcessingError;
    evaluated = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(m_evalScratch));
    ImageMath::Array<SharedImage> leaf(*evaluated);
    // The GPU evaluation uploads the frame; a frame that lived on the CPU only goes back to that, so that
    // filtering a set does not keep a second copy of every frame.
    SharedImage* frame = in.get(i);
    bool const hadGl = frame->hasGl();
    if (!frameIn->eval(leaf)) return ProcessingError;
    if (!hadGl && frame->hasGl() && frame->mem()) frame->makeExclusive(Image::Memory);
    source = evaluated->gl();
    if (source && padded) {
      // The frame sits at column `left` of a wider frame whose other columns stay 0.
      ImageDescriptor pd = d;
      pd.setDimensions(Eigen::Vector3i(d.width() + left + right, d.height(), d.slices()));
      GlImage* wide = scratchImage(m_padScratch, pd);
      if (!wide) return ProcessingError;
      GL::Texture const& t = source->texture();
      glCopyImageSubData(t.id(), t.glTarget(), 0, 0, 0, 0, wide->texture().id(), wide->texture().glTarget(), 0,
                         left, 0, 0, t.width(), t.height(), t.depth());
      if (m_edgeFade > 0) {
        // Through the CPU: the rows are short and this path serves frames that are not float or not in memory.
        int const wideWidth = pd.width(), C = pd.channels();
        std::size_t const rowFloats = std::size_t(wideWidth) * std::size_t(C);
        std::vector<float> rows(rowFloats * pd.height() * pd.slices());
        if (!wide->texture().download(rows.data())) return ProcessingError;
        for (std::size_t r = 0; r < rows.size(); r += rowFloats)
          fadeIntoPadding(rows.data() + r, left, d.width(), right, m_edgeFade, C);
        if (!wide->texture().upload(rows.data())) return ProcessingError;
      }
      source = wide;
    }
  }
  if (!source) {
    Log::error("", "Frame {} has no GPU image", i);
    return ProcessingError;
  }

  bool const cut = left != m_padLeft || right != m_padRight;
  if (!outExpr && !cut) {
    if (GlImage* direct = directTarget(*target, source->descriptor())) {
      if (!m_filter.compute(*source, *direct)) return ProcessingError;
      target->setDirtyGl();
      return Success;
    }
  }
  std::shared_ptr<GlImage> filtered = GlImage::makeCompatible(*source, unsigned(PixelType::Float), false, 0);
  if (!filtered || !filtered->valid()) return ProcessingError;
  filtered->setShiftAndScale(0.0, 1.0);
  if (!m_filter.compute(*source, *filtered)) return ProcessingError;
  if (cut) {
    // The output frame's columns of the filtered rows.
    ImageDescriptor od = filtered->descriptor();
    int const width = fd.width() + m_padLeft + m_padRight;
    od.setDimensions(Eigen::Vector3i(width, od.height(), od.slices()));
    auto frameOnly = std::make_shared<GlImage>(od);
    if (!frameOnly->valid()) return ProcessingError;
    GL::Texture const& t = filtered->texture();
    glCopyImageSubData(t.id(), t.glTarget(), 0, left - m_padLeft, 0, 0, frameOnly->texture().id(),
                       frameOnly->texture().glTarget(), 0, 0, 0, 0, width, od.height(), od.slices());
    filtered = std::move(frameOnly);
    if (!outExpr)
      if (GlImage* direct = directTarget(*target, filtered->descriptor())) {
        glCopyImageSubData(filtered->texture().id(), filtered->texture().glTarget(), 0, 0, 0, 0,
                           direct->texture().id(), direct->texture().glTarget(), 0, 0, 0, 0, width, od.height(),
                           od.slices());
        target->setDirtyGl();
        return Success;
      }
  }
  SharedImage result(std::static_pointer_cast<GpuImage>(filtered));

  ImageMath::Array<SharedImage> leaf(*target);
  bool const written = outExpr ? outExpr->convertToSharedImgExpr(static_cast<unsigned long>(i))->eval(leaf, &result)
                               : leaf.assign(ImageMath::Array<SharedImage const>(result));
  return written ? Success : ProcessingError;
}

}  // namespace Tessarin::CT
