#include "GL/GlConvolutionFilter.h"

#include "Core/Log.h"
#include "Core/ThreadPool.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"

#include <unsupported/Eigen/FFT>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

namespace Tessarin {

namespace {

constexpr char kCategory[] = "GL.ConvolutionFilter";
constexpr char kSourceName[] = "GL/ConvolutionFilter.frag";

constexpr char kSource[] = R"(#version 450 compatibility
// 2-D convolution of every slice with a kernel texture, in real units.
out vec4 fragOut;
#ifdef SAMPLER_3D
uniform sampler3D texIn;
uniform int _slice;
#else
uniform sampler2D texIn;
#endif
uniform sampler2D texKernel;
uniform ivec2 kernelSize;
uniform ivec2 kernelCentre;
uniform vec2 kernelMapping;  // scale, shift of the kernel's stored values
uniform vec3 inMapping;      // texel-to-stored factor, scale, shift
uniform vec3 outMapping;
uniform int zeroBorder;
uniform int transposed;

vec4 fetchIn(ivec2 q) {
#ifdef SAMPLER_3D
  return texelFetch(texIn, ivec3(q, _slice), 0);
#else
  return texelFetch(texIn, q, 0);
#endif
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
#ifdef SAMPLER_3D
  ivec2 size = textureSize(texIn, 0).xy;
#else
  ivec2 size = textureSize(texIn, 0);
#endif
  vec4 acc = vec4(0.0);
  for (int j = 0; j < kernelSize.y; ++j) {
    for (int i = 0; i < kernelSize.x; ++i) {
      ivec2 off = ivec2(i, j) - kernelCentre;
      ivec2 q = transposed != 0 ? p + off : p - off;
      if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) {
        if (zeroBorder != 0) continue;
        q = clamp(q, ivec2(0), size - 1);
      }
      float k = texelFetch(texKernel, ivec2(i, j), 0).r / kernelMapping.x - kernelMapping.y;
      acc += k * (fetchIn(q) * inMapping.x / inMapping.y - inMapping.z);
    }
  }
  fragOut = (acc + outMapping.z) * outMapping.y / outMapping.x;
}
)";

}  // namespace

GlConvolutionFilter::GlConvolutionFilter(GL::Framebuffer* framebuffer, bool zeroBorder)
    : m_framebuffer(framebuffer), m_zeroBorder(zeroBorder) {
  static std::once_flag registered;
  std::call_once(registered, [] { GL::ShaderSources::setText(kSourceName, kSource); });
}

GlConvolutionFilter::~GlConvolutionFilter() = default;

bool GlConvolutionFilter::setKernel(GlImage const* kernel) {
  m_kernel = nullptr;
  m_spectra.clear();
  m_kernelTaps.clear();
  m_rowPlan.reset();
  if (!kernel) return false;
  auto const& d = kernel->descriptor();
  PixelType const t = d.pixelType();
  if (!kernel->valid() || kernel->isInteger() || kernel->texture().target() != GL::TextureTarget::Texture2D ||
      d.channels() != 1 || d.width() < 1 || d.height() < 1 ||
      !(t == PixelType::Float || t == PixelType::HalfFloat || t == PixelType::Double) || d.scale() == 0.0) {
    Log::error(kCategory, "Kernel refused: a one-channel 2-D float image is needed (got {}x{}x{}, {} channels)",
               d.width(), d.height(), d.slices(), d.channels());
    return false;
  }
  m_kernel = kernel;
  return true;
}

GL::ImageProgram* GlConvolutionFilter::program(bool is3D) {
  auto& slot = is3D ? m_program3D : m_program2D;
  if (!slot) {
    try {
      slot = std::make_unique<GL::ImageProgram>(kSourceName, GL::ImageProgram::genericSamplerDefine(is3D), false,
                                                GL::ImageProgram::Normalized, GL::Program::Immediate);
    } catch (std::exception const& e) {
      Log::error(kCategory, "Convolution program does not build: {}", e.what());
      return nullptr;
    }
  }
  slot->attach(m_framebuffer);
  return slot.get();
}

