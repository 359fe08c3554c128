#include "reconstruction/ConvolutionFilter.h"

#include "Core/Log.h"
#include "GL/GlImage.h"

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

bool sameSize(ImageDescriptor const& a, ImageDescriptor const& b) {
  return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices();
}

}  // namespace

ConvolutionFilter::ConvolutionFilter(SharedImageSet const& set, GlImage const* kernel)
    : LinearOperatorEvalInputExpr<false>(&set, &set), m_kernel(kernel) {
  if (kernel) m_kernelValid = m_filter.setKernel(kernel);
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
  return c;
}

Status ConvolutionFilter::apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                                ImageMath::ExprBase const* outExpr) const {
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
  // Every frame is checked before the first one is written, so a refusal leaves out untouched.
  for (int i = 0; i < in.size(); ++i) {
    if (!in.selection().isSelected(i, Selection::EmptyIsAll)) continue;
    if (!sameSize(in.get(i)->descriptor(), out.get(i)->descriptor())) {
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

Status ConvolutionFilter::filterFrame(int i, ImageMath::ExprBase const& inExpr, SharedImageSet const& in,
                                      SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  std::unique_ptr<ImageMath::ExprBase> frameIn = inExpr.convertToSharedImgExpr(static_cast<unsigned long>(i));
  ImageDescriptor const inDesc = frameIn->imgDesc();
  SharedImage* target = out.get(i);
  if (!outExpr && inDesc.channels() != target->descriptor().channels()) {
    Log::error("", "Input and output images do not have matching channel counts");
    return ProcessingError;
  }

  // The input is filtered straight from its GPU copy when the expression only reads frame i; any other
  // expression is evaluated into a float frame first.
  GlImage const* source = plainLeafImage(*frameIn, in.get(i));
  std::shared_ptr<SharedImage> evaluated;
  if (!source) {
    ImageDescriptor const& fd = in.get(i)->descriptor();
    ImageDescriptor d = fd;
    d.setPixelType(PixelType::Float);
    d.setChannels(inDesc.channels());
    d.setShiftAndScale(0.0, 1.0);
    evaluated = std::make_shared<SharedImage>(MemImage::create(d));
    ImageMath::Array<SharedImage> leaf(*evaluated);
    frameIn->eval(leaf);
    source = evaluated->gl();
  }
  if (!source) {
    Log::error("", "Frame {} has no GPU image", i);
    return ProcessingError;
  }

  std::shared_ptr<GlImage> filtered = GlImage::makeCompatible(*source, unsigned(PixelType::Float), false, 0);
  if (!filtered || !filtered->valid()) return ProcessingError;
  filtered->setShiftAndScale(0.0, 1.0);
  if (!m_filter.compute(*source, *filtered)) return ProcessingError;
  SharedImage result(std::static_pointer_cast<GpuImage>(filtered));

  ImageMath::Array<SharedImage> leaf(*target);
  if (outExpr) outExpr->convertToSharedImgExpr(static_cast<unsigned long>(i))->eval(leaf, &result);
  else leaf = ImageMath::Array<SharedImage const>(result);
  return Success;
}

}  // namespace Tessarin::CT
