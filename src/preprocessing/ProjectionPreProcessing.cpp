/*
 * Turns raw detector frames into scaled values, in one pass or two. init prepares the run,
 * scheduleFrame queues single frames, and process waits for them and finishes what is left. Each
 * frame passes through processFrame, which hands the pixel arithmetic to convertFrame, then closes
 * defects with applyMask and applies the load transform. The flags scalingFixed and finalPass
 * decide whether a pass writes pixels or just fills frameMin and frameMax, from which process
 * derives the scaling for a second pass. Workers read the scaling fields without a lock, so init
 * and process set them before queueing or after joining the frame tasks.
 */
#include "preprocessing/ProjectionPreProcessing.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Timer.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "preprocessing/LoadTransform.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Tessarin::CT {

namespace {

char const* const kCategory = "CT.ProjectionPreProcessing";
char const* const kTaskText = "Projection are being preprocessed...";

// A missing key leaves the value as it is, so a partial property set changes just the members it
// names.
template <typename T>
void readParam(Properties const* p, char const* key, T& value) {
  if (p->hasParam(key)) p->param(key, value);
}

template <typename... A>
void info(fmt::format_string<A...> f, A&&... args) {
  Log::info(kCategory, f, std::forward<A>(args)...);
}

// Default stream formatting gives six significant digits and drops trailing zeros: 65535.0 prints
// as 65535, 0.123456789 as 0.123457.
std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

// The set is held by reference and its frames are rewritten in place, so it has to outlive this
// object.
ProjectionPreProcessing::ProjectionPreProcessing(SharedImageSet& set) : imageSet(set) {}

ProjectionPreProcessing::~ProjectionPreProcessing() {
  if (ownsMask) delete mask;
  threadPool.reset();
}

void ProjectionPreProcessing::configure(Properties const* p) {
  if (!p) return;
  readParam(p, "loadOrigVal", loadOrigVal);
  // Both keys feed the same member; loadRotateLeft is read second and therefore wins when both are
  // present.
  readParam(p, "loadRotate", loadRotateLeft);
  readParam(p, "loadRotateLeft", loadRotateLeft);
  readParam(p, "loadRotateRight", loadRotateRight);
  readParam(p, "loadFlipHorizontal", loadFlipHorizontal);
  readParam(p, "loadFlipVertical", loadFlipVertical);
  if (loadFlipVertical && loadFlipHorizontal)
    Log::warn("ProjectionPreProcessingAlgorithm",
              "This kind of configuration of the algorithm is known to fail: flipVertical = {}, flipHorizontal = {}",
              int(loadFlipVertical), int(loadFlipHorizontal));
  readParam(p, "loadDownsample", loadDownsample);
  readParam(p, "loadCropping", loadCropping);
  readParam(p, "airValue", airValue);
  readParam(p, "minValue", minValue);
}

void ProjectionPreProcessing::configuration(Properties* p) const {
  if (!p) return;
  p->setParam("loadOrigVal", loadOrigVal);
  p->setParam("loadRotate", loadRotateLeft);
  p->setParam("loadRotateLeft", loadRotateLeft);
  p->setParam("loadRotateRight", loadRotateRight);
  p->setParam("loadFlipHorizontal", loadFlipHorizontal);
  p->setParam("loadFlipVertical", loadFlipVertical);
  p->setParam("loadDownsample", loadDownsample);
  // The optional keys are left out at their neutral values, so their absence means no crop, no air
  // value or no minimum. process() stores the measured range in minValue, so a configuration taken
  // after a run can carry that measured minimum.
  if ((loadCropping.array() != 0).any()) p->setParam("loadCropping", loadCropping);
  if (airValue >= 1) p->setParam("airValue", airValue);
  if (minValue > 1.0) p->setParam("minValue", minValue);
}

void ProjectionPreProcessing::options(bool& rawValues, bool& downsample, int& rotation, int& flip) const {
  rawValues = loadOrigVal;
  downsample = loadDownsample;
  // Mirroring along both axes equals a half turn, so the pair is reported as rotation 3 without a
  // flip, and the quarter-turn flags are not looked at.
  if (loadFlipHorizontal && loadFlipVertical) {
    rotation = 3;
    flip = 0;
    return;
  }
  // A right turn takes precedence when both rotation flags are set, as does the horizontal flip in
  // the line below.
  rotation = loadRotateRight ? 1 : (loadRotateLeft ? 2 : 0);
  flip = loadFlipHorizontal ? 1 : (loadFlipVertical ? 2 : 0);
}

void ProjectionPreProcessing::setOffsetMap(TypedImage<float>* map) {
  if (map) offsetMap = map;
}

// Old means are dropped at once because they no longer match the maps. They are recomputed here if
// a mask is already set, otherwise by init; processFrame refuses frames while the two vectors
// differ in length.
void ProjectionPreProcessing::setGainMaps(std::vector<TypedImage<float>*> const& maps) {
  if (maps.empty()) return;
  gainMaps = maps;
  globalGains.clear();
  if (mask) computeGlobalGain();
}

// Reorders gainMaps and fills globalGains in the same order, so index j means the same map in both
// vectors. convertFrame relies on the ascending order when a value lies outside the range of the
// maps. The pixel count of the first map is used for the whole list.
void ProjectionPreProcessing::computeGlobalGain() {
  if (gainMaps.empty()) return;
  std::size_t const P = gainMaps.front()->pixelCount();
  std::size_t masked = 0;
  if (mask)
    for (std::size_t i = 0; i < std::min(P, mask->pixelCount()); ++i) masked += mask->pointer()[i] != 0;
  // Requiring at least one unmasked pixel keeps N above zero, so the divisions by s below are
  // defined.
  bool const useMask = mask && masked < P;
  if (mask && !useMask) Log::warn(kCategory, "The defect mask marks every pixel; the gains are averaged over all pixels.");
  double const N = double(useMask ? P - masked : P);
  // Dividing by the root of N twice equals dividing by N while keeping the running sum small. For
  // the values 2, 4, 6, 8, s is 2, the sum is 1 + 2 + 3 + 4 = 10, and 10 / 2 gives the mean 5.
  double const s = std::sqrt(N);
  globalGains.assign(gainMaps.size(), 0.0);
  for (std::size_t j = 0; j < gainMaps.size(); ++j) {
    float const* g = gainMaps[j]->pointer();
    std::size_t const n = std::min(P, gainMaps[j]->pixelCount());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (!useMask || (i < mask->pixelCount() && mask->pointer()[i] == 0)) sum += double(g[i]) / s;
    globalGains[j] = sum / s;
  }
  // Sorting indices instead of values lets one permutation rearrange maps and means alike: means
  // 300, 100, 200 give the order 1, 2, 0. The stable sort keeps maps of equal mean in the order
  // they were given.
  std::vector<std::size_t> order(gainMaps.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return globalGains[a] < globalGains[b]; });
  std::vector<TypedImage<float>*> maps;
  std::vector<double> gains;
  for (std::size_t k : order) {
    maps.push_back(gainMaps[k]);
    gains.push_back(globalGains[k]);
  }
  gainMaps = std::move(maps);
  globalGains = std::move(gains);
}

