/*
 * Builds, loads, saves and applies per-pixel offset and gain maps for a detector. The maps come
 * either from raw files, through configure and loadCalibration, or from stored frame series,
 * through the set and add methods followed by calibrate. Both paths fill the same members and end
 * by setting m_valid, which correctImage, configuration and saveCalibration test before they touch
 * a map. Loading starts with a reset that also drops the stored series, so series must be handed
 * over after it and before calibrate. A separate generator writes an artificial frame sequence
 * with known defects to disk.
 */
#include "io/DetectorCalibration.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Random.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.Calibration.DetectorCalibration";
// Largest map a configuration may ask for (pixels); a bigger value is a broken parameter file.
constexpr long long kMaxPixels = 1LL << 28;
constexpr int kMaxMaps = 1000;
// Below this many pixels a loop runs on the calling thread: waking a team costs more than the work.
constexpr long long kParallelPixels = 1LL << 18;

// The index is padded to two digits, so 0 gives gainMean_00.raw and 12 gives gainMean_12.raw.
// Loading and saving both take their names from here and must keep agreeing.
std::string gainFileName(std::size_t index) { return fmt::format("gainMean_{:02d}.raw", index); }

// The zero fill is relied upon: a new mask marks nothing, and calibrate writes gain values only at
// good pixels, so masked ones keep 0. The result is null when the image cannot be created.
template <typename T>
std::unique_ptr<TypedImage<T>> makeMap(int width, int height) {
  auto map = TypedImage<T>::create(Eigen::Vector3i(width, height, 1), 1);
  if (map) map->fill(T(0));
  return map;
}

// Deep copies let the caller change or free its frames afterwards. Null entries are dropped here,
// so later loops can dereference every stored frame.
std::vector<std::unique_ptr<MemImage>> cloneAll(std::vector<MemImage const*> const& frames) {
  std::vector<std::unique_ptr<MemImage>> out;
  for (MemImage const* f : frames)
    if (f) out.push_back(f->clone());
  return out;
}

/// Mean of a series per pixel (frame order, values / count), optionally only where the mask is 0.
void meanFrame(std::vector<std::unique_ptr<MemImage>> const& frames, std::size_t n, std::vector<double>& acc,
               TypedImage<unsigned char> const* mask) {
  std::fill(acc.begin(), acc.end(), 0.0);
  double const count = double(frames.size());
  // Frames are added one after another and only the pixels of a frame are shared between threads,
  // so the rounding of a sum does not depend on the thread count. Pixels excluded by the mask keep
  // the 0 from the fill above.
  for (auto const& f : frames) {
#pragma omp parallel for schedule(static) if ((long long)n >= kParallelPixels)
    for (long long i = 0; i < (long long)n; ++i)
      if (!mask || (*mask)[std::size_t(i)] == 0) acc[std::size_t(i)] += f->elementAsDouble(std::size_t(i)) / count;
  }
}

// Requiring one slice and one channel makes the element count equal w * h, which the flat pixel
// loops take for granted.
bool sameSize(MemImage const& f, int w, int h) {
  return f.width() == w && f.height() == h && f.slices() == 1 && f.channels() == 1;
}

}  // namespace

DetectorCalibration::DetectorCalibration() { reset(); }
DetectorCalibration::~DetectorCalibration() { reset(); }

// Keeps the explicit file names and the water coefficients, because configure stores them just
// before loadCalibration calls this; clearing them here would lose that configuration.
void DetectorCalibration::reset() {
  m_valid = false;
  m_depth = -1;
  m_path.clear();
  m_offset.reset();
  m_mask.reset();
  m_collimator.reset();
  m_gain.clear();
  m_gainLevels.clear();
  m_dark.clear();
  m_transition.clear();
  m_white.clear();
  m_collimatorSeries.clear();
}

// The pointers stay owned by this object and dangle after a reset, a new load or another
// calibrate.
std::vector<TypedImage<float>*> DetectorCalibration::gainMaps() const {
  std::vector<TypedImage<float>*> out;
  for (auto const& g : m_gain) out.push_back(g.get());
  return out;
}

