/*
 * Filters projection rows with a windowed ramp kernel in a fragment program, or just supplies the
 * kernel. The settings feed two cached products, the program (through its defines) and the kernel
 * image, and init() makes what is missing or out of date. The set-wide compute() calls compute(in,
 * out) for its frames in turn; that overload finds the image in the set to get its geometry, sets
 * the arguments and draws. Short kernels are convolved in that draw, long ones by m_convolution
 * after a weighting pass. takeOutput() then hands the result over once.
 */
#include "reconstruction/GlFourierFilter1D.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/Framebuffer.h"
#include "GL/GlConvolutionFilter.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "Lib/DataList.h"
#include "Lib/MemImage.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "reconstruction/weights/ProjectionGeometry.h"
#include "reconstruction/weights/WeightFormulas.h"

#include <cmath>
#include <numbers>

namespace Tessarin::CT {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr char const* kCategory = "CT.GlFourierFilter1D";

// sin(m pi / 2) / (m pi / 2). m must not be 0; the Hamming branch passes odd values only, for
// which the square is 4 / (m pi)^2, about 0.405 at m = 1.
double sinc2(int m) {
  double const a = m * kPi / 2.0;
  return std::sin(a) / a;
}
}  // namespace

// Both arguments are borrowed, so the set must outlive the filter. m_input has to be set before
// configureDefaults() runs, because the Parker default is worked out from the scan.
GlFourierFilter1D::GlFourierFilter1D(SharedImageSet& projections, GL::Framebuffer* framebuffer)
    : m_input(&projections), m_framebuffer(framebuffer) {
  configureDefaults();
}

GlFourierFilter1D::~GlFourierFilter1D() = default;

void GlFourierFilter1D::configureDefaults() {
  m_kernelMode = SheppLogan;
  m_scaling = 1.0;
  m_alpha = 0.54;
  m_useParker = parkerRequired();
  m_useWang = false;
  m_kernel.reset();
}

void GlFourierFilter1D::configure(Properties const* p) {
  if (!p) return;
  p->param("Kernel mode", m_kernelMode);
  p->param("Scaling", m_scaling);
  // Alpha is looked up in Hamming mode only, and falls back to 0.54 when the properties hold none,
  // so a value from an earlier configuration does not linger.
  if (m_kernelMode == Hamming && !p->param("Alpha", m_alpha)) m_alpha = 0.54;
  // Without an explicit choice the scan geometry decides again.
  if (!p->param("Use Parker weights", m_useParker) && m_input) m_useParker = parkerRequired();
  p->param("Use Wang weights", m_useWang);
  m_kernel.reset();
}

void GlFourierFilter1D::configuration(Properties* p) const {
  if (!p) return;
  p->setParam("Kernel mode", m_kernelMode);
  p->setParamType("Kernel mode", 8);
  p->setParamAttributes("Kernel mode", "values: 'Ram-Lak, Shepp-Logan, Hamming, Parzen'");
  p->setParamAttribute("Kernel mode", "tooltip", "ramp filter window: Ram-Lak (none, sharpest) to Parzen (smoothest)");
  p->setParam("Scaling", m_scaling);
  p->setParamAttributes("Scaling", "min: 0.0, max: 100.0, decimals: 3");
  if (m_kernelMode == Hamming) {
    p->setParam("Alpha", m_alpha);
    p->setParamAttributes("Alpha", "min: 0.0, max: 1.0, decimals: 3, tooltip: 'Hamming window weight (0.54: Hamming)'");
  }
  p->setParam("Use Parker weights", m_useParker);
  p->setParam("Use Wang weights", m_useWang);
  p->setParamAttribute("Scaling", "tooltip", "factor on the filtered values");
  p->setParamAttribute("Use Parker weights", "tooltip", "short-scan redundancy weights");
  p->setParamAttribute("Use Wang weights", "tooltip", "offset-detector redundancy weights");
}

std::string GlFourierFilter1D::definesText() const {
  // This define must stay first: weightingProgram() cuts it off the front of the text by its
  // length.
  std::string d = "#define DO_CONVOLUTION\n";
  if (m_useParker) d += "#define PARKER\n";
  if (m_useWang) d += "#define SHIFTED_DETECTOR\n";
  auto const* meta = m_input ? ConeBeamMetadata::get(*m_input) : nullptr;
  // compute() sets i0 and attScale under this same condition; the two tests must change together.
  if (meta && meta->p_i0.value() != 0.0) d += "#define DETVAL\n";
  return d;
}

bool GlFourierFilter1D::good() const { return m_kernel && m_program && m_input; }

