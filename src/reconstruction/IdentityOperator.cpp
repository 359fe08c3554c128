/*
 * Copies frames of one image set into another by running a fragment program into each output
 * texture. For a selected frame, apply first settles which image holds the value (the input frame
 * itself or a float image made by evaluating the expressions), then turns the frame's masks into
 * textures, picks the program variant with the matching mask code and runs it into the target. The
 * first failing frame ends the loop, and frames copied before it stay written.
 */
#include "reconstruction/IdentityOperator.h"

#include "Core/Log.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ProgramCache.h"
#include "GL/StateGuard.h"

#include <typeinfo>

namespace Tessarin::CT {

namespace {

constexpr char kCategory[] = "CT.LinearOperator";

// A mask reaches the program as a uint8 texture of its frame's size (1 inside), read by <name>_inside(p).
std::string maskCode(std::string const& name) {
  // The name prefixes both the sampler and the function, so the two masks can sit in one program:
  // "maskIn" gives maskIn_tex and maskIn_inside. apply binds the textures under these sampler
  // names, so both places must change together.
  return "uniform GENERIC_SAMPLER " + name + "_tex;\n" + "bool " + name +
         "_inside(ivec3 p) {\n"
         "#ifdef SAMPLER_3D\n"
         "  return texelFetch(" +
         name +
         "_tex, p, 0).r > 0.5;\n"
         "#else\n"
         "  return texelFetch(" +
         name +
         "_tex, p.xy, 0).r > 0.5;\n"
         "#endif\n"
         "}\n";
}

GL::TextInclude const& maskInInclude() {
  // A function-local static is built once and keeps its address, which matters because apply hands
  // pointers to the cache.
  static GL::TextInclude const include("maskIn", maskCode("maskIn"));
  return include;
}
GL::TextInclude const& maskOutInclude() {
  static GL::TextInclude const include("maskOut", maskCode("maskOut"));
  return include;
}

std::unique_ptr<GlImage> maskTexture(Mask const& mask, ImageDescriptor const& frame) {
  ImageDescriptor d(PixelType::UByte, frame.width(), frame.height(), frame.slices(), 1);
  auto mem = MemImage::create(d);
  if (!mem) return nullptr;
  auto* p = static_cast<std::uint8_t*>(mem->data());
  Eigen::Vector3i const size(frame.width(), frame.height(), frame.slices());
  // p advances one byte per pixel, so the loops must run x fastest, then y, then z. 255 passes the
  // program's 0.5 threshold whether the texture reads it as 255 or as 1.0.
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        *p++ = mask.isInside(Eigen::Vector3i(x, y, z)) ? 255 : 0;
  return std::make_unique<GlImage>(*mem);
}

// Follows pass-through nodes down to the node that supplies the pixels; a pass-through without
// exactly one child ends the walk with null and gives false. A false answer costs apply an extra
// evaluation, while a wrong true would skip the expression and copy the raw frame.
bool isPlainLeafOver(ImageMath::ExprBase const& frameExpr, SharedImage const* frame) {
  ImageMath::internal::GlExprInterface const* n = frameExpr.glExprInterface();
  while (n && n->isPassThrough()) {
    auto children = n->children();
    n = children.size() == 1 ? children[0] : nullptr;
  }
  return n && n->imageSource() == frame && !n->isRawLeaf() && !n->isBlockLeaf() && n->children().empty();
}

std::shared_ptr<SharedImage> floatFrame(ImageDescriptor d, int channels) {
  // d is a copy, so the caller's descriptor stays as it is. Shift 0 and scale 1 make the stored
  // floats the real values themselves.
  d.setPixelType(PixelType::Float);
  d.setChannels(channels);
  d.setShiftAndScale(0.0, 1.0);
  return std::make_shared<SharedImage>(MemImage::create(d));
}

}  // namespace

IdentityOperator::IdentityOperator(SharedImageSet const& set) : LinearOperatorEvalInputExpr<false>(&set, &set) {
  bool const is3D = set.size() > 0 && set.get(-1)->descriptor().dimension() == 3;
  // Deferred: only the variants are compiled, on first use with the context current.
  auto base = std::make_unique<GL::ImageProgram>("TessarinCT/IdentityOperator.frag",
                                                 GL::ImageProgram::genericSamplerDefine(is3D), false,
                                                 GL::ImageProgram::Normalized, GL::Program::Deferred);
  m_programCache = std::make_unique<GL::ProgramCache>(std::move(base), 10);
}

IdentityOperator::~IdentityOperator() = default;

// The clone covers the same set but has a program cache of its own, so it builds its variants
// again.
std::unique_ptr<LinearOperator> IdentityOperator::clone() const { return std::make_unique<IdentityOperator>(*m_domain); }

Status IdentityOperator::apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                               ImageMath::ExprBase const* outExpr) const {
  if (in.size() != out.size()) return WrongInput;
  Selection const selIn = in.selection();
  Selection const selOut = out.selection();
  GL::StateGuard guard(GL::StateGuard::Capabilities);
  Status status = Success;
  for (int i = 0; i < out.size() && status == Success; ++i) {
    // An empty selection counts as all frames: with nothing selected in the input and frame 2
    // selected in the output, just frame 2 is copied.
    if (!selOut.isSelected(i, Selection::EmptyIsAll) || !selIn.isSelected(i, Selection::EmptyIsAll)) continue;
    SharedImage const* frameIn = in.get(i);
    SharedImage* target = out.get(i);
    ImageDescriptor const& din = frameIn->descriptor();
    ImageDescriptor const& dout = target->descriptor();
    if (din.width() != dout.width() || din.height() != dout.height() || din.slices() != dout.slices()) {
      Log::error(kCategory, "Identity operator: frame {} has {}x{}x{} input but {}x{}x{} output pixels", i,
                 din.width(), din.height(), din.slices(), dout.width(), dout.height(), dout.slices());
      status = WrongInput;
      break;
    }

    // The value to copy: the input expression (straight from the frame when it only reads it), passed
    // through the output expression when there is one.
    auto exprIn = inExpr.convertToSharedImgExpr(static_cast<unsigned long>(i));
    int const exprChannels = exprIn->imgDesc().channels();
    SharedImage const* value = frameIn;
    std::shared_ptr<SharedImage> evaluatedIn, evaluatedOut;
    if (!isPlainLeafOver(*exprIn, frameIn)) {
      evaluatedIn = floatFrame(din, exprChannels);
      ImageMath::Array<SharedImage> leaf(*evaluatedIn);
      if (!exprIn->eval(leaf)) {
        status = ProcessingError;
        break;
      }
      value = evaluatedIn.get();
    }
    if (outExpr) {
      // The result takes the output's channel count, so the channel check is needed just for the
      // direct copy in the else branch.
      evaluatedOut = floatFrame(dout, dout.channels());
      ImageMath::Array<SharedImage> leaf(*evaluatedOut);
      if (!outExpr->convertToSharedImgExpr(static_cast<unsigned long>(i))->eval(leaf, value)) {
        status = ProcessingError;
        break;
      }
      value = evaluatedOut.get();
    } else if (exprChannels != dout.channels()) {
      Log::error(kCategory, "Identity operator: frame {} has {} input but {} output channels", i, exprChannels,
                 dout.channels());
      status = WrongInput;
      break;
    }

    if (value == target) continue;  // copying a frame onto itself changes nothing

    // Each frame is restricted by its own masks.
    std::unique_ptr<GlImage> maskIn, maskOut;
    if (auto m = frameIn->mask()) maskIn = maskTexture(*m, din);
    if (auto m = target->mask()) maskOut = maskTexture(*m, dout);
    // Up to four variants arise: no mask, input mask, output mask, or both.
    std::vector<GL::AbstractInclude const*> includes{maskIn ? &maskInInclude() : nullptr,
                                                     maskOut ? &maskOutInclude() : nullptr};
    GL::Program* variant = nullptr;
    // The base program was created deferred, so a shader that does not build shows up here as an
    // exception, which becomes a status.
    try {
      variant = m_programCache->getProgram(includes, "");
    } catch (std::exception const& e) {
      Log::error(kCategory, "Identity operator program does not build: {}", e.what());
      status = ProcessingError;
      break;
    }
    auto& program = dynamic_cast<GL::ImageProgram&>(*variant);

    GlImage const* src = value->gl();
    GlImage* dst = target->gl();
    if (!src || !dst) {
      Log::error(kCategory, "Identity operator: frame {} has no GPU image", i);
      status = ProcessingError;
      break;
    }
    glDisable(GL_BLEND);
    if (!program.enable()) {
      status = ProcessingError;
      break;
    }
    // Each sampler is declared just in the variants that include its mask code, so it is set under
    // the same condition.
    if (maskIn) program.setArgument("maskIn_tex", *maskIn);
    if (maskOut) program.setArgument("maskOut_tex", *maskOut);
    program.setArgument("_img", *src);
    program.setArgument("inMapping", src->texelMapping());
    program.setArgument("outMapping", dst->texelMapping());
    // The result is held in ok so that unbinding and disabling also happen after a failed run.
    bool const ok = program.compute(dst->texture(), Eigen::AlignedBox3d());
    program.unbindImages(true);
    program.disable();
    if (!ok) {
      status = ProcessingError;
      break;
    }
    // The texture now holds the newest pixels; without this mark a later read of the CPU copy
    // could return old ones.
    target->setDirtyGl();
  }
  // Waits for the GPU, also after a failed frame, so the copies are complete on return.
  glFinish();
  return status;
}

}  // namespace Tessarin::CT