void DetectorCalibration::configure(Properties const* p) {
  if (!p) return;
  std::string folder;
  int maps = 0, width = 0, height = 0, depth = -1;
  p->param("path", folder);
  p->param("maps", maps);
  p->param("width", width);
  p->param("height", height);
  p->param("depth", depth);
  p->param("darkFile", m_darkFile);
  p->param("gainFile", m_gainFile);
  p->param("maskFile", m_maskFile);
  p->param("waterPreCorrectCoeffs", m_waterPreCorrectCoeffs);
  // Explicit dark and gain files describe a complete calibration with one level, so the count may
  // be left out of the configuration.
  if (!m_darkFile.empty() && !m_gainFile.empty() && maps == 0) maps = 1;
  loadCalibration(folder, width, height, maps);
  // Path and depth have to be set after loading, since the reset inside loadCalibration clears
  // them.
  m_path = folder;
  m_depth = depth;
}

// An invalid object writes no keys at all. A valid one has an offset map, which is why its size
// can be read without a null check.
void DetectorCalibration::configuration(Properties* p) const {
  if (!p || !m_valid) return;
  p->setParam("path", m_path);
  p->setParam("maps", int(m_gainLevels.size()));
  p->setParam("width", m_offset->width());
  p->setParam("height", m_offset->height());
  p->setParam("depth", m_depth);
  if (!m_darkFile.empty()) p->setParam("darkFile", m_darkFile);
  if (!m_gainFile.empty()) p->setParam("gainFile", m_gainFile);
  if (!m_maskFile.empty()) p->setParam("maskFile", m_maskFile);
  if (!m_waterPreCorrectCoeffs.empty()) p->setParam("waterPreCorrectCoeffs", m_waterPreCorrectCoeffs);
}

// The file size alone decides the sample format. For 992 x 672 pixels, 2,666,496 bytes are read as
// float32 and 1,333,248 bytes as uint16, which are widened value by value; any other size is
// refused with a warning.
bool DetectorCalibration::loadFloat(TypedImage<float>& map, std::string const& path) {
  auto size = Filesystem::fileSize(path);
  if (!size || !Filesystem::isFile(path)) return false;
  std::uint64_t const bytes = map.byteSize();
  if (*size == bytes) return map.load(path);
  if (*size * 2 == bytes) {
    auto tmp = makeMap<unsigned short>(map.width(), map.height());
    if (!tmp || !tmp->load(path)) return false;
    for (std::size_t i = 0; i < map.elementCount(); ++i) map[i] = float((*tmp)[i]);
    return true;
  }
  Log::warn(kCategory, "Could not load calibration file {} due to wrong size", path);
  return false;
}

void DetectorCalibration::loadCalibration(std::string const& folder, int width, int height, int maps) {
  reset();
  // The product is formed in 64 bits because two large int sizes would overflow before the
  // comparison. A map of 16384 x 16384 pixels is exactly the limit and still accepted.
  if (width <= 0 || height <= 0 || (long long)width * height > kMaxPixels || maps < 0 || maps > kMaxMaps) {
    Log::warn(kCategory, "Calibration of {} x {} pixels with {} gain maps refused", width, height, maps);
    return;
  }
  m_offset = makeMap<float>(width, height);
  m_mask = makeMap<unsigned char>(width, height);
  m_collimator = makeMap<unsigned char>(width, height);
  if (!m_offset || !m_mask || !m_collimator) {
    reset();
    return;
  }
  std::string const maskPath = m_maskFile.empty() ? Filesystem::joinPath(folder, "mask.raw") : m_maskFile;
  // The mask is optional. A size mismatch or a failed read leaves a null pointer, which the rest
  // of the code treats as no defective pixels; the collimator mask below is handled the same way.
  if (!(Filesystem::fileSize(maskPath) == m_mask->byteSize() && m_mask->load(maskPath))) m_mask.reset();
  std::string const colPath = Filesystem::joinPath(folder, "collimator.raw");
  if (!(Filesystem::fileSize(colPath) == m_collimator->byteSize() && m_collimator->load(colPath))) m_collimator.reset();
  // A missing offset map does not stop the load here; the gain maps are still read, and the check
  // at the end reports it and leaves the object invalid.
  if (!loadFloat(*m_offset, m_darkFile.empty() ? Filesystem::joinPath(folder, "offsetMean.raw") : m_darkFile))
    m_offset.reset();
  bool failed = false;
  for (int i = 0; i < maps; ++i) {
    auto map = makeMap<float>(width, height);
    // An explicit gain file replaces only the last map. With three maps, gainMean_00.raw and
    // gainMean_01.raw come from the folder and the third is the explicit file.
    std::string const path = (!m_gainFile.empty() && i == maps - 1) ? m_gainFile
                                                                     : Filesystem::joinPath(folder, gainFileName(std::size_t(i)));
    if (!map || !loadFloat(*map, path)) failed = true;
    m_gain.push_back(std::move(map));
  }
  // One unreadable gain map discards the whole set, because the remaining maps would no longer
  // match the configured number of levels.
  if (failed) {
    m_gain.clear();
    return;
  }
  if (!computeLevels()) return;
  if (!m_offset || m_gain.empty()) {
    Log::warn(kCategory, "Calibration in {} has no {}; it is not used", folder, m_offset ? "gain map" : "offset map");
    return;
  }
  m_valid = true;
}