bool GlFourierFilter1D::init() {
  if (!m_input || m_kernelMode < 0 || m_kernelMode > 3) return false;
  if (!ConeBeamMetadata::get(*m_input) || m_input->size() == 0) return false;
  // Settings that act through defines show up as a text difference here; those that shape the taps
  // reset m_kernel, which makes good() false.
  if (good() && m_program->defines() == definesText()) return true;
  if (!program(m_program, definesText())) return false;
  // A kernel already installed through buildKernel() is kept, with the spacing and normalisation
  // its caller chose. Only a missing one is made here, with spacing 1 and normalised.
  if (!m_kernel && !buildKernel(1.0, true)) return false;
  return true;
}

std::vector<float> GlFourierFilter1D::kernelTaps(int mode, int width, double tau, double alpha, bool normalize) {
  // Widths 4 and 5 both give h = 2 and 5 taps; the count is odd, so the kernel has a centre tap. A
  // width below 1 counts as 1 and gives a single tap.
  int const h = std::max(width, 1) / 2;
  std::vector<float> taps(2 * h + 1, 0.0f);
  double const t2 = tau * tau;
  for (int j = -h; j <= h; ++j) {
    double v = 0;
    switch (mode) {
      // With tau = 1 the taps are 0.25 at the centre, about -0.101 at j = 1 and -0.0113 at j = 3;
      // even offsets other than 0 stay 0.
      case RamLak:
        if (j == 0) v = 1.0 / (4.0 * t2);
        else if (j % 2 != 0) v = -1.0 / (kPi * kPi * double(j) * j * t2);
        break;
      // One formula serves all j: at j = 0 the bracket is -1, which makes the centre tap positive,
      // 2 / (pi^2 t2).
      case SheppLogan: {
        float const den = static_cast<float>(kPi * kPi * t2 * (4.0 * double(j) * j - 1.0));
        v = -2.0f / den;
        break;
      }
      // The ramp is weighted by alpha plus a cosine share of 1 - alpha, which in the taps mixes in
      // the two neighbours of j. At |j| = 1 one neighbour is the ramp's centre tap, hence the
      // extra c. With alpha = 1, c is 0 and the Ram-Lak taps come out.
      case Hamming: {
        double const c = (1.0 - alpha) / 8.0;
        if (j == 0) v = (alpha / 4.0 - c * (sinc2(1) * sinc2(1) + sinc2(-1) * sinc2(-1))) / t2;
        else if (j % 2 != 0) v = (-(alpha / 4.0) * sinc2(j) * sinc2(j) + (std::abs(j) == 1 ? c : 0.0)) / t2;
        else v = -c * (sinc2(j + 1) * sinc2(j + 1) + sinc2(j - 1) * sinc2(j - 1)) / t2;
        break;
      }
      case Parzen: {
        if (j == 0) {
          v = 0.04375 / t2;
        } else {
          double const u = j * kPi;
          double const u3 = u * u * u;
          // The remainder is made non-negative because % keeps the sign of j: j = -1 gives 3, not
          // -1. The constant 384 then changes sign between j and -j along with the odd powers of
          // u, which keeps the taps symmetric.
          int const m = ((j % 4) + 4) % 4;
          double n = -2.0 * u3;
          if (m == 1) n += -96.0 * u + 384.0;
          else if (m == 3) n += -96.0 * u - 384.0;
          else if (m == 0) n += -96.0 * u;
          v = n / (4.0 * t2 * u3 * u * u);
        }
        break;
      }
      // An unknown mode leaves zero taps; their sum is 0, so normalising skips the division.
      default: break;
    }
    taps[j + h] = static_cast<float>(v);
  }
  // Normalising cancels the factor 1 / t2, so the spacing no longer matters beyond rounding.
  // Shepp-Logan at width 3 has taps -0.0675, 0.2026, -0.0675 with sum 0.0675, which become -1, 3,
  // -1.
  if (normalize) {
    float sum = 0.0f;
    for (float t : taps) sum += t;
    if (sum != 0.0f)
      for (float& t : taps) t /= sum;
  }
  return taps;
}

GlImage* GlFourierFilter1D::buildKernel(double spacing, bool normalize) {
  if (!m_input || m_input->size() == 0 || !m_input->get(0)) return nullptr;
  // The first frame's width stands for the whole set.
  return buildKernel(spacing, normalize, m_input->get(0)->descriptor().width());
}

GlImage* GlFourierFilter1D::buildKernel(double spacing, bool normalize, int width) {
  if (!m_input || width < 1) return nullptr;
  std::vector<float> const taps = kernelTaps(m_kernelMode, width, spacing, m_alpha, normalize);
  auto mem = TypedImage<float>::create(Eigen::Vector3i(int(taps.size()), 1, 1), 1);
  std::copy(taps.begin(), taps.end(), mem->pointer());
  // The old kernel goes before the new one is made, so a failed build leaves none and good() turns
  // false.
  m_kernel.reset();
  auto kernel = std::make_unique<GlImage>(*mem);
  if (!kernel->valid()) return nullptr;
  m_kernel = std::move(kernel);
  // Counted for successful builds only; compute() compares this number to decide whether
  // m_convolution needs the new kernel.
  ++m_kernelBuilds;
  return m_kernel.get();
}

