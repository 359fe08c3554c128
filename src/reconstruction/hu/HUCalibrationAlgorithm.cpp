/*
 * Turns a CT volume into a new set of 16-bit images in Hounsfield units. configure() takes the
 * settings, compute() settles and checks the calibration pairs and sends each frame through map(),
 * and Mapping converts the single pixel values. The output set is built aside and handed to
 * m_output only once every frame has succeeded, from where takeOutput() moves it to the caller.
 */
#include "reconstruction/hu/HUCalibrationAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Curve.h"
#include "Lib/DataList.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.Calibration.HUCalibration";

// Holds a reference to the pairs and a pointer to the curve, so both must outlive it. The pairs
// must be non-empty and strictly increasing in x, which compute() checks first.
struct Mapping {
  HUCalibrationAlgorithm::Pairs const& pairs;
  Curve const* curve;
  double scaleOut, limit;

  double hu(double t) const {
    if (std::isnan(t)) return pairs.front().y();
    double u;
    if (curve) {
      u = curve->evaluate(t);
    } else {
      // Finds the first pair whose x is not below t. Values outside the table take the HU of the
      // nearest end pair. With pairs (0, -1000) and (4000, 3000), t = 1000 gives f = 0.25 and u =
      // 0.25 * 3000 - 1000 * 0.75 = 0.
      auto it = std::lower_bound(pairs.begin(), pairs.end(), t,
                                 [](Eigen::Vector2d const& p, double v) { return p.x() < v; });
      if (it == pairs.begin()) u = pairs.front().y();
      else if (it == pairs.end()) u = pairs.back().y();
      else {
        Eigen::Vector2d const& p0 = *(it - 1);
        Eigen::Vector2d const& p1 = *it;
        double const f = (t - p0.x()) / (p1.x() - p0.x());
        u = std::fma(f, p1.y(), p0.y() * (1.0 - f));
      }
    }
    // The bounds keep the stored value within 16 bits: -1024 becomes 0, and the limit 3071 becomes
    // 4095 at scale 1, or 15359.75 becomes 65535 at scale 4.
    u = std::max(u, -1024.0);
    if (limit < u) u = limit;
    return u;
  }
  // The cast drops the fraction: at scale 4, 0.3 HU gives 4097.2, is stored as 4097 and reads back
  // as 0.25 HU.
  std::uint16_t store(double t) const { return static_cast<std::uint16_t>((1024.0 + hu(t)) * scaleOut); }
};

}  // namespace

HUCalibrationAlgorithm::HUCalibrationAlgorithm(SharedImageSet& input) : m_input(input) {
  p_lutFile.setAttribute("type", "OpenFile");
  p_lutFile.setAttribute("filter", "Any files (*);;Text files (*.txt)");
  SharedImage const* image = m_input.img(-1);
  if (image && static_cast<unsigned>(image->descriptor().pixelType()) >= 0x1406u) {
    Pairs const d = p_valueToHUmapping.defaultValue().value_or(p_valueToHUmapping.value());
    // For these pixel types the default input range shrinks by a factor of 4096 while the HU
    // values stay: inputs 0 and 4095 would become 0 and (4095 + 1 - 0) / 4096 = 1.
    p_valueToHUmapping.setValue(Pairs{{0.0, d[0].y()}, {(d[1].x() + 1.0 - d[0].x()) / 4096.0, d[1].y()}});
  }
}

HUCalibrationAlgorithm::~HUCalibrationAlgorithm() = default;

bool HUCalibrationAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage(Data::VOLUME, Data::CT);
  if (!set) set = data.getImage(Data::VOLUMESET, Data::CT);
  // Volume files (NRRD, MetaImage) carry no modality: a volume of unknown modality is taken as CT.
  if (!set) set = data.getImage(Data::VOLUME, Data::NA);
  if (!set) set = data.getImage(Data::VOLUMESET, Data::NA);
  if (!set || (set->modality() != Data::CT && set->modality() != Data::NA)) return false;
  // With a null out the call only tests the data; otherwise the caller receives a new object.
  if (out) *out = new HUCalibrationAlgorithm(*set);
  return true;
}

void HUCalibrationAlgorithm::configure(Properties const* p) {
  if (!p) return;
  Algorithm::configure(p);
  auto deprecated = [](char const* old, char const* current) {
    Log::log(3, kCategory,
             fmt::format("Deprecated parameter detected: \"{}\". Please use \"{}\" instead.", old, current));
  };
  // The old names are read after the base class has configured the current ones, so an old name
  // wins if both are present.
  bool spline = false;
  if (p->hasParam("useSplineInterpolation") && p->param("useSplineInterpolation", spline)) {
    deprecated("useSplineInterpolation", "useSplineInterp");
    p_useSplineInterp.setValue(spline);
  }
  Pairs pairs;
  if (p->hasParam("Hounsfield unit mappings") && p->param("Hounsfield unit mappings", pairs)) {
    deprecated("Hounsfield unit mappings", "valueToHUmapping");
    p_valueToHUmapping.setValue(pairs);
  }
  std::string lut;
  if (p->hasParam("Hounsfield LUT") && p->param("Hounsfield LUT", lut)) {
    deprecated("Hounsfield LUT", "lutFile");
    p_lutFile.setValue(lut);
  }
}