// Sets the level of each gain map to its mean over the unmasked pixels. No maps count as success,
// so that the caller can log the more precise reason; a mask without any good pixel returns false,
// which also avoids a division by zero.
bool DetectorCalibration::computeLevels() {
  m_gainLevels.assign(m_gain.size(), 0.0f);
  if (m_gain.empty()) return true;
  std::size_t const n = m_gain.front()->elementCount();
  std::size_t good = 0;
  for (std::size_t i = 0; i < n; ++i) good += !m_mask || (*m_mask)[i] == 0;
  if (good == 0) {
    Log::warn(kCategory, "The defective-pixel mask marks every pixel; the calibration is not used");
    return false;
  }
  // Dividing by the square root once per term and once at the end gives the plain mean while
  // keeping the running sum smaller. With 4 good pixels of 100, s is 2, the sum reaches 200 and
  // the level is 100. calibrate computes its levels the same way.
  double const s = std::sqrt(double(good));
  for (std::size_t g = 0; g < m_gain.size(); ++g) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (!m_mask || (*m_mask)[i] == 0) sum += (*m_gain[g])[i] / s;
    m_gainLevels[g] = float(sum / s);
  }
  return true;
}

bool DetectorCalibration::saveCalibration(std::string const& folder) const {
  if (!m_valid) return false;
  // A failed write is logged and remembered, but the remaining files are still attempted.
  bool ok = true;
  auto write = [&](MemImage const* image, std::string const& name) {
    if (!image) return;
    std::string const path = Filesystem::joinPath(folder, name);
    if (!image->save(path)) {
      Log::error(kCategory, "Could not write calibration file {}", path);
      ok = false;
    }
  };
  write(m_offset.get(), "offsetMean.raw");
  write(m_mask.get(), "mask.raw");
  write(m_collimator.get(), "collimator.raw");
  // Only an index list is sorted, so the maps in memory keep their order. Levels 500, 2000 and
  // 1000 give the order 1, 2, 0, and gainMean_00.raw receives the map with level 2000. Equal
  // levels keep their relative order.
  std::vector<std::size_t> order(m_gain.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m_gainLevels[a] > m_gainLevels[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) write(m_gain[order[i]].get(), gainFileName(i));
  return ok;
}

void DetectorCalibration::setDarkFieldSeries(std::vector<MemImage const*> const& frames) { m_dark = cloneAll(frames); }
void DetectorCalibration::setTransitionSeries(std::vector<MemImage const*> const& frames) { m_transition = cloneAll(frames); }
void DetectorCalibration::setCollimatorSeries(std::vector<MemImage const*> const& frames) {
  m_collimatorSeries = cloneAll(frames);
}
// Every call appends one exposure level, whereas the three setters above replace their series.
// Only reset empties the list, so repeated calibrations without it accumulate levels.
void DetectorCalibration::addWhiteFieldSeries(std::vector<MemImage const*> const& frames) { m_white.push_back(cloneAll(frames)); }

bool DetectorCalibration::correctImage(MemImage& frame) const {
  if (!m_valid) return false;
  int const w = frame.width(), h = frame.height();
  if (!sameSize(frame, m_offset->width(), m_offset->height())) {
    Log::warn(kCategory, "Frame of {} x {} pixels does not match the calibration of {} x {}", w, h, m_offset->width(),
              m_offset->height());
    return false;
  }
  PixelType const type = frame.type();
  if (type != PixelType::UByte && type != PixelType::UShort && type != PixelType::UInt && type != PixelType::Float) {
    Log::warn(kCategory, "Data type of input image not supported.");
    return false;
  }
  // Results go to a separate buffer and reach the frame only at the end, after the checks above
  // have accepted its size and type.
  std::size_t const n = std::size_t(w) * std::size_t(h);
  std::vector<float> out(n);
  std::size_t const maps = m_gain.size();
#pragma omp parallel for schedule(static) if ((long long)n >= kParallelPixels)
  for (long long ii = 0; ii < (long long)n; ++ii) {
    std::size_t const i = std::size_t(ii);
    float const s = float(frame.elementAsDouble(i)) - (*m_offset)[i];
    int below = -1, above = -1;
    // Searches the two gain values that bracket the signal at this pixel: the largest one not
    // above it and the smallest one not below it. The comparison is made per pixel, so the maps
    // need no particular order for it. The strict comparisons keep the first of equal values, so
    // an exact hit selects the same map on both sides.
    for (std::size_t g = 0; g < maps; ++g) {
      float const v = (*m_gain[g])[i];
      if (v <= s && (below < 0 || v > (*m_gain[std::size_t(below)])[i])) below = int(g);
      if (v >= s && (above < 0 || v < (*m_gain[std::size_t(above)])[i])) above = int(g);
    }
    // Scales one map's response at this pixel to the mean level of that map. With a signal of
    // 1000, a gain value of 2000 and a level of 2200, the factor is 1.1 and the result 1100. A
    // gain value near or below zero is not used as a divisor.
    auto single = [&](std::size_t a) {
      float const g = (*m_gain[a])[i];
      return double(g) < 1e-10 ? m_gainLevels[a] : m_gainLevels[a] / g;
    };
    float factor;
    if (below < 0) factor = single(0);
    else if (above < 0) factor = single(maps - 1);
    else if (below == above) factor = single(std::size_t(below));
    else {
      // Between two maps the factor is interpolated linearly in the signal. With l = 100 at level
      // 110, m = 200 at level 210 and s = 150, both weights are 0.5, the factor is 0.5 * 1.05 +
      // 0.5 * 1.1 = 1.075 and the result 161.25.
      float const l = (*m_gain[std::size_t(below)])[i], m = (*m_gain[std::size_t(above)])[i];
      float const la = m_gainLevels[std::size_t(above)], lb = m_gainLevels[std::size_t(below)];
      if (m > 0 && l > 0 && m != l) factor = (s - l) / (m - l) * la / m + (m - s) / (m - l) * lb / l;
      else if (m > 0) factor = la / m;
      else if (l > 0) factor = lb / l;
      else factor = 1.0f;
    }
    out[i] = s * factor;
  }
  // Integer frames are clamped to the range of their type before the cast, as converting an
  // out-of-range double is undefined, and fractions are cut off: 161.25 is stored as 161 and -3 as
  // 0. Float frames take the values unclamped.
  auto store = [&](auto* p, double hi) {
    for (std::size_t i = 0; i < n; ++i) {
      double v = std::clamp(double(out[i]), 0.0, hi);
      p[i] = static_cast<std::remove_pointer_t<decltype(p)>>(std::trunc(v));
    }
  };
  if (type == PixelType::UByte) store(frame.typed<unsigned char>()->data(), 255.0);
  else if (type == PixelType::UShort) store(frame.typed<unsigned short>()->data(), 65535.0);
  else if (type == PixelType::UInt) store(frame.typed<unsigned int>()->data(), 4294967295.0);
  else std::copy(out.begin(), out.end(), frame.typed<float>()->data());
  return true;
}

// --- calibration from series -----------------------------------------------------------------------

void DetectorCalibration::findDefectivePixels(TypedImage<float> const& map, TypedImage<unsigned char>& mask) {
  int const W = map.width(), H = map.height();
  std::size_t const N = std::size_t(W) * std::size_t(H);
  mask.fill(0);
  // A mask smaller than the map is left all zero, which keeps the loops below inside its bounds.
  if (N == 0 || mask.elementCount() < N) return;
  double max = 0.0;
  for (std::size_t i = 0; i < N; ++i) max = std::max(max, double(map[i]));
  // The spread of the good pixels: the median absolute deviation scaled to a normal sigma. The population
  // sigma would include the defects themselves, and a dead column alone widens it so far that a 5 % gain
  // step stays inside the accepted range.
  std::vector<float> values(map.data(), map.data() + N);
  // The vector is reordered but never resized, so this iterator stays valid and serves both
  // selections: first the median, then the median of the deviations from it.
  auto const mid = values.begin() + std::ptrdiff_t(N / 2);
  std::nth_element(values.begin(), mid, values.end());
  double const median = *mid;
  for (float& v : values) v = float(std::fabs(v - median));
  std::nth_element(values.begin(), mid, values.end());
  double const sigma = 1.4826 * double(*mid);
  // An empty range has no histogram: nothing is an outlier of it.
  if (!(max > 0.0)) return;
  std::array<long long, 500> histogram{};
  // Values below 0 (or NaN) count in bin 0 so that the histogram is never written out of its bounds.
  auto bin = [&](double v) { return int(std::clamp(std::round(v / max * 499.0), 0.0, 499.0)); };
  for (std::size_t i = 0; i < N; ++i) ++histogram[std::size_t(bin(std::isnan(map[i]) ? 0.0 : map[i]))];
  int const mode = int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
  // Half width of the accepted range, four sigma expressed in bins and at least one. With a
  // maximum of 4000 and a sigma of 20 it is 10 bins; a peak at 3500 lies in bin 437, so the range
  // starts out as bins 427 to 447, or about 3423 to 3583.
  int const w = std::max(int(std::round(sigma * 4.0 / max * 500.0)), 1);
  int lo = mode - w;
  if (lo < 0) lo = 0;
  else
    while (lo > 0 && histogram[std::size_t(lo)] >= 20) --lo;
  int hi = mode + w;
  if (hi > 499) hi = 500;
  else {
    while (hi < 500 && histogram[std::size_t(hi)] >= 20) ++hi;
    // An edge of 500 puts the upper limit at max * 500 / 499, just above the largest value, so
    // that no pixel is rejected for being too bright.
    if (hi >= 499) hi = 500;
  }
  double const low = max * lo / 499.0, high = max * hi / 499.0;
  for (std::size_t i = 0; i < N; ++i) mask[i] = (map[i] < low || map[i] > high) ? 1 : 0;
}

// The order of the steps matters: the mask comes from the unmasked dark and white means, offset
// and gains are then averaged with that mask, and the temporal check runs last because it needs
// the mask and may use the new maps.
bool DetectorCalibration::calibrate() {
  if (m_dark.empty() || m_white.empty()) {
    Log::warn(kCategory, "Calibration needs dark-field frames and at least one white-field level");
    return false;
  }
  int const W = m_dark.front()->width(), H = m_dark.front()->height();
  auto allSized = [&](std::vector<std::unique_ptr<MemImage>> const& frames) {
    return std::all_of(frames.begin(), frames.end(), [&](auto const& f) { return sameSize(*f, W, H); });
  };
  bool sized = allSized(m_dark) && allSized(m_transition) && allSized(m_collimatorSeries);
  for (auto const& level : m_white) sized = sized && allSized(level);
  if (!sized) {
    Log::warn(kCategory, "Calibration frames must all have {} x {} pixels and one channel", W, H);
    return false;
  }
  for (auto const& level : m_white)
    if (level.empty()) {
      Log::warn(kCategory, "A white-field level without frames cannot be calibrated");
      return false;
    }
  std::size_t const N = std::size_t(W) * std::size_t(H);
  bool const wasValid = m_valid;
  std::vector<double> acc(N, 0.0);
  auto work = makeMap<float>(W, H);

  // Switch-on and switch-off of the X-rays in the transition series.
  int on = -1, off = -1;
  std::vector<double> means;
  if (!m_transition.empty()) {
    for (auto const& f : m_transition) {
      double s = 0.0;
      for (std::size_t i = 0; i < N; ++i) s += f->elementAsDouble(i);
      means.push_back(s / double(N));
    }
    double const max = std::max(0.0, *std::max_element(means.begin(), means.end()));
    double const min = *std::min_element(means.begin(), means.end());
    // A switch-on counts only after a dark frame has been seen, so a series that starts bright has
    // none until it has gone dark. Frame means of 50, 50, 3500, 3500, 50 give limits of 1750 and
    // 60, hence on = 2 and off = 4.
    double const bright = 0.5 * max, dark = 1.2 * min;
    bool sawDark = false;
    for (int k = 0; k < int(means.size()); ++k) {
      if (on < 0) {
        if (means[std::size_t(k)] < dark) sawDark = true;
        else if (sawDark && means[std::size_t(k)] > bright) on = k;
      } else if (means[std::size_t(k)] < bright) {
        off = k;
        break;
      }
    }
  }

  m_collimator.reset();
  if (!m_collimatorSeries.empty()) {
    auto running = makeMap<float>(W, H);
    for (std::size_t j = 0; j < m_collimatorSeries.size(); ++j)
      for (std::size_t i = 0; i < N; ++i)
        (*running)[i] = float(((*running)[i] * double(j) + m_collimatorSeries[j]->elementAsDouble(i)) / double(j + 1));
    double mean = 0.0;
    for (std::size_t i = 0; i < N; ++i) mean += (*running)[i];
    // The threshold is half the mean of the averaged image; pixels below it are marked 1 as
    // shadowed. An overall mean of 2000 puts the limit at 1000.
    double const t = 0.5 * mean / double(N);
    m_collimator = makeMap<unsigned char>(W, H);
    for (std::size_t i = 0; i < N; ++i) (*m_collimator)[i] = (*running)[i] < t ? 1 : 0;
  }

  meanFrame(m_dark, N, acc, nullptr);
  for (std::size_t i = 0; i < N; ++i) (*work)[i] = float(acc[i]);
  m_mask = makeMap<unsigned char>(W, H);
  findDefectivePixels(*work, *m_mask);

  // The middle level in the order of the add calls supplies the second histogram check: index 1 of
  // three levels, and also index 1 of two.
  std::size_t const middle = m_white.size() / 2;
  meanFrame(m_white[middle], N, acc, nullptr);
  for (std::size_t i = 0; i < N; ++i) (*work)[i] = float(acc[i]);
  auto whiteMask = makeMap<unsigned char>(W, H);
  findDefectivePixels(*work, *whiteMask);
  std::size_t D = 0;
  for (std::size_t i = 0; i < N; ++i) {
    (*m_mask)[i] = std::max((*m_mask)[i], (*whiteMask)[i]);
    D += (*m_mask)[i] != 0;
  }
  Log::info(kCategory, "{} defective pixels", D);
  // Without this exit the number of good pixels would be 0 and the level computation below would
  // divide by it.
  if (D >= N) {
    Log::warn(kCategory, "Every pixel is defective; no calibration is made");
    return false;
  }

  // The dark mean is taken again, now with the combined mask, so the offset is 0 at masked pixels.
  // The buffer moves into m_offset here and must not be used afterwards.
  meanFrame(m_dark, N, acc, m_mask.get());
  for (std::size_t i = 0; i < N; ++i) (*work)[i] = float(acc[i]);
  m_offset = std::move(work);

  m_gain.clear();
  m_gainLevels.clear();
  double const s = std::sqrt(double(N - D));
  for (auto const& level : m_white) {
    auto G = makeMap<float>(W, H);
    meanFrame(level, N, acc, m_mask.get());
    double sum = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
      if ((*m_mask)[i] != 0) continue;
      float g = float(acc[i] - (*m_offset)[i]);
      // A good pixel with practically no response above the offset gets a gain of 1, which keeps
      // later divisions by it finite.
      if (g < 1e-4f) g = 1.0f;
      (*G)[i] = g;
      sum += g / s;
    }
    m_gain.push_back(std::move(G));
    m_gainLevels.push_back(float(sum / s));
  }

  if (!m_transition.empty()) {
    // Corrected frames only when the object was valid before this run, as a first run has no maps yet.
    m_valid = wasValid;
    if (on >= 0) temporalCheck(on);
    if (off >= 0) temporalCheck(off);
    std::size_t count = 0;
    for (std::size_t i = 0; i < N; ++i) count += (*m_mask)[i] != 0;
    Log::info(kCategory, "{} defective pixels (incl. pixels with abnormal temporal behavior)", count);
  }
  m_valid = true;
  return true;
}