// Replaces the current mask; the new one belongs to this object, while a mask pointer stored
// directly with ownsMask false stays with its owner. The gain means are not refreshed here, init
// recomputes them with the new mask. With a threshold of 1, a 16-bit image marks exactly its zero
// pixels as defective.
void ProjectionPreProcessing::setMask(MemImage const* image, int threshold) {
  if (!image) return;
  if (ownsMask) delete mask;
  auto created = TypedImage<unsigned char>::create(Eigen::Vector3i(image->width(), image->height(), 1));
  mask = created.release();
  ownsMask = true;
  // Stays null for images that are not unsigned 16-bit; the loop then reads each pixel through the
  // slower elementAsDouble.
  auto const* values = image->typed<std::uint16_t>();
  std::int64_t const n = std::int64_t(image->width()) * image->height();
  unsigned char* m = mask->pointer();
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i)
    m[i] = values ? (values->pointer()[i] < threshold ? 1 : 0) : (image->elementAsDouble(std::size_t(i)) < threshold);
}

// Works inwards from the rim of each gap. In a single row 10, _, _, _, 40 the first pass copies 10
// and 40 to the outer gaps and the second sets the middle one to (10 + 40) / 2 = 25.
int ProjectionPreProcessing::applyMask(MemImage* frame, TypedImage<unsigned char> const* mask) {
  if (!frame || !mask) return 0;
  auto* typed = frame->typed<std::uint16_t>();
  int const W = frame->width(), H = frame->height();
  if (!typed || frame->channels() != 1 || frame->slices() != 1 || mask->width() != W || mask->height() != H) {
    Log::error(kCategory, "Gap closing needs a one-channel 16-bit frame of the mask's size; the frame is left as it is.");
    return 0;
  }
  std::size_t const n = std::size_t(W) * H;
  // Two copies of the mask keep the passes apart: neighbours are judged by cur, and filled pixels
  // are cleared in next. A pixel filled in this pass is thus no source until the following one,
  // and the result does not depend on the scan direction.
  std::vector<unsigned char> cur(mask->pointer(), mask->pointer() + n), next(cur);
  std::size_t const K = std::size_t(std::count_if(cur.begin(), cur.end(), [](unsigned char b) { return b != 0; }));
  std::uint16_t* v = typed->pointer();
  std::size_t C = 0;
  while (C < K) {
    std::size_t filled = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        std::size_t i = std::size_t(y) * W + x;
        if (!cur[i]) continue;
        // Four neighbours of at most 65535 add up to 262140, far below the limit of a 32-bit
        // unsigned.
        unsigned sum = 0, count = 0;
        auto take = [&](std::size_t j) {
          if (!cur[j]) {
            sum += v[j];
            ++count;
          }
        };
        if (x > 0) take(i - 1);
        if (x < W - 1) take(i + 1);
        if (y > 0) take(i - W);
        if (y < H - 1) take(i + W);
        if (count == 0) continue;
        v[i] = static_cast<std::uint16_t>(sum / count);
        next[i] = 0;
        ++filled;
      }
    cur = next;
    C += filled;
    if (filled == 0) break;  // what is left has no usable pixel to be filled from
  }
  return int(C);
}