// The scaling is a program argument and not part of the taps. Since the kernel is dropped too,
// init() replaces one built with another spacing by its own normalised kernel.
bool GlFourierFilter1D::setKernelSize(int, double value) {
  m_scaling = value;
  m_kernel.reset();
  return init();
}

bool GlFourierFilter1D::parkerRequired() const {
  if (!m_input || !ConeBeamMetadata::get(*m_input)) return false;
  int const n = m_input->size();
  double const range = std::abs(Weights::angleRange(*m_input));
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  Weights::FrameSums const s = Weights::frameSums(*m_input, all);
  if (n < 1 || s.distance == 0.0) return false;
  // Half the fan angle, in radians: a width of 400 at distance 1000 gives 11.3 degrees, so a short
  // scan needs at least 202.6 degrees. The range covers first to last frame, so a full circle
  // lacks one step: 360 frames over 359 degrees.
  double const fan = std::atan(0.5 * s.width / s.distance);
  // A single frame has no spacing; it never forms a full circle.
  bool const fullCircle = n > 1 && !(std::abs(360.0 - range - range / (n - 1)) >= 1e-6);
  return !fullCircle && range >= 2.0 * fan * 180.0 / kPi + 180.0;
}

void GlFourierFilter1D::compute(GlImage const& in, GlImage& out) {
  if (!init() && !good()) {
    setStatus(Error);
    return;
  }
  auto& input = const_cast<GlImage&>(in);
  GlImageParameters inParams(input, GL_NEAREST, GL_CLAMP_TO_EDGE);
  GlImageParameters outParams(out, GL_NEAREST, GL_CLAMP_TO_EDGE);

  int const n = m_input->size();
  int frame = -1;
  for (int i = 0; i < n; ++i) {
    // hasGl() is asked first, so the search does not request GPU images for other frames.
    if (m_input->hasGl(i) && m_input->gl(i) == &in) {
      frame = i;
      break;
    }
  }
  // The weights are the frame's own: an image of no frame has none (another frame's would be wrong).
  if (frame < 0) {
    Log::error(kCategory, "The image to filter is not a frame of the projection set");
    setStatus(Error);
    return;
  }
  Weights::FrameValues const fv = Weights::frameValues(*m_input, frame);

  // Long kernels: the program only weights (and converts) the samples, and the convolution goes through the
  // host filter's FFT; short ones are convolved by the program itself.
  bool const fourier = m_kernel->descriptor().width() >= GlConvolutionFilter::fourierMinTaps();
  GL::ImageProgram* program = fourier ? weightingProgram() : m_program.get();
  std::unique_ptr<GlImage> weighted;
  if (fourier) weighted = GlImage::makeCompatible(out, unsigned(PixelType::Float), false, 0);
  // enable() comes last in the test, so a missing program or intermediate image is found before
  // anything is enabled.
  if (!program || (fourier && (!weighted || !weighted->valid())) || !program->enable()) {
    setStatus(Error);
    return;
  }
  GL::ImageProgram& prog = *program;
  auto const& desc = in.descriptor();
  auto const& kdesc = m_kernel->descriptor();
  prog.setArgument("texIn", in);
  prog.setArgument("scaling", m_scaling);
  prog.setArgument("texKernel", *m_kernel);
  prog.setArgument("step", Eigen::Vector2f(1.0f / desc.width(), 1.0f / desc.height()));
  prog.setArgument("kernelStep", Eigen::Vector2f(1.0f / kdesc.width(), 1.0f / kdesc.height()));
  prog.setArgument("kernelSize", Eigen::Vector2i(kdesc.width(), kdesc.height()));
  double const ratio = fv.width != 0 ? fv.sourceDetDistance / fv.width : 0.0;
  prog.setArgument("detSrcRatio", ratio);
  prog.setArgument("detVerRatio", fv.width != 0 ? fv.height / fv.width : 0.0);
  Eigen::Vector2f detSrcProj(0.5f, 0.5f);
  // Wang weights need the real horizontal position of the principal point; otherwise the middle of
  // the detector, 0.5, is used.
  if (m_useWang) detSrcProj = Eigen::Vector2f(float(fv.principalPoint.x()), 0.5f);
  prog.setArgument("detSrcProj", detSrcProj);
  if (m_useParker) {
    // The view angle uses the size of the range and leaves its sign to "dir". A range of -200
    // degrees with 201 frames puts frame 50 at 50 degrees, 0.873 rad, with dir -1.
    double const a = Weights::angleRange(*m_input);
    double const delta = fv.sourceDetDistance != 0 ? std::atan(0.5 * fv.width / fv.sourceDetDistance) : 0.0;
    // The frames sit at range * i / (n - 1), as the short-scan leaf assumes.
    prog.setArgument("viewAngle", n > 1 ? std::abs(a) * frame / (n - 1) * kPi / 180.0 : 0.0);
    prog.setArgument("dir", a > 0 ? 1.0f : -1.0f);
    prog.setArgument("maxFanBeamAngle", delta);
    prog.setArgument("overScan", Weights::parkerOverScan(a * kPi / 180.0, delta));
  }
  auto const* meta = ConeBeamMetadata::get(*m_input);
  if (meta && meta->p_i0.value() != 0.0) {
    prog.setArgument("i0", meta->p_i0.value());
    prog.setArgument("attScale", 0.12022811f);
  }
  bool ok = prog.compute(fourier ? weighted->texture() : out.texture());
  prog.unbindImages();
  prog.disable();
  if (ok && fourier) {
    // A rebuilt kernel may sit at the old one's address: the build count tells them apart.
    if (m_convolutionKernel != m_kernelBuilds) {
      m_convolution.setKernel(m_kernel.get());
      m_convolutionKernel = m_kernelBuilds;
    }
    ok = m_convolution.compute(*weighted, out);
  }
  setStatus(ok ? Success : Error);
}

