#include "Reg/SimilarityMeasureWrapper.h"

#include "Core/Log.h"
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>

namespace Tessarin {

namespace {
constexpr char const* kCategory = "Reg.SimilarityMeasure";
constexpr double kFlat = 1e-12;  // variance below this counts as a flat image
}  // namespace

SimilarityMeasureWrapper::SimilarityMeasureWrapper(SharedImage const* image1, SharedImage const* image2, int measure) {
  p_measure = measure;
  // The measure is a choice of the codes above, the masks a switch: editors show a choice box and a check box.
  p_measure.setParamType(PropertiesDetail::Enum);
  p_measure.setAttribute("values", "NCC, LNCC");
  p_measure.setAttribute("keys", "2, 3");
  p_useMasks.setParamType(PropertiesDetail::Bool);
  setImage1(image1);
  setImage2(image2);
}

void SimilarityMeasureWrapper::configure(Properties const* p) { Configurable::configure(p); }
void SimilarityMeasureWrapper::configuration(Properties* p) const { Configurable::configuration(p); }

bool SimilarityMeasureWrapper::acceptable(SharedImage const* image, SharedImage const* other) const {
  if (!image->valid()) return false;
  ImageDescriptor const& d = image->descriptor();
  if (d.width() <= 0 || d.height() <= 0) return false;
  if (!other) return true;
  ImageDescriptor const& o = other->descriptor();
  return o.width() == d.width() && o.height() == d.height() && o.slices() == d.slices();
}

bool SimilarityMeasureWrapper::attach(SharedImage const*& slot, SharedImage const* image, SharedImage const* other,
                                      int number) {
  slot = nullptr;
  if (!image) return true;
  if (!acceptable(image, other)) {
    Log::warn(kCategory, "Image {} ({}) does not fit image {}", number, image->descriptor().toString(), 3 - number);
    return false;
  }
  slot = image;
  return true;
}

bool SimilarityMeasureWrapper::setImage1(SharedImage const* image) { return attach(m_image1, image, m_image2, 1); }
bool SimilarityMeasureWrapper::setImage2(SharedImage const* image) { return attach(m_image2, image, m_image1, 2); }

bool SimilarityMeasureWrapper::gather(Samples& s) const {
  if (!m_image1 || !m_image2) return false;
  MemImage const* a = m_image1->mem();
  MemImage const* b = m_image2->mem();
  if (!a || !b || a->width() != b->width() || a->height() != b->height() || a->slices() != b->slices()) return false;
  // Slices are stacked as rows; local windows stay inside their slice.
  s.width = b->width();
  s.rows = b->height();
  s.height = b->height() * std::max(1, b->slices());
  std::size_t const n = std::size_t(s.width) * std::size_t(s.height);
  s.a.resize(n);
  s.b.resize(n);
  s.w.assign(n, 1.0);
  MemImage const* w = m_weights ? m_weights->mem() : nullptr;
  if (w && (w->width() != s.width || w->height() * std::max(1, w->slices()) != s.height)) w = nullptr;
  std::shared_ptr<Mask> const m1 = p_useMasks ? m_image1->mask() : nullptr;
  std::shared_ptr<Mask> const m2 = p_useMasks ? m_image2->mask() : nullptr;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      std::size_t const i = std::size_t(y) * s.width + x;
      int const yy = y % s.rows, z = y / s.rows;
      s.a[i] = a->valueAt(x, yy, z, 0);
      s.b[i] = b->valueAt(x, yy, z, 0);
      if (w) s.w[i] = std::max(0.0, w->valueAt(x, yy, z, 0));
      Eigen::Vector3i const pos(x, yy, z);
      if (m1 && m1->maskValue(pos, Eigen::Vector4f(float(s.a[i]), 0, 0, 0)) == 0) s.w[i] = 0;
      if (m2 && m2->maskValue(pos, Eigen::Vector4f(float(s.b[i]), 0, 0, 0)) == 0) s.w[i] = 0;
      if (!std::isfinite(s.a[i]) || !std::isfinite(s.b[i])) s.w[i] = 0;
    }
  return true;
}

double SimilarityMeasureWrapper::ncc(Samples const& s) {
  double sw = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < s.a.size(); ++i) {
    sw += s.w[i];
    sa += s.w[i] * s.a[i];
    sb += s.w[i] * s.b[i];
  }
  if (sw <= 0) return 0.0;
  double const ma = sa / sw, mb = sb / sw;
  double cab = 0, caa = 0, cbb = 0;
  for (std::size_t i = 0; i < s.a.size(); ++i) {
    double const da = s.a[i] - ma, db = s.b[i] - mb;
    cab += s.w[i] * da * db;
    caa += s.w[i] * da * da;
    cbb += s.w[i] * db * db;
  }
  if (caa <= kFlat * sw || cbb <= kFlat * sw) return 0.0;
  return cab / std::sqrt(caa * cbb);
}