// Values at or above this limit count as saturated in convertFrame and skip the offset and gain
// correction. A depth of 12 gives 4095; a depth outside 1 to 16, such as the default -1, gives the
// full 16-bit range.
double ProjectionPreProcessing::rawMaximum() const {
  if (bitDepth >= 1 && bitDepth <= 16) return std::pow(2.0, bitDepth) - 1.0;
  return 65535.0;
}

// Derives scalingFactor from maxValue and the logarithmic range L = ln(maxValue / minValue), so
// both ends have to be final before the call.
void ProjectionPreProcessing::applyScaling(double L) {
  info("Relative scale of log values {}", number(L));
  ConeBeamMetadata* metadata = Utils::getConeBeamMetadata(imageSet);
  if (!loadOrigVal) {
    // Spreads the range over the 16-bit storage: maxValue maps to 0 and minValue to 65535. A range
    // of 1 to 65535 has L of about 11.09 and a factor of about 5909.
    scalingFactor = 65535.0 / L;
  } else {
    // Gain-corrected values are fractional anyway, so raw mode may stretch them by any real
    // factor.
    if (!gainMaps.empty()) {
      scalingFactor = 65535.0 / maxValue;
      info("Floating-point scaling with factor {}", number(scalingFactor));
    } else if (static_cast<long>(maxValue) < 1) {
      // A maximum below 1 would make the integer division in the next branch divide by zero.
      scalingFactor = 1.0;
    } else {
      // A whole factor keeps the raw integer levels evenly spaced. A maximum of 4095 gives k = 16,
      // and maxTextureValue becomes 65520 / 65535, about 0.9998; a maximum above 32767 up to 65535
      // gives k = 1.
      long k = 65535 / static_cast<long>(maxValue);
      if (k >= 2) info("Integer scaling with factor {}", k);
      scalingFactor = double(k);
    }
    maxTextureValue = maxValue * scalingFactor / 65535.0;
    if (metadata) metadata->p_i0 = maxTextureValue;
    info("Maximum texture value {}", number(maxTextureValue));
  }
  // Frames without contrast (max = min) give L = 0: a scaling of 0 would make the set unusable for any
  // projector and is refused by the native file's reader, so the scaling stays as it was.
  if (metadata && std::isfinite(L) && L > 0) {
    // The base is the value before the first run, so repeated runs do not compound the factor.
    if (!m_globalScalingBase) m_globalScalingBase = metadata->p_globalScaling.value();
    metadata->p_globalScaling = L * (*m_globalScalingBase * 0.3);
  }
}