bool GlConvolutionFilter::usesFourier() const {
  if (!m_kernel || m_method == Method::Direct) return false;
  auto const& d = m_kernel->descriptor();
  if (d.height() != 1) return false;
  return m_method == Method::Fourier || d.width() >= fourierMinTaps();
}

namespace {

// Smallest n >= need that is 4 times a product of 2, 3 and 5: the lengths the FFT handles fastest (and a
// multiple of 4 takes its real-input path).
int fastLength(int need) {
  int const m0 = std::max(1, (need + 3) / 4);
  for (int m = m0;; ++m) {
    int r = m;
    for (int f : {2, 3, 5})
      while (r % f == 0) r /= f;
    if (r == 1) return 4 * m;
  }
}

// The shortest circular convolution whose values over the row's own W samples equal the linear one: the
// input holds W + 2 pre samples (the row and its repeated edges) and the output is read from centre + pre on,
// so the wrapped-around ends of the kernel must reach neither those outputs nor that input. Each end of the
// kernel then needs only its own reach beyond the row (W + L / 2 for a centred kernel and a zero border,
// 2W for the ramp kernel of 2W + 1 taps, where the full linear length is 3W).
int neededLength(int W, int L, int centre, int pre) {
  return std::max({W + 2 * pre, centre + pre + W, W + pre + L - 1 - centre, 1});
}

// Rows of W samples (C channels interleaved) convolved in place through an FFT of length n with spectrum
// `spec`: input stored = (value + inShift) / inFactor, output the same way with outFactor / outShift. Workers
// pull rows from `next`.
void convolveRows(float* data, int W, int C, long rows, int n, int pre, int centre,
                  std::vector<std::complex<double>> const& spec, double inFactor, double inShift, double outFactor,
                  double outShift, std::atomic<long>& next) {
  // Double inside: the result then differs from the direct convolution by the float rounding of the
  // stored values only, also where a normalised kernel's large taps cancel.
  Eigen::FFT<double> fft;
  fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::vector<double> a(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
  std::vector<std::complex<double>> F(static_cast<std::size_t>(n / 2 + 1));
  for (long r = next++; r < rows; r = next++) {
    float* row = data + std::size_t(r) * W * C;
    for (int c = 0; c < C; ++c) {
      // a[m] holds the sample at x = m - pre: the row, its repeated edges, then zeros.
      for (int m = 0; m < n; ++m) {
        if (m >= W + 2 * pre) {
          a[m] = 0.0;
          continue;
        }
        int const x = std::clamp(m - pre, 0, W - 1);
        a[m] = double(row[std::size_t(x) * C + c]) * inFactor - inShift;
      }
      fft.fwd(F.data(), a.data(), n);
      for (std::size_t k = 0; k < F.size(); ++k) F[k] *= spec[k];
      fft.inv(y.data(), F.data(), n);
      for (int x = 0; x < W; ++x)
        row[std::size_t(x) * C + c] = float((y[std::size_t(x + centre + pre)] + outShift) * outFactor);
    }
  }
}

GLenum floatFormat(int channels) {
  static GLenum const formats[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
  return formats[std::clamp(channels, 1, 4) - 1];
}

}  // namespace

int GlConvolutionFilter::fourierLength(int width, int taps) {
  return fastLength(neededLength(width, taps, taps / 2, 0));
}

bool GlConvolutionFilter::readTaps() {
  if (!m_kernelTaps.empty()) return true;
  auto const& dk = m_kernel->descriptor();
  m_kernelTaps.resize(std::size_t(dk.width()));
  glGetTextureImage(m_kernel->texture().id(), 0, GL_RED, GL_FLOAT, GLsizei(m_kernelTaps.size() * sizeof(float)),
                    m_kernelTaps.data());
  if (glGetError() != GL_NO_ERROR) {
    m_kernelTaps.clear();
    return false;
  }
  for (float& t : m_kernelTaps) t = float(t / dk.scale() - dk.shift());
  return true;
}

std::vector<std::complex<double>> const* GlConvolutionFilter::spectrum(int n, bool transposed) {
  for (auto const& s : m_spectra)
    if (s.n == n && s.transposed == transposed) return &s.values;
  if (!readTaps()) return nullptr;
  int const L = int(m_kernelTaps.size());
  std::vector<double> padded(static_cast<std::size_t>(n), 0.0);
  // A kernel longer than n wraps onto itself: the circular convolution adds tap t + n where tap t falls.
  for (int t = 0; t < L; ++t) padded[std::size_t(t % n)] += m_kernelTaps[std::size_t(transposed ? L - 1 - t : t)];
  // The spectrum in double, rounded once, so the kernel adds no error of its own.
  Eigen::FFT<double> fft;
  fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::vector<std::complex<double>> F(static_cast<std::size_t>(n / 2 + 1));
  fft.fwd(F.data(), padded.data(), n);
  if (m_spectra.size() >= 4) m_spectra.erase(m_spectra.begin());
  Spectrum s;
  s.n = n;
  s.transposed = transposed;
  s.values = std::move(F);
  m_spectra.push_back(std::move(s));
  return &m_spectra.back().values;
}

bool GlConvolutionFilter::computeFourier(GlImage const& in, GlImage& out, bool transposed) {
  GL::Texture const& ti = in.texture();
  int const W = ti.width(), H = ti.height(), D = ti.depth(), C = ti.channels();
  int const L = m_kernel->descriptor().width();
  // Convolution with the mirrored kernel is the correlation of the transposed pass.
  int const centre = transposed ? L - 1 - L / 2 : L / 2;
  int const pre = m_zeroBorder ? 0 : std::max(centre, L - 1 - centre);
  int const n = fastLength(neededLength(W, L, centre, pre));
  auto const* spec = spectrum(n, transposed);
  if (!spec) {
    Log::error(kCategory, "Kernel cannot be read back for the Fourier convolution");
    return false;
  }

  std::size_t const count = std::size_t(W) * H * D * C;
  std::vector<float>& data = m_rows;
  data.resize(count);
  glGetTextureImage(ti.id(), 0, floatFormat(C), GL_FLOAT, GLsizei(count * sizeof(float)), data.data());
  if (glGetError() != GL_NO_ERROR) {
    Log::error(kCategory, "Convolution input cannot be read back");
    return false;
  }
  Eigen::Vector3f const mi = in.texelMapping(), mo = out.texelMapping();
  double const inFactor = double(mi.x()) / mi.y(), inShift = mi.z();
  double const outFactor = double(mo.y()) / mo.x(), outShift = mo.z();
  long const rows = long(H) * D;

  // Workers pull rows from a shared counter. A pool that sleeps between frames, not OpenMP: its threads spin
  // at the barrier and between regions, and on a busy machine they take the cores the renderer needs.
  // The calling thread is one of the threads given: the pool holds the others, none when given one.
  if (!m_pool && omp_get_max_threads() > 1)
    m_pool = std::make_unique<Threading::ThreadPool>(omp_get_max_threads() - 1);
  std::atomic<long> next{0};
  auto work = [&] {
    convolveRows(data.data(), W, C, rows, n, pre, centre, *spec, inFactor, inShift, outFactor, outShift, next);
  };
  int const workers = int(std::min<long>(m_pool ? m_pool->numThreads() + 1 : 1, std::max<long>(1, rows / 8)));
  std::vector<std::future<void>> done;
  for (int t = 1; t < workers; ++t) done.push_back(m_pool->enqueue(work));
  work();
  for (auto& d : done) d.get();

  GL::Texture& to = out.texture();
  if (to.target() == GL::TextureTarget::Texture2D)
    glTextureSubImage2D(to.id(), 0, 0, 0, W, H, floatFormat(C), GL_FLOAT, data.data());
  else
    glTextureSubImage3D(to.id(), 0, 0, 0, 0, W, H, D, floatFormat(C), GL_FLOAT, data.data());
  if (glGetError() != GL_NO_ERROR) {
    Log::error(kCategory, "Convolution result cannot be uploaded");
    return false;
  }
  return true;
}

namespace {

// The CPU row filter's transform runs in float: with the row's mean taken out (and added back in double) its
// rounding stays near that of the stored result (about 1e-7 of the largest value against a direct
// convolution in double, and FDK's volumes differ from the GPU-held path's by as much as in double). Four
// lanes (one SSE register) hold four row pairs (one row in the real part, one in the imaginary part: the
// kernel is real, so the inverse transform gives both rows' convolutions apart), and every butterfly works
// on eight rows at once without shuffles.
using RowScalar = float;
constexpr int kLanes = 4;
typedef RowScalar Lanes __attribute__((vector_size(kLanes * sizeof(RowScalar))));

// Radix-2 Stockham transform of n = 2^p points from (xr, xi), with (yr, yi) as the second buffer; returns the
// buffer the result ends in. (wr, wi)[t] = exp(-2 pi i t / n) for t < n / 2 in every lane; `inverse`
// conjugates them (no 1/n). The inner loop runs along the longer of the pass's two indices: the first passes
// have one butterfly per twiddle, the last one twiddle.
std::pair<Lanes*, Lanes*> transform(Lanes* xr, Lanes* xi, Lanes* yr, Lanes* yi, int n, Lanes const* wr,
                                    Lanes const* wi, bool inverse) {
  RowScalar const sign = inverse ? -1 : 1;
  for (int l = n / 2, m = 1; l >= 1; l /= 2, m *= 2) {
    std::size_t const half = std::size_t(l) * std::size_t(m);
    auto butterfly = [&](std::size_t j, std::size_t k) {
      std::size_t const a = j * std::size_t(m) + k, s = 2 * j * std::size_t(m) + k;
      Lanes const cr = wr[j * std::size_t(m)], ci = wi[j * std::size_t(m)] * sign;
      Lanes const ar = xr[a], ai = xi[a], br = xr[a + half], bi = xi[a + half];
      Lanes const er = ar - br, ei = ai - bi;
      yr[s] = ar + br;
      yi[s] = ai + bi;
      yr[s + std::size_t(m)] = er * cr - ei * ci;
      yi[s + std::size_t(m)] = er * ci + ei * cr;
    };
    if (m >= l) {
      for (std::size_t j = 0; j < std::size_t(l); ++j)
        for (std::size_t k = 0; k < std::size_t(m); ++k) butterfly(j, k);
    } else {
      for (std::size_t k = 0; k < std::size_t(m); ++k)
        for (std::size_t j = 0; j < std::size_t(l); ++j) butterfly(j, k);
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  return {xr, xi};
}

}  // namespace

// out[x] = sum over j in [0, W) of (row[j] - c) h[x - j] by the transform, with h[d] = k[d + centre], plus in
// closed form the border's samples (row[0] left of the row, row[W - 1] right of it, for `pre` samples each)
// and the mean c that the transform does not see: (row[0] - c) left[x] + (row[W - 1] - c) right[x] + c whole[x].
// Taking the mean out keeps the transform's rounding to the row's variation.
struct GlConvolutionFilter::RowPlan {
  int width = 0, n = 0;
  std::vector<Lanes> twiddlesRe, twiddlesIm;      // exp(-2 pi i t / n), t < n / 2, in every lane
  std::vector<Lanes> spectrumRe, spectrumIm;      // of h, over n, in every lane
  std::vector<double> left, right, whole;         // per output column; left and right empty with a zero border
};

bool GlConvolutionFilter::prepareRows(int width) {
  m_rowPlan.reset();
  if (!m_kernel || m_kernel->descriptor().height() != 1 || width < 1 || !readTaps()) return false;
  int const L = int(m_kernelTaps.size());
  int const centre = L / 2;
  int const pre = m_zeroBorder ? 0 : std::max(centre, L - 1 - centre);
  auto tap = [&](long t) { return t >= 0 && t < L ? double(m_kernelTaps[std::size_t(t)]) : 0.0; };
  auto plan = std::make_shared<RowPlan>();
  plan->width = width;
  // Two samples of the row are at most W - 1 apart either way: 2 W - 1 taps, none wrapping onto another.
  int n = 1;
  while (n < 2 * width - 1) n *= 2;
  plan->n = n;
  std::vector<std::complex<double>> h(static_cast<std::size_t>(n)), H(static_cast<std::size_t>(n));
  for (int d = -(width - 1); d <= width - 1; ++d) h[std::size_t((d + n) % n)] = tap(long(d) + centre);
  Eigen::FFT<double> fft;
  fft.fwd(H.data(), h.data(), n);
  plan->spectrumRe.resize(std::size_t(n));
  plan->spectrumIm.resize(std::size_t(n));
  for (int k = 0; k < n; ++k) {
    plan->spectrumRe[std::size_t(k)] = Lanes{} + RowScalar(H[std::size_t(k)].real() / double(n));
    plan->spectrumIm[std::size_t(k)] = Lanes{} + RowScalar(H[std::size_t(k)].imag() / double(n));
  }
  plan->twiddlesRe.resize(std::size_t(std::max(n / 2, 1)));
  plan->twiddlesIm.resize(plan->twiddlesRe.size());
  for (int t = 0; t < n / 2; ++t) {
    std::complex<double> const w = std::polar(1.0, -2.0 * 3.141592653589793 * t / n);
    plan->twiddlesRe[std::size_t(t)] = Lanes{} + RowScalar(w.real());
    plan->twiddlesIm[std::size_t(t)] = Lanes{} + RowScalar(w.imag());
  }
  plan->whole.assign(std::size_t(width), 0.0);
  if (pre > 0) {
    plan->left.assign(std::size_t(width), 0.0);
    plan->right.assign(std::size_t(width), 0.0);
  }
  for (int x = 0; x < width; ++x) {
    double l = 0, r = 0, w = 0;
    for (int j = -pre; j < 0; ++j) l += tap(long(x) + centre - j);
    for (int j = width; j < width + pre; ++j) r += tap(long(x) + centre - j);
    for (int j = 0; j < width; ++j) w += tap(long(x) + centre - j);
    plan->whole[std::size_t(x)] = l + w + r;
    if (pre > 0) {
      plan->left[std::size_t(x)] = l;
      plan->right[std::size_t(x)] = r;
    }
  }
  m_rowPlan = std::move(plan);
  return true;
}

bool GlConvolutionFilter::filterRows(float* data, int width, long rows) const {
  std::shared_ptr<RowPlan const> const plan = m_rowPlan;
  if (!data || !plan || width != plan->width) return false;
  int const n = plan->n, W = width;
  bool const borders = !plan->left.empty();
  std::vector<Lanes> buffers(std::size_t(4) * std::size_t(n));
  Lanes* const xr = buffers.data();
  Lanes* const xi = xr + n;
  Lanes* const yr = xi + n;
  Lanes* const yi = yr + n;
  // Rows past the last read zeros and write into a spare row.
  std::vector<float> zeros(static_cast<std::size_t>(W), 0.0f), spare(static_cast<std::size_t>(W));
  constexpr int kRows = 2 * kLanes;
  for (long r0 = 0; r0 < rows; r0 += kRows) {
    float const* in[kRows];
    float* row[kRows];
    double mean[kRows], first[kRows], last[kRows];
    for (int q = 0; q < kRows; ++q) {
      bool const real = r0 + q < rows;
      in[q] = real ? data + std::size_t(r0 + q) * std::size_t(W) : zeros.data();
      row[q] = real ? data + std::size_t(r0 + q) * std::size_t(W) : spare.data();
      double sum = 0;
      for (int x = 0; x < W; ++x) sum += in[q][x];
      mean[q] = sum / W;
      first[q] = in[q][0];
      last[q] = in[q][W - 1];
    }
    Lanes meanRe, meanIm;
    for (int q = 0; q < kLanes; ++q) {
      meanRe[q] = RowScalar(mean[q]);
      meanIm[q] = RowScalar(mean[kLanes + q]);
    }
    for (int x = 0; x < W; ++x) {
      Lanes re, im;
      for (int q = 0; q < kLanes; ++q) {
        re[q] = RowScalar(in[q][x]);
        im[q] = RowScalar(in[kLanes + q][x]);
      }
      xr[x] = re - meanRe;
      xi[x] = im - meanIm;
    }
    for (int x = W; x < n; ++x) xr[x] = xi[x] = Lanes{};
    auto [fr, fi] = transform(xr, xi, yr, yi, n, plan->twiddlesRe.data(), plan->twiddlesIm.data(), false);
    for (int k = 0; k < n; ++k) {
      Lanes const sr = plan->spectrumRe[std::size_t(k)], si = plan->spectrumIm[std::size_t(k)];
      Lanes const zr = fr[k], zi = fi[k];
      fr[k] = zr * sr - zi * si;
      fi[k] = zr * si + zi * sr;
    }
    Lanes* const gr = fr == xr ? yr : xr;
    Lanes* const gi = fr == xr ? yi : xi;
    auto [outR, outI] = transform(fr, fi, gr, gi, n, plan->twiddlesRe.data(), plan->twiddlesIm.data(), true);
    for (int q = 0; q < kRows; ++q) {
      Lanes const* out = q < kLanes ? outR : outI;
      int const lane = q % kLanes;
      double const c = mean[q], a = first[q] - c, b = last[q] - c;
      double const* whole = plan->whole.data();
      if (borders) {
        double const* left = plan->left.data();
        double const* right = plan->right.data();
        for (int x = 0; x < W; ++x)
          row[q][x] = float(double(out[x][lane]) + c * whole[x] + (a * left[x] + b * right[x]));
      } else {
        for (int x = 0; x < W; ++x) row[q][x] = float(double(out[x][lane]) + c * whole[x]);
      }
    }
  }
  return true;
}

bool GlConvolutionFilter::compute(GlImage const& in, GlImage& out, bool transposed) {
  if (!m_kernel) {
    Log::error(kCategory, "No valid kernel");
    return false;
  }
  if (&in == &out || in.texture().id() == out.texture().id()) {
    Log::error(kCategory, "Input and output images should not be the same!");
    return false;
  }
  auto const& di = in.descriptor();
  auto const& dout = out.descriptor();
  if (!in.valid() || !out.valid() || di.width() != dout.width() || di.height() != dout.height() ||
      di.slices() != dout.slices()) {
    Log::error(kCategory, "Input and output images do not have matching sizes");
    return false;
  }
  if (in.isInteger() || out.isInteger() || di.scale() == 0.0 || dout.scale() == 0.0) {
    Log::error(kCategory, "Integer textures and zero intensity scales cannot be filtered");
    return false;
  }
  if (usesFourier() && in.texture().channels() == out.texture().channels() &&
      in.texture().target() == out.texture().target())
    return computeFourier(in, out, transposed);
  return computeDirect(in, out, transposed);
}

bool GlConvolutionFilter::computeDirect(GlImage const& in, GlImage& out, bool transposed) {
  bool const is3D = in.texture().target() != GL::TextureTarget::Texture2D;
  GL::ImageProgram* prog = program(is3D);
  if (!prog || !prog->enable()) return false;
  GlImageParameters inParams(const_cast<GlImage&>(in), GL_NEAREST, GL_CLAMP_TO_EDGE);
  auto const& dk = m_kernel->descriptor();
  prog->setArgument("texIn", in);
  prog->setArgument("texKernel", *m_kernel);
  prog->setArgument("kernelSize", Eigen::Vector2i(dk.width(), dk.height()));
  prog->setArgument("kernelCentre", Eigen::Vector2i(dk.width() / 2, dk.height() / 2));
  prog->setArgument("kernelMapping", Eigen::Vector2f(float(dk.scale()), float(dk.shift())));
  prog->setArgument("inMapping", in.texelMapping());
  prog->setArgument("outMapping", out.texelMapping());
  prog->setArgument("zeroBorder", m_zeroBorder ? 1 : 0);
  prog->setArgument("transposed", transposed ? 1 : 0);
  bool const ok = prog->compute(out.texture());
  prog->unbindImages(true);
  prog->disable();
  if (!ok) Log::error(kCategory, "Convolution pass failed");
  return ok;
}

}  // namespace Tessarin