// Box sums through summed-area tables, so the cost does not grow with the window.
std::vector<double> SimilarityMeasureWrapper::localNcc(Samples const& s, int rx, int ry, std::vector<char>* informative) {
  int const W = s.width, H = s.height;
  auto table = [&](auto f) {
    std::vector<double> t(std::size_t(W + 1) * (H + 1), 0.0);
    for (int y = 0; y < H; ++y) {
      double row = 0;
      for (int x = 0; x < W; ++x) {
        std::size_t const i = std::size_t(y) * W + x;
        row += f(i);
        t[std::size_t(y + 1) * (W + 1) + x + 1] = t[std::size_t(y) * (W + 1) + x + 1] + row;
      }
    }
    return t;
  };
  auto const tw = table([&](std::size_t i) { return s.w[i]; });
  auto const ta = table([&](std::size_t i) { return s.w[i] * s.a[i]; });
  auto const tb = table([&](std::size_t i) { return s.w[i] * s.b[i]; });
  auto const taa = table([&](std::size_t i) { return s.w[i] * s.a[i] * s.a[i]; });
  auto const tbb = table([&](std::size_t i) { return s.w[i] * s.b[i] * s.b[i]; });
  auto const tab = table([&](std::size_t i) { return s.w[i] * s.a[i] * s.b[i]; });
  std::vector<double> out(std::size_t(W) * H, 0.0);
  if (informative) informative->assign(out.size(), 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int const x0 = std::max(0, x - rx), x1 = std::min(W, x + rx + 1);
      int const top = y / s.rows * s.rows;
      int const y0 = std::max(top, y - ry), y1 = std::min(top + s.rows, y + ry + 1);
      auto box = [&](std::vector<double> const& t) {
        return t[std::size_t(y1) * (W + 1) + x1] - t[std::size_t(y0) * (W + 1) + x1] -
               t[std::size_t(y1) * (W + 1) + x0] + t[std::size_t(y0) * (W + 1) + x0];
      };
      double const n = box(tw);
      if (n <= 0) continue;
      double const ma = box(ta) / n, mb = box(tb) / n;
      double const vaa = box(taa) / n - ma * ma, vbb = box(tbb) / n - mb * mb, vab = box(tab) / n - ma * mb;
      if (vaa <= kFlat || vbb <= kFlat) continue;
      out[std::size_t(y) * W + x] = vab / std::sqrt(vaa * vbb);
      if (informative) (*informative)[std::size_t(y) * W + x] = 1;
    }
  return out;
}

bool SimilarityMeasureWrapper::compute(double* value) {
  if (value) *value = 0.0;
  Samples s;
  if (!gather(s)) return false;
  double v = 0.0;
  if (p_measure == NCC) {
    v = ncc(s);
  } else if (p_measure == LNCC) {
    Eigen::Vector3i const p = p_patchSize;
    std::vector<char> informative;
    std::vector<double> const local = localNcc(s, std::max(0, p.x() / 2), std::max(0, p.y() / 2), &informative);
    double sum = 0, sw = 0;
    // Flat windows carry no similarity and are left out: counted as 0 they make identical images score
    // below 1 and move the optimum of a registration off the pose where DRR and shot agree.
    for (std::size_t i = 0; i < local.size(); ++i) {
      if (!informative[i]) continue;
      sum += s.w[i] * local[i];
      sw += s.w[i];
    }
    v = sw > 0 ? sum / sw : 0.0;
  } else {
    Log::error(kCategory, "Unknown similarity measure {}", p_measure.value());
    return false;
  }
  if (value) *value = v;
  return true;
}

bool SimilarityMeasureWrapper::computePerPixel(MemImage& out) {
  if (!isLocal()) return false;
  Samples s;
  if (!gather(s)) return false;
  auto* typed = out.typed<float>();
  if (!typed || out.width() != s.width || std::size_t(out.elementCount()) != s.a.size()) return false;
  Eigen::Vector3i const p = p_patchSize;
  std::vector<double> const local = localNcc(s, std::max(0, p.x() / 2), std::max(0, p.y() / 2));
  for (std::size_t i = 0; i < local.size(); ++i) (*typed)[i] = float(local[i]);
  return true;
}

}  // namespace Tessarin