// Starts a run for n frames. Sizing frameMin also tells process() that the run was prepared, since
// an empty vector makes it call init itself.
void ProjectionPreProcessing::init(int n, bool useThreadPool) {
  if (!gainMaps.empty()) computeGlobalGain();
  frameMin.resize(std::size_t(std::max(n, 0)), 0.0);
  frameMax.resize(std::size_t(std::max(n, 0)), 0.0);
  finalPass = false;
  {
    std::lock_guard lock(m_failureMutex);
    m_failedFrames.clear();
  }
  // In raw mode applyScaling later replaces this 1.0 by the texture value of the maximum.
  if (ConeBeamMetadata* metadata = Utils::getConeBeamMetadata(imageSet)) metadata->p_i0 = loadOrigVal ? 1.0 : 0.0;
  if (bitDepth > 0 || airValue >= 1) {
    // The floor of 1 keeps the quotient below finite. An air value takes precedence over the bit
    // depth: depth 14 alone gives a maximum of 16383, with an air value of 12000 the maximum is
    // 12000.
    minValue = std::max(minValue, 1.0);
    maxValue = airValue > 0 ? double(airValue) : std::pow(2.0, bitDepth) - 1.0;
    applyScaling(std::log(maxValue / minValue));
    scalingFixed = true;
  } else {
    scalingFixed = false;
  }
  if (useThreadPool) {
    // The CPU share the user set for CPU work (OMP_NUM_THREADS, by default every core).
    int threads = std::max(1, omp_get_max_threads());
    // The pool is created last, when the scaling that its tasks read is complete.
    threadPool = std::make_unique<Threading::ThreadPool>(threads);
    info("Using {} threads for pre-processing.", threadPool->numThreads());
  }
}

// The returned future is dropped, because processFrame reports its own errors through
// recordFailure. A task that cannot be queued is recorded the same way, so process() leaves that
// frame out.
void ProjectionPreProcessing::scheduleFrame(int frame) {
  if (!threadPool) return;
  try {
    (void)threadPool->enqueue(&ProjectionPreProcessing::processFrame, this, frame);
  } catch (std::exception const& e) {
    recordFailure(frame, e.what());
  }
}

// Called from worker threads, hence the lock. The log counts frames from 1, the stored index from
// 0.
void ProjectionPreProcessing::recordFailure(int frame, std::string const& why) {
  Log::error(kCategory, "Frame {} is not preprocessed: {}", frame + 1, why);
  std::lock_guard lock(m_failureMutex);
  m_failedFrames.push_back(frame);
}

