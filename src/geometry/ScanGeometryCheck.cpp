/*
 * Walks a metadata tree from its top-level keys through the generator blocks to the geometry block
 * and returns at the first value that cannot be used, as a message naming it. Values are read
 * through one helper that tells an absent key from an unreadable one, and most absent keys pass.
 * The order matters: the range checks at the end take a missing number as 0 and rely on the
 * earlier loops having refused unreadable and non-finite ones. The overload for a set writes its
 * metadata into a temporary tree, works out whether the frames are computed, and hands both to the
 * tree check.
 */
#include "geometry/ScanGeometryCheck.h"

#include <Eigen/Core>
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <vector>

#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryGenerator.h"

namespace Tessarin::CT {

namespace {

constexpr double kMaxAngleRange = 3600;  // ten turns; beyond it a stored range is corrupt
constexpr double kMaxTilt = 90;          // degrees, excluded
constexpr double kMaxLength = 1e6;       // mm: a kilometre
constexpr double kMaxAngle = 1e6;        // degrees: a stored angle this large has lost its precision

// Matches the word anywhere in the name; the size test merely skips names shorter than its nine
// letters.
bool isGeneratorBlock(std::string const& name) {
  return name.size() >= 9 && name.find("Generator") != std::string::npos;
}

std::string text(double v) { return fmt::format("{}", v); }

/// Reads `key` as T: nullopt when absent; `bad` set when present but not readable as T.
template <typename T>
std::optional<T> value(Properties const* p, char const* key, bool& bad) {
  // Cleared on every call because callers share one flag among many reads; it has to be tested
  // before the next read overwrites it.
  bad = false;
  if (!p || !p->hasParam(key)) return std::nullopt;
  T v{};
  if (!p->param(key, v)) {
    bad = true;
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::string unusableScanGeometry(Properties const& tree, int frameCount, bool computed) {
  bool bad = false;
  // Top-level keys of the metadata.
  for (char const* key : {"globalScaling", "i0", "reconSize"}) {
    auto v = value<double>(&tree, key, bad);
    if (bad) return std::string(key) + " '" + tree.paramText(key).value_or(std::string()) + "' is not a number";
    if (!v) continue;
    // Comes before the comparisons below, since NaN is neither equal to 0 nor below it and would
    // pass them.
    if (!std::isfinite(*v)) return std::string(key) + " is " + text(*v) + " (must be a finite number)";
    if (std::string_view(key) == "globalScaling" && *v == 0)
      return "globalScaling is 0 (must be a finite number other than 0)";
    // A negative globalScaling passes, while i0 and reconSize may be 0 but not below.
    if (std::string_view(key) != "globalScaling" && *v < 0)
      return std::string(key) + " is " + text(*v) + " (must be 0 or above)";
  }

  // Codes and flags: a value outside them would be taken as some other mode, or warned about and replaced.
  if (auto mode = value<long long>(&tree, "intensityMode", bad); bad || (mode && *mode != 0 && *mode != 1))
    return "intensityMode '" + tree.paramText("intensityMode").value_or(std::string()) +
           "' is not 0 (intensities) or 1 (line integrals)";
  // Only readability matters here, so the value is dropped and just the flag is tested.
  for (char const* key : {"usingLegacyGeometry", "generatorUsesSelection"})
    if (value<bool>(&tree, key, bad); bad)
      return std::string(key) + " '" + tree.paramText(key).value_or(std::string()) + "' is not a bool (0 or 1)";

  // Generators: the count, their kinds and the selection.
  std::vector<Properties const*> generators;
  for (Properties const* child : tree.subProperties())
    if (child->name() != "Geometry" && child->name() != "Recon3DPars" && isGeneratorBlock(child->name()))
      generators.push_back(child);
  if (tree.hasParam("numGenerators")) {
    // Read as a signed number, so a stored -1 is compared and reported as -1.
    auto count = value<long long>(&tree, "numGenerators", bad);
    if (bad || !count)
      return "numGenerators '" + tree.paramText("numGenerators").value_or(std::string()) + "' is not a count";
    if (*count != static_cast<long long>(generators.size()))
      return fmt::format("numGenerators is {} but the metadata holds {} generator blocks", *count, generators.size());
  }
  for (Properties const* g : generators) {
    std::string const kind = g->get<std::string>("id");
    // The answer depends on what is registered with the factory at the time of the call, so the
    // same tree can pass in one process and fail in another.
    if (!geometryGeneratorFactory().hasType(kind))
      return g->name() + "/id '" + kind + "' is no generator kind that a loaded plug-in provides";
  }
  // An absent or empty selection passes. The name is matched against the names of the blocks, not
  // their kinds.
  if (auto selected = value<std::string>(&tree, "selectedGenerator", bad); selected && !selected->empty()) {
    bool found = false;
    for (Properties const* g : generators) found = found || g->name() == *selected;
    if (!found) return "selectedGenerator '" + *selected + "' names no generator block of the metadata";
  }

  Properties const* block = tree.subProperties("Geometry");
  // Settled before block falls back to Recon3DPars; after that the pointer no longer tells which
  // of the two was found.
  std::string const prefix = block ? "Geometry/" : "Recon3DPars/";
  if (!block) block = tree.subProperties("Recon3DPars");
  if (!block) return {};
  for (char const* key : {"useMatrices", "useFanBeam"})
    if (value<bool>(block, key, bad); bad)
      return prefix + key + " '" + block->paramText(key).value_or(std::string()) + "' is not a bool (0 or 1)";
  auto number = [&](char const* key) -> std::optional<double> { return value<double>(block, key, bad); };
  // Every key that is read through number() further down must be in this list. Those later reads
  // use value_or(0) or skip an absent value without testing the flag, so an unreadable number
  // would pass there as if it were missing.
  for (char const* key :
       {"sourceDetDistance", "sourcePatDistance", "detSizeX", "detSizeY", "detOffsetX", "detRotation", "detShearX",
        "detShearY", "reconSize", "reconOffsetX", "reconOffsetY", "reconOffsetZ", "reconRotX", "reconRotY",
        "angleStart", "angleRange", "angleTilt", "intensityScale"}) {
    auto v = number(key);
    if (bad) return prefix + key + " '" + block->paramText(key).value_or(std::string()) + "' is not a number";
    if (v && !std::isfinite(*v)) return prefix + key + " is " + text(*v);
  }
  if (auto c = value<Eigen::Vector3d>(block, "isoMatRotCtr", bad); bad || (c && !c->allFinite()))
    return prefix + "isoMatRotCtr '" + block->paramText("isoMatRotCtr").value_or(std::string()) +
           "' is not three finite numbers";
  auto angles = value<std::vector<double>>(block, "angles", bad);
  if (bad) return prefix + "angles is not a list of numbers";
  if (angles)
    for (std::size_t i = 0; i < angles->size(); ++i)
      if (!std::isfinite((*angles)[i])) return prefix + fmt::format("angles holds {} for frame {}", (*angles)[i], i);
  auto offsets = value<std::vector<Eigen::Vector3d>>(block, "offsets", bad);
  if (bad) return prefix + "offsets is not a list of 3-vectors";
  if (offsets)
    for (std::size_t i = 0; i < offsets->size(); ++i)
      if (!(*offsets)[i].allFinite()) return prefix + fmt::format("offsets holds a value that is not finite for frame {}", i);

  // From here on 0 stands for an absent key as well as a stored 0. These four checks therefore
  // refuse only negative values, which lets a set without distances through.
  double const sdd = number("sourceDetDistance").value_or(0);
  double const spd = number("sourcePatDistance").value_or(0);
  double const width = number("detSizeX").value_or(0);
  double const height = number("detSizeY").value_or(0);
  if (sdd < 0) return prefix + "sourceDetDistance is " + text(sdd) + " (must be above 0)";
  if (spd < 0) return prefix + "sourcePatDistance is " + text(spd) + " (must be above 0)";
  if (width < 0) return prefix + "detSizeX is " + text(width) + " (must be above 0)";
  if (height < 0) return prefix + "detSizeY is " + text(height) + " (must be above 0)";
  // One given distance is enough to demand the rest: with sourcePatDistance 500 and no
  // sourceDetDistance, the latter is refused as 0. With both at 0 the block is skipped, list
  // lengths included.
  if (computed && (sdd != 0 || spd != 0)) {
    if (sdd <= 0) return prefix + "sourceDetDistance is " + text(sdd) + " (must be above 0)";
    if (width <= 0) return prefix + "detSizeX is " + text(width) + " (must be above 0)";
    if (height <= 0) return prefix + "detSizeY is " + text(height) + " (must be above 0)";
    // A list shorter or longer than the frames would be used as far as it goes, the rest from the range.
    if (angles && !angles->empty() && frameCount >= 0 && angles->size() != std::size_t(frameCount))
      return prefix + fmt::format("angles holds {} entries for {} frames", angles->size(), frameCount);
    // An empty list passes, and a negative frameCount skips the comparison, where the cast would
    // turn it into a huge size. With 361 frames, 360 entries are refused.
    if (offsets && !offsets->empty() && frameCount >= 0 && offsets->size() != std::size_t(frameCount))
      return prefix + fmt::format("offsets holds {} entries for {} frames", offsets->size(), frameCount);
  }
  // Compared only when both distances are given, as a missing one reads as 0. For a detector at
  // 1500, an axis at 1000 or exactly 1500 passes and one at 1600 is refused.
  if (spd > 0 && sdd > 0 && spd > sdd)
    return prefix + "sourcePatDistance " + text(spd) + " is above sourceDetDistance " + text(sdd) +
           " (the rotation axis lies between source and detector)";
  if (double const size = number("reconSize").value_or(0); size < 0)
    return prefix + "reconSize is " + text(size) + " (must be 0, for the default, or above)";
  // The limit holds in both directions and is itself allowed: -3600 and 3600 pass, -3601 does not.
  if (double const range = number("angleRange").value_or(0); std::abs(range) > kMaxAngleRange)
    return prefix + "angleRange is " + text(range) + " (at most " + text(kMaxAngleRange) + " degrees)";
  // Tested on the optional itself, because value_or(0) would make an absent scale look like a
  // stored 0.
  if (auto scale = number("intensityScale"); scale && *scale == 0) return prefix + "intensityScale is 0";
  // The tilt enters through its tangent: at +-90 degrees or beyond it is no tilt of a detector.
  if (double const tilt = number("angleTilt").value_or(0); !(std::abs(tilt) < kMaxTilt))
    return prefix + "angleTilt is " + text(tilt) + " (must lie between -" + text(kMaxTilt) + " and " +
           text(kMaxTilt) + " degrees)";
  // Lengths beyond any scanner overflow the single-precision matrices the projector uses.
  for (char const* key : {"sourceDetDistance", "sourcePatDistance", "detSizeX", "detSizeY", "detOffsetX", "detShearX",
                          "detShearY", "reconSize", "reconOffsetX", "reconOffsetY", "reconOffsetZ"})
    if (double const v = number(key).value_or(0); std::abs(v) > kMaxLength)
      return prefix + key + " is " + text(v) + " (at most " + text(kMaxLength) + " mm)";
  for (char const* key : {"detRotation", "reconRotX", "reconRotY", "angleStart"})
    if (double const v = number(key).value_or(0); std::abs(v) > kMaxAngle)
      return prefix + key + " is " + text(v) + " (at most " + text(kMaxAngle) + " degrees)";
  return {};
}

std::string unusableScanGeometry(SharedImageSet const& set) {
  ConeBeamMetadata const* meta = ConeBeamMetadata::get(set);
  if (!meta) return {};
  Properties tree("ConeBeamData");
  meta->configuration(&tree);
  // Frames also count as computed when useMatrices is set but no matrix is stored. A set without
  // frames does not, so its list lengths and zero detector sizes are not held against it.
  bool const computed = meta->usingLegacyGeometry && set.size() > 0 &&
                        (!meta->geometry().useMatrices || meta->geometry().projectionMatrices.empty());
  return unusableScanGeometry(tree, set.size(), computed);
}

}  // namespace Tessarin::CT