std::optional<HUCalibrationAlgorithm::Pairs> HUCalibrationAlgorithm::readTable(std::string const& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Pairs pairs;
  // Reading stops at the first text that is not a number, and an x without a y is dropped.
  double x, y;
  while (in >> x && in >> y) pairs.emplace_back(x, y);
  return pairs;
}

std::unique_ptr<MemImage> HUCalibrationAlgorithm::map(MemImage const& in, Pairs const& pairs) const {
  bool const twelveBit = p_convertTo12Bit.value();
  ImageDescriptor d = in.descriptor();
  d.setPixelType(PixelType::UShort);
  d.setShiftAndScale(1024.0, twelveBit ? 1.0 : 4.0);
  std::unique_ptr<TypedImage<std::uint16_t>> out = TypedImage<std::uint16_t>::create(d);
  if (!out) return nullptr;
  std::optional<Curve> curve;
  if (p_useSplineInterp.value()) {
    std::vector<double> xs, ys;
    for (Eigen::Vector2d const& p : pairs) xs.push_back(p.x()), ys.push_back(p.y());
    curve.emplace(xs, ys);
  }
  Mapping const mapping{pairs, curve ? &*curve : nullptr, twelveBit ? 1.0 : 4.0,
                        twelveBit ? 3071.0 : 65535.0 / 4.0 - 1024.0};
  // Pixels are converted as stored / scale - shift before the lookup, so the x of a pair is in
  // those units, not in raw pixel values.
  double const scaleIn = in.descriptor().scale(), shiftIn = in.descriptor().shift();
  std::uint16_t* dst = out->pointer();
  bool const known = visitPixelType(in.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    T const* src = static_cast<TypedImage<T> const&>(in).pointer();
    // Each pass writes its own element, but all threads share mapping, so Curve::evaluate() must
    // tolerate concurrent calls.
    std::ptrdiff_t const n = static_cast<std::ptrdiff_t>(in.elementCount());
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t i = 0; i < n; ++i)
      dst[i] = mapping.store(static_cast<double>(src[i]) / scaleIn - shiftIn);
  });
  if (!known) return nullptr;
  return out;
}

void HUCalibrationAlgorithm::compute() {
  // Every early return below leaves this Error standing, except the one for unordered pairs, which
  // sets UnusableInput.
  setStatus(Error);
  std::string const lut = p_lutFile.value();
  if (!lut.empty()) {
    Log::log(2, kCategory, "LUT file given. Additional \"Hounsfield unit mappings\" will be ignored.");
    if (std::optional<Pairs> table = readTable(lut)) {
      Log::log(2, kCategory, "Loaded LUT from " + lut);
      p_valueToHUmapping.setValue(*table);
    } else {
      Log::log(4, kCategory, "Cannot open the LUT file " + lut + "; the calibration pairs are kept");
    }
  }
  Pairs const pairs = p_valueToHUmapping.value();
  if (pairs.size() < 2) {
    Log::log(4, "HUCalibrationAlgorithm", "At least to calibration pairs are required");
    return;
  }
  // A repeated input value would divide by zero and unsorted pairs would pick wrong segments.
  for (std::size_t i = 1; i < pairs.size(); ++i)
    if (!(pairs[i - 1].x() < pairs[i].x())) {
      Log::log(4, "HUCalibrationAlgorithm",
               fmt::format("Calibration pair {} ({}, {}) does not follow pair {} ({}, {}): input values must strictly "
                           "increase",
                           i + 1, pairs[i].x(), pairs[i].y(), i, pairs[i - 1].x(), pairs[i - 1].y()));
      setStatus(UnusableInput);
      return;
    }
  if (m_input.empty()) {
    Log::log(4, "HUCalibrationAlgorithm", "The volume has no images to calibrate");
    return;
  }
  Progress::Task task(m_progress, 0, "Applying HU calibration...");
  std::unique_ptr<SharedImageSet> output = m_input.clone(SharedImageSet::NoImages);
  for (int i = 0; i < m_input.size(); ++i) {
    SharedImage const* image = m_input.get(i);
    MemImage const* mem = image ? image->mem() : nullptr;
    if (!mem) {
      Log::log(4, "HUCalibrationAlgorithm", fmt::format("Frame {} has no pixels to calibrate", i));
      return;
    }
    std::unique_ptr<MemImage> mapped = map(*mem, pairs);
    if (!mapped) {
      Log::log(4, "HUCalibrationAlgorithm",
               fmt::format("Frame {}: cannot calibrate pixel type {}", i, pixelTypeName(mem->type())));
      return;
    }
    auto frame = std::make_shared<SharedImage>(std::move(mapped));
    // The new image is built from pixels alone, so placement, mask and deformation have to be
    // carried over from the input frame.
    frame->setMatrixToWorld(image->matrixToWorld());
    frame->setMask(image->mask());
    frame->setDeformation(image->deformation());
    output->add(frame);
  }
  Selection selection = m_input.selection();
  output->setSelection(selection);
  m_output = std::move(output);
  setStatus(Success);
}

// The output is moved out, so a second call returns an empty list until compute() succeeds again.
OwningDataList HUCalibrationAlgorithm::takeOutput() {
  OwningDataList list;
  if (m_output) list.add(std::move(m_output));
  return list;
}

}  // namespace Tessarin::CT