int ProjectionPreProcessing::status() const {
  std::lock_guard lock(m_failureMutex);
  return m_failedFrames.empty() ? 0 : 1;
}

// Workers append in the order they finish; the copy is sorted because process() and convertAll()
// look frames up by binary search.
std::vector<int> ProjectionPreProcessing::failedFrames() const {
  std::lock_guard lock(m_failureMutex);
  std::vector<int> f = m_failedFrames;
  std::sort(f.begin(), f.end());
  return f;
}

template <typename T>
void ProjectionPreProcessing::convertFrame(TypedImage<T>* frame, bool convert, double& min, double& max,
                                           Mask const* frameMask, Eigen::Vector4i const& region) {
  static_assert(std::is_same_v<T, unsigned short>, "the engine converts 16-bit frames");
  // Start values outside the 16-bit range. A frame without a valid kept pixel returns them
  // unchanged and cannot displace the range of a frame that has one.
  double lo = 1e10, hi = -1e10;
  double const maxV = maxValue, factor = scalingFactor, add = shift;
  bool const raw = loadOrigVal, water = !waterPreCorrectCoeffs.empty();
  int const W = frame->width(), H = frame->height(), Ch = frame->channels();
  std::size_t const count = frame->elementCount();
  std::size_t const P = std::size_t(W) * H;
  double const R = rawMaximum();
  // The correction needs both an offset and a gain map; with just one of them pixels keep their
  // raw value c = v.
  bool const correct = offsetMap && !gainMaps.empty();
  std::size_t const nMaps = gainMaps.size();
  std::vector<float const*> g(nMaps);
  for (std::size_t j = 0; j < nMaps; ++j) g[j] = gainMaps[j]->pointer();
  float const* o = offsetMap ? offsetMap->pointer() : nullptr;
  unsigned char const* m = mask ? mask->pointer() : nullptr;
  T* data = frame->pointer();
  // The converted values go to a buffer first, so a frame whose conversion fails keeps its raw pixels.
  thread_local std::vector<T> out;
  if (convert) out.resize(count);
  // Taken after the resize, which may move the buffer. The buffer belongs to the thread and keeps
  // its capacity from frame to frame.
  T* const dst = out.data();
  std::size_t exceeded = 0;
  int const S = frame->slices();
  for (int z = 0; z < S; ++z)
  for (int y = 0; y < H; ++y) {
  bool const rowKept = y >= region[2] && y < region[3];
  for (int x = 0; x < W; ++x) {
  std::size_t const pix = std::size_t(y) * W + x;
  bool const kept = rowKept && x >= region[0] && x < region[1];
  for (int ch = 0; ch < Ch; ++ch) {
    // Channels are interleaved and slices follow each other: with W = 4, H = 3 and one channel, x
    // = 2, y = 0, z = 1 gives 12 + 2 = 14. The maps are indexed by pix alone, so all slices and
    // channels share them.
    std::size_t const i = ((std::size_t(z) * P + pix) * Ch) + ch;
    double const v = data[i];
    // Defective or masked-out pixels skip the correction and the range but are still converted and
    // stored; applyMask later overwrites the defective ones it can fill.
    bool valid = !m || m[pix] == 0;
    if (valid && frameMask) valid = frameMask->maskValue(Eigen::Vector3i(x, y, z), Eigen::Vector4f(float(v), 0, 0, 0)) != 0;
    double c = v;
    if (valid && v < R && correct) {
      double const off = o[pix];
      double const c0 = off < v ? v - off : 0.0;
      // With v = 1100, offset 100, map value 600 and mean 500 this gives 1000 * 500 / (600 - 100)
      // = 1000.
      if (nMaps == 1) {
        c = c0 * globalGains[0] / (double(g[0][pix]) - off);
      } else {
        int lower = -1, upper = -1;
        if (nMaps == 2) {
          // The search below for two maps: the nearer level on each side, the first map on a tie.
          double const a = g[0][pix], b = g[1][pix];
          if (a <= c0) lower = 0;
          if (b <= c0 && (lower < 0 || b > a)) lower = 1;
          if (a >= c0) upper = 0;
          if (b >= c0 && (upper < 0 || b < a)) upper = 1;
        } else {
          double dl = 0, du = 0;
          for (std::size_t j = 0; j < nMaps; ++j) {
            double gj = g[j][pix];
            if (gj <= c0 && (lower < 0 || c0 - gj < dl)) {
              lower = int(j);
              dl = c0 - gj;
            }
            if (gj >= c0 && (upper < 0 || gj - c0 < du)) {
              upper = int(j);
              du = gj - c0;
            }
          }
        }
        // A value below or above all levels of this pixel is extrapolated from the two maps of
        // lowest or highest mean. At least two maps exist in this branch, so the indices are in
        // range.
        if (lower < 0) {
          lower = 0;
          upper = 1;
        } else if (upper < 0) {
          lower = int(nMaps) - 2;
          upper = int(nMaps) - 1;
        }
        if (lower == upper) {
          // c0 lies on this map's level: its gain alone, the limit of the blend from either side.
          double gain = g[lower][pix];
          if (!(gain > 0)) throw std::runtime_error("Gain is zero");
          c = c0 * globalGains[lower] / gain;
        } else {
          double gl = g[lower][pix], gu = g[upper][pix];
          double span = gu - gl;
          // One bad gain gives up the whole frame, not just the pixel; processFrame catches the
          // exception and records the frame.
          if (span == 0 || std::isnan(span) || gu <= 0 || gl <= 0) throw std::runtime_error("Gain is zero");
          // Each map's factor is its mean over its local value, weighted by closeness to c0. With
          // gl = 1000 (mean 1100), gu = 2000 (mean 2000) and c0 = 1500 the blend is 0.5 * 1 + 0.5
          // * 1.1 = 1.05, so c = 1575.
          c = c0 * ((c0 - gl) / span * globalGains[upper] / gu + (gu - c0) / span * globalGains[lower] / gl);
        }
      }
      // Extrapolation can make a weight negative and push c below zero or beyond the raw maximum.
      c = std::clamp(c, 0.0, R);
    }
    if (valid && kept) {
      // The argument order matters: with a NaN as second argument std::min and std::max return the
      // first, so a NaN pixel leaves the range alone.
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    if (!convert) continue;
    double result;
    double const t = c + add;
    if (raw) {
      result = std::clamp(t * factor, 0.0, 65535.0);
    } else if (t < 1.0) {
      // Stands for the strongest attenuation and keeps zero and negative values away from the
      // logarithm.
      result = 65535.0;
    } else {
      // With maxValue 4095 and minValue 1 the factor is about 7879, so t = 409.5 gives ln(10) *
      // 7879, about 18142. A pixel brighter than maxValue turns negative and is clamped to 0.
      result = factor * std::log(maxV / t);
      if (result > 65535.5 || result < 0) {
        exceeded += valid;
        result = std::clamp(result, 0.0, 65535.0);
      }
      // The coefficients run from the constant term upwards: 0, 0.9, 0.1 at u = 0.5 give 0.45 +
      // 0.025 = 0.475. Raw output and pixels with t below 1 do not pass through here.
      if (water) {
        double u = double(float(result / 65535.0)), p = 0.0, power = 1.0;
        for (double a : waterPreCorrectCoeffs) {
          p += a * power;
          power *= u;
        }
        result = std::clamp(65535.0 * p, 0.0, 65535.0);
      }
    }
    // A NaN pixel (a NaN dark, flat or gain value) stores as 0 in integer frames.
    if constexpr (std::is_integral_v<T>)
      dst[i] = std::isnan(result) ? T(0) : static_cast<T>(std::min(result, 65535.0));
    else
      dst[i] = static_cast<T>(std::min(result, 65535.0));
  }
  }
  }
  min = lo;
  max = hi;
  if (convert) std::copy(dst, dst + count, data);
  if (exceeded) info("Warning: {} values exceeded valid range", exceeded);
}

// Runs on pool threads, in the OpenMP loop or directly from process(). Standard exceptions end in
// recordFailure, because one that left an OpenMP loop body would terminate the program.
void ProjectionPreProcessing::processFrame(int i) {
  try {
    SharedImage* frame = nullptr;
    std::shared_ptr<Mask> frameMask;
    {
      // The lookup is locked because the set may still be growing; the shared pointer keeps the
      // frame's mask alive during the conversion, which runs unlocked.
      std::lock_guard lock(frameMutex);
      frame = imageSet.get(i);
      if (frame) frameMask = frame->mask();
    }
    if (!frame || i < 0) throw std::runtime_error("the set holds no such frame");
    MemImage* mem = frame->mem();
    auto* typed = mem ? mem->typed<unsigned short>() : nullptr;
    if (!typed) throw std::runtime_error("the frame holds no unsigned 16-bit pixels");
    std::size_t const P = std::size_t(typed->width()) * typed->height();
    // convertFrame indexes the maps without bounds checks, so each must hold exactly one slice's
    // worth of pixels.
    auto fits = [&](MemImage const* map) { return !map || map->pixelCount() == P; };
    bool mapsFit = fits(offsetMap) && fits(mask);
    for (auto* g : gainMaps) mapsFit = mapsFit && fits(g);
    if (!mapsFit) throw std::runtime_error("a calibration map or the defect mask differs in size from the frame");
    if (globalGains.size() != gainMaps.size()) throw std::runtime_error("the gain maps have no global gains");

    Preprocessing::LoadTransform transform;
    transform.cropping = loadCropping;
    transform.downsample = loadDownsample;
    transform.rotateLeft = loadRotateLeft;
    transform.rotateRight = loadRotateRight;
    transform.flipHorizontal = loadFlipHorizontal;
    transform.flipVertical = loadFlipVertical;
    // Checked before any pixel is written, so an impossible crop leaves the frame raw.
    if (std::string why = transform.checkCrop(typed->width(), typed->height()); !why.empty()) throw std::runtime_error(why);
    Eigen::Vector3i size, offset;
    Preprocessing::cropBox(transform, typed->width(), typed->height(), size, offset);
    // Half-open bounds in raw frame coordinates: offset 10 and size 100 give 10 to 110. They keep
    // a border that will be cropped away from influencing the range.
    Eigen::Vector4i region(offset[0], offset[0] + size[0], offset[1], offset[1] + size[1]);

    bool const convert = finalPass || scalingFixed;
    double lo = 0, hi = 0;
    convertFrame(typed, convert, lo, hi, frameMask.get(), region);
    // The final pass must not overwrite the measured ranges. The size test covers frames beyond
    // the count given to init.
    if (!finalPass && std::size_t(i) < frameMin.size()) {
      frameMin[std::size_t(i)] = lo;
      frameMax[std::size_t(i)] = hi;
    }
    if (!convert) return;
    frame->setDirtyMem();
    // The gaps are closed before the transform, because the mask has the layout of the raw frame
    // and would no longer fit after a crop, turn or downsampling.
    if (mask) {
      int closed = applyMask(typed, mask);
      if (i == 0) info("Closed {} gaps", closed);
      frame->setDirtyMem();
    }
    if (!Preprocessing::applyLoadTransform(*frame, transform)) throw std::runtime_error("the frame could not be transformed");
  } catch (std::exception const& e) {
    recordFailure(i, e.what());
  }
}

// The skip list must be sorted ascending for the binary search.
void ProjectionPreProcessing::convertAll(Progress* progress, bool checkCancel, bool& cancelled,
                                         std::vector<int> const& skip) {
  int const n = imageSet.size();
  Progress::Task task(progress, n, kTaskText);
  bool seen = false;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i) {
    if (omp_get_thread_num() == 0) {
      // The static schedule gives thread 0 the first block, so its index times the thread count
      // estimates the total: i = 10 with 4 threads reports step 40. As no other thread writes
      // seen, it needs no lock.
      task.setCurrentStep(std::min(n, i * omp_get_num_threads()));
      if (checkCancel && task.wasCanceled()) seen = true;
    }
    if (!std::binary_search(skip.begin(), skip.end(), i)) processFrame(i);
  }
  cancelled = seen;
}