// Compares how each pixel reacts around a switching frame with the typical reaction of the
// detector and marks those whose time course differs. It looks at the shape over time only, since
// both profiles are scaled to unit length first.
void DetectorCalibration::temporalCheck(int t0) {
  int const T = int(m_transition.size());
  // At most 15 frame differences are used, fewer near the end of the series. With 10 frames and t0
  // = 5, end is 9 and the differences belong to frames 5 to 8. The first one needs frame t0 - 1,
  // so a start at 0 is skipped.
  int end = t0 + 15;
  if (end >= T) end = T - 1;
  int const n = end - t0;
  if (n <= 0 || t0 < 1) return;
  std::size_t const N = m_mask->elementCount();
  // One float per pixel and difference is held at once; 15 differences of 992 x 672 pixels take
  // about 40 MB.
  std::vector<std::vector<float>> diff(std::size_t(n), std::vector<float>(N, 0.0f));
  for (int i = 0; i < n; ++i) {
    // Correction works in place, so it is applied to copies and the stored series stays as it was.
    // When the object is not yet valid, correctImage returns false and the raw values are
    // compared.
    auto a = m_transition[std::size_t(t0 + i)]->clone();
    auto b = m_transition[std::size_t(t0 + i - 1)]->clone();
    correctImage(*a);
    correctImage(*b);
    auto& d = diff[std::size_t(i)];
    for (std::size_t p = 0; p < N; ++p)
      if ((*m_mask)[p] == 0) d[p] = float(a->elementAsDouble(p)) - float(b->elementAsDouble(p));
  }
  std::vector<float> ref(std::size_t(n), 0.0f);
  // The reference is the mean of the middle half of the sorted differences, which keeps extreme
  // pixels from shaping the profile they are judged by.
  std::size_t const q = N / 4;
  for (int i = 0; i < n; ++i) {
    std::vector<float> sorted = diff[std::size_t(i)];
    std::sort(sorted.begin(), sorted.end());
    float sum = 0.0f;
    for (std::size_t p = q; p < N - q; ++p) sum += sorted[p];
    ref[std::size_t(i)] = N - 2 * q > 0 ? sum / float(N - 2 * q) : 0.0f;
  }
  float norm = 0.0f;
  for (float v : ref) norm += v * v;
  norm = std::sqrt(norm);
  if (norm > 0.0f)
    for (float& v : ref) v /= norm;
  std::string text;
  for (float v : ref) text += fmt::format("{:.4f} ", v);
  Log::info(kCategory, "Reference profile after X-rays are turned on/off: {}", text);
  long long marked = 0;
#pragma omp parallel for schedule(static) reduction(+ : marked) if ((long long)N >= kParallelPixels)
  for (long long pp = 0; pp < (long long)N; ++pp) {
    std::size_t const p = std::size_t(pp);
    // Pixels marked earlier keep their value, so the check at switch-off does not count those
    // already found at switch-on.
    if ((*m_mask)[p] != 0) continue;
    float len = 0.0f;
    for (int i = 0; i < n; ++i) len += diff[std::size_t(i)][p] * diff[std::size_t(i)][p];
    len = std::sqrt(len);
    // A pixel that never changes has no profile to normalise; skipping it avoids a division by
    // zero.
    if (!(len > 0.0f)) continue;
    double deviation = 0.0;
    // Signs are ignored and the largest single difference decides. If the reference jumps in one
    // frame, its profile is 1, 0, 0 and so on; a pixel needing five equal steps has about 0.447 in
    // each, deviates by 0.553 and is marked.
    for (int i = 0; i < n; ++i)
      deviation = std::max(deviation, double(std::fabs(std::fabs(ref[std::size_t(i)]) - std::fabs(diff[std::size_t(i)][p] / len))));
    if (deviation > 0.1) {
      (*m_mask)[p] = 2;
      ++marked;
    }
  }
  Log::info(kCategory, "Marked {} as defective due to abnormal temporal behavior", marked);
}