GL::ImageProgram* GlFourierFilter1D::program(std::unique_ptr<GL::ImageProgram>& slot, std::string const& defines) {
  if (slot) {
    if (slot->defines() != defines) slot->setDefines(defines);
    return slot.get();
  }
  try {
    slot = std::make_unique<GL::ImageProgram>("TessarinCT/FourierRampFilter.frag", defines, false,
                                              GL::ImageProgram::Normalized, GL::Program::Immediate);
    slot->attach(m_framebuffer);
  } catch (std::exception const& e) {
    Log::error(kCategory, "Ramp filter program failed to build: {}", e.what());
    // If attach() throws, the slot already holds the new program; it is emptied so that the next
    // call does not reuse it without its framebuffer.
    slot.reset();
  }
  return slot.get();
}

// A slot of its own keeps the two define texts apart, so long and short kernels do not keep
// redefining one shared program.
GL::ImageProgram* GlFourierFilter1D::weightingProgram() {
  std::string defines = definesText();
  defines.erase(0, std::string("#define DO_CONVOLUTION\n").size());
  return program(m_weightProgram, defines);
}

void GlFourierFilter1D::compute() {
  if (!init() && !good()) {
    setStatus(Error);
    return;
  }
  m_output = m_input->clone(SharedImageSet::NoImages);
  if (!m_output) {
    setStatus(Error);
    return;
  }
  Progress::Task task(progress(), m_input->size(), "Computing...");
  for (int i = 0; i < m_input->size(); ++i) {
    task.setCurrentStep(i);
    if (task.wasCanceled()) {
      setStatus(Cancelled);
      return;
    }
    SharedImage* frame = m_input->get(i);
    // Must be read before gl(), which may give the frame a GPU image.
    bool const hadGl = frame->hasGl();
    GlImage* in = frame->gl();
    if (!in) {
      Log::error(kCategory, "Frame {} has no GPU image", i);
      setStatus(Error);
      return;
    }
    std::shared_ptr<GlImage> out = GlImage::makeCompatible(*in, unsigned(PixelType::Float), false, 1);
    compute(*in, *out);
    if (status() != Success) return;
    auto image = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(out));
    // The filtered frame shares the mask and deformation of its source.
    image->setMask(frame->mask());
    image->setDeformation(frame->deformation());
    if (!hadGl) {
      image->makeExclusive(Image::Location(1));
      frame->makeExclusive(Image::Location(1));
    }
    m_output->add(image);
  }
  // The filtered frames are line integrals; the input keeps describing its own data.
  if (auto* meta = ConeBeamMetadata::get(*m_output)) meta->p_i0 = 0.0;
  setStatus(Success);
}

OwningDataList GlFourierFilter1D::takeOutput() {
  OwningDataList list;
  // An empty set is not handed out. After the move m_output is null, so a second call returns an
  // empty list.
  if (m_output && m_output->size() > 0) list.add(std::move(m_output));
  m_output.reset();
  return list;
}

// With a null `algorithm` this only tests the data. True does not promise that init() will
// succeed, since the metadata is not looked at here.
bool GlFourierFilter1D::createCompatible(DataList const& data, std::unique_ptr<GlFourierFilter1D>* algorithm) {
  if (data.size() != 1) return false;
  auto* set = dynamic_cast<SharedImageSet*>(data.get(0));
  if (!set) return false;
  if (algorithm) *algorithm = std::make_unique<GlFourierFilter1D>(*set, nullptr);
  return true;
}

}  // namespace Tessarin::CT