void ProjectionPreProcessing::process(Progress* progress) {
  int const n = imageSet.size();
  if (n == 0) return;
  // After the join no task is writing frameMin, frameMax or the failure list any more.
  if (threadPool) threadPool->join();
  if (frameMin.empty()) {
    init(n, false);
    Timer timer;
    bool cancelled = false;
    convertAll(progress, true, cancelled, {});
    if (cancelled) return;
    info("Computation time {} ms", number(timer.getPassedMs()));
  } else if (frameMin.size() < std::size_t(n)) {
    // Frames beyond those init was told about were never scheduled: run them now.
    Log::warn(kCategory, "{} frames arrived for a run prepared for {}.", n, frameMin.size());
    std::size_t const first = frameMin.size();
    frameMin.resize(std::size_t(n), 0.0);
    frameMax.resize(std::size_t(n), 0.0);
    for (int i = int(first); i < n; ++i) processFrame(i);
  }
  std::vector<int> failed = failedFrames();
  // A failed frame may still hold the initial range 0 to 0, which would pull the overall minimum
  // down to zero.
  auto usable = [&](int i) { return !std::binary_search(failed.begin(), failed.end(), i); };
  double lo = 0, hi = 0;
  int loFrame = -1, hiFrame = -1;
  for (int i = 0; i < n; ++i) {
    if (!usable(i)) continue;
    if (loFrame < 0 || frameMin[std::size_t(i)] < lo) {
      lo = frameMin[std::size_t(i)];
      loFrame = i;
    }
    if (hiFrame < 0 || frameMax[std::size_t(i)] > hi) {
      hi = frameMax[std::size_t(i)];
      hiFrame = i;
    }
  }
  if (loFrame < 0) {
    Log::error(kCategory, "No frame could be preprocessed.");
    return;
  }
  info("Overall Range {} (frame {}) - {} (frame {})", number(lo), loFrame + 1, number(hi), hiFrame + 1);
  minValue = lo;
  maxValue = hi;
  // With a fixed scaling the frames were already converted while they were measured; a second pass
  // would convert them twice.
  if (scalingFixed) return;
  shift = 0;
  // Zero has no logarithm, so intensities move up by one: 0 to 4000 becomes 1 to 4001, and
  // convertFrame adds the same shift to each pixel.
  if (!loadOrigVal && lo == 0) {
    maxValue = hi + 1;
    minValue = 1;
    shift = 1;
    info("Warning: Zero intensity present, shifting values!");
  }
  // A minimum between 0 and 1 counts as 1, matching convertFrame, which stores 65535 for anything
  // below 1.
  double const L = std::log(maxValue / std::max(minValue, 1.0));
  applyScaling(L);
  // Switches processFrame from measuring to converting, so it has to follow applyScaling and
  // precede the pass.
  finalPass = true;
  Timer timer;
  // Stays false, since this pass does not ask for cancellation: stopping midway would leave raw
  // and converted frames mixed in the set.
  bool cancelled = false;
  // Frames whose range pass failed keep their raw pixels.
  convertAll(progress, false, cancelled, failed);
  info("Processing time {} ms", number(timer.getPassedMs()));
}

template void ProjectionPreProcessing::convertFrame<unsigned short>(TypedImage<unsigned short>*, bool, double&, double&,
                                                                   Mask const*, Eigen::Vector4i const&);

}  // namespace Tessarin::CT