// --- synthetic sequence ----------------------------------------------------------------------------

bool DetectorCalibration::generateCalibrationSequence(std::string const& folder, int width, int height, int frames) {
  reset();
  // The planted defects need room: a column, a pixel and two runs of 5 and 11 pixels on one row.
  if (width < 64 || height < 32 || frames < 40 || (long long)width * height > kMaxPixels) {
    Log::warn(kCategory, "A synthetic sequence needs at least 64 x 32 pixels and 40 frames");
    return false;
  }
  std::size_t const N = std::size_t(width) * std::size_t(height);
  // The middle half of the sequence is bright: with 400 frames these are 100 to 299, with the
  // minimum of 40 they are 10 to 29. The planted positions are scaled by integer division, so the
  // dead column 700 becomes 45 at a width of 64.
  int const brightFirst = frames / 4, brightLast = 3 * frames / 4 - 1;
  int const deadColumn = 700 * width / 992;
  std::size_t const deadPixel = std::size_t(398 * width / 992) + std::size_t(width) * std::size_t(22 * height / 672);
  std::size_t const row = std::size_t(width) * std::size_t(67 * height / 672);
  std::size_t const slow0 = row + std::size_t(202 * width / 992), gain0 = slow0 + 14;

  auto reference = makeMap<unsigned char>(width, height);
  std::string const dark = Filesystem::joinPath(folder, "darkfield");
  std::string const white = Filesystem::joinPath(folder, "whitefield/01");
  std::string const full = Filesystem::joinPath(folder, "full_sequence");
  for (std::string const& d : {dark, white, full})
    if (!Filesystem::createDirectories(d)) {
      Log::error(kCategory, "Could not create folder {}", d);
      return false;
    }

  // The fixed seed makes repeated runs with the same arguments write identical frames.
  Random::Pcg64Engine engine(0);
  auto uniform = [&] { return double(engine()) * 0x1p-64; };
  std::unique_ptr<TypedImage<unsigned short>> previous;  // the last dark frame before the switch-on
  bool ok = true;
  for (int k = 0; k < frames; ++k) {
    auto frame = makeMap<unsigned short>(width, height);
    double const mean = (k >= brightFirst && k <= brightLast) ? 3500.0 : 50.0;
    for (std::size_t j = 0; j < N; ++j) {
      double a, b, r;
      // Polar method for normal random numbers: points outside the unit circle are drawn again,
      // and so is r = 0, for which the logarithm and the division below are undefined. The noise
      // has a sigma of 0.5 around the mean.
      do {
        a = 2.0 * uniform() - 1.0;
        b = 2.0 * uniform() - 1.0;
        r = a * a + b * b;
      } while (r > 1.0 || r == 0.0);
      double const z = a * std::sqrt(-2.0 * std::log(r) / r);
      (*frame)[j] = static_cast<unsigned short>(std::clamp(std::trunc(0.5 * z + mean), 0.0, 65535.0));
    }
    (*frame)[deadPixel] = 0;
    (*reference)[deadPixel] = 1;
    for (int y = 0; y < height; ++y) {
      std::size_t const j = std::size_t(deadColumn) + std::size_t(width) * std::size_t(y);
      (*frame)[j] = 0;
      (*reference)[j] = 1;
    }
    int const m = k - brightFirst;
    // Five neighbouring pixels follow the switch-on slowly by blending from the last dark frame to
    // the current one. With 50 before and 3500 after, they show 50 at m = 0, 740 at m = 1 and the
    // full value at m = 5.
    if (m >= 0 && m <= 5 && previous)
      for (std::size_t j = slow0; j < slow0 + 5; ++j) {
        (*frame)[j] = static_cast<unsigned short>(std::trunc((1.0 - m / 5.0) * (*previous)[j] + (m / 5.0) * (*frame)[j]));
        (*reference)[j] = 1;
      }
    // From the eighth bright frame to the end of the sequence, eleven pixels read 5 % too high,
    // 3675 instead of 3500; the dark frames after switch-off are included.
    if (k >= brightFirst + 7)
      for (std::size_t j = gain0; j < gain0 + 11; ++j) {
        (*frame)[j] = static_cast<unsigned short>(std::min(65535.0, std::trunc((*frame)[j] * 1.05)));
        (*reference)[j] = 1;
      }
    std::string const name = fmt::format("frame{:03d}.raw", k);
    bool const bright = k >= brightFirst && k <= brightLast;
    // The save call stands before the && so that it still runs after an earlier failure.
    ok = frame->save(Filesystem::joinPath(bright ? white : dark, name)) && ok;
    ok = frame->save(Filesystem::joinPath(full, name)) && ok;
    // The move empties the frame pointer and therefore has to follow both saves.
    if (k == brightFirst - 1) previous = std::move(frame);
  }
  ok = reference->save(Filesystem::joinPath(folder, "mask_reference.raw")) && ok;
  if (!ok) Log::error(kCategory, "Could not write every file of the synthetic sequence into {}", folder);
  return ok;
}

}  // namespace Tessarin::CT
