/*
 * Stores the geometry and settings of a cone-beam set as one binary block and reads it back. save
 * writes two sizes, the compressed property text, two matrix lists for a legacy geometry and,
 * where needed, a section of per-frame components. load follows the same order through
 * BlockReader, which bounds sizes by the bytes left, and checks what it read before it changes the
 * set. It then creates components, configures the metadata and puts the stored matrices, motion
 * lists and components on top, in that order.
 */
#include "geometry/ConeBeamDataLoader.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/IO/Compression.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/ScanGeometryCheck.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.ConeBeamDataLoader";
constexpr std::int64_t kMaxTextSize = std::int64_t(1) << 30;  // far beyond any real metadata text
constexpr std::int64_t kMatrixBytes = 16 * 8;

// Shifts out the low byte first, so the stored form does not depend on the machine's byte order:
// 258 becomes 02 01 00 00 and -1 becomes FF FF FF FF.
void putInt32(std::string& out, std::int32_t v) {
  auto const u = static_cast<std::uint32_t>(v);
  for (int b = 0; b < 4; ++b) out += static_cast<char>((u >> (8 * b)) & 0xFF);
}

// Works on the bit pattern instead of a printed number, so getDouble returns exactly the value
// stored, with no rounding.
void putDouble(std::string& out, double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  for (int b = 0; b < 8; ++b) out += static_cast<char>((u >> (8 * b)) & 0xFF);
}

// Column by column: k = 13 is row 13 % 4 = 1 of column 13 / 4 = 3. getMatrix uses the same index
// rule, and the two must change together.
void putMatrix(std::string& out, Eigen::Matrix4d const& m) {
  for (int k = 0; k < 16; ++k) putDouble(out, m(k % 4, k / 4));
}

std::int32_t getInt32(unsigned char const* p) {
  // The top byte is widened to unsigned before its shift, since a byte of 128 or more moved up by
  // 24 bits does not fit a signed int.
  std::uint32_t const u = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
  return static_cast<std::int32_t>(u);
}

double getDouble(unsigned char const* p) {
  std::uint64_t u = 0;
  for (int b = 0; b < 8; ++b) u |= std::uint64_t(p[b]) << (8 * b);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

Eigen::Matrix4d getMatrix(unsigned char const* p) {
  Eigen::Matrix4d m;
  for (int k = 0; k < 16; ++k) m(k % 4, k / 4) = getDouble(p + 8 * k);
  return m;
}

constexpr std::uint8_t kHasSource = 1;
constexpr std::uint8_t kHasDetector = 2;
constexpr std::int64_t kSourceBytes = 3 * 8;
// One matrix and two 32-bit integers, 128 + 8 = 136 bytes. With its flag byte a frame's record
// takes 1 byte when empty, 25 with a source, 137 with a detector and 161 with both.
constexpr std::int64_t kDetectorBytes = kMatrixBytes + 2 * 4;

// The per-frame geometry components of one frame, as stored in the frame section.
struct FrameComponents {
  std::optional<Eigen::Vector3d> source;
  std::optional<Eigen::Matrix4d> worldToDetector;
  // Goes with worldToDetector: it is read and applied only for a frame that has a detector record.
  Eigen::Vector2i indexAndRange{-1, -1};
};

bool anyFrameComponent(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i)
    if (SourceDataComponent::get(set, i) || DetectorDataComponent::get(set, i)) return true;
  return false;
}

// Writes the frame count, then per frame a flag byte, the source if present and the detector if
// present. BlockReader::frameSection relies on this order, as records carry no length of their
// own.
void putFrameSection(std::string& out, SharedImageSet const& set) {
  putInt32(out, set.size());
  for (int i = 0; i < set.size(); ++i) {
    SourceDataComponent const* s = SourceDataComponent::get(set, i);
    DetectorDataComponent const* d = DetectorDataComponent::get(set, i);
    out += static_cast<char>((s ? kHasSource : 0) | (d ? kHasDetector : 0));
    if (s)
      for (int k = 0; k < 3; ++k) putDouble(out, s->locationSourceInDetectorSpace.value()[k]);
    if (d) {
      putMatrix(out, d->matrixWorldToDetector.value());
      putInt32(out, d->persistentIndexAndRange.value().x());
      putInt32(out, d->persistentIndexAndRange.value().y());
    }
  }
}

// Gives every frame exactly the stored components (frames stored without one lose it).
void applyFrameSection(SharedImageSet& set, std::vector<FrameComponents> const& frames) {
  // Needs one entry in `frames` per frame of the set; frameSection ensures this by refusing any
  // other count.
  for (int i = 0; i < set.size(); ++i) {
    FrameComponents const& f = frames[static_cast<size_t>(i)];
    if (f.source)
      SourceDataComponent::getOrCreate(set, i).locationSourceInDetectorSpace.setValue(*f.source);
    else
      set.mutableComponents(i).remove<SourceDataComponent>();
    if (f.worldToDetector) {
      DetectorDataComponent& d = DetectorDataComponent::getOrCreate(set, i);
      d.matrixWorldToDetector.setValue(*f.worldToDetector);
      d.persistentIndexAndRange.setValue(f.indexAndRange);
    } else {
      set.mutableComponents(i).remove<DetectorDataComponent>();
    }
  }
}

// Reads the block from a stream whose remaining length, when the stream can tell it, bounds every size.
class BlockReader {
public:
  // Finds the remaining length by seeking to the end and back to the start position. If the stream
  // cannot report a position, m_left keeps its default limit and the length counts as unknown.
  explicit BlockReader(std::istream& in) : m_in(in) {
    auto const pos = in.tellg();
    if (pos != std::streampos(-1)) {
      in.seekg(0, std::ios::end);
      auto const end = in.tellg();
      in.seekg(pos);
      if (end != std::streampos(-1) && end >= pos) {
        m_left = static_cast<std::int64_t>(end - pos);
        m_lengthKnown = true;
      }
    }
    // Clears the end-of-file bit alone. A fail or bad bit stays set, so a broken stream still
    // fails at the first read.
    in.clear(in.rdstate() & ~std::ios::eofbit);
  }

  std::int64_t left() const { return m_left; }
  bool atEnd() {
    if (m_lengthKnown) return m_left == 0;
    // Without a known length m_left is only an upper limit and says nothing about the end, so the
    // next byte is peeked at without being consumed.
    return m_in.peek() == std::char_traits<char>::eof();
  }

  bool bytes(void* data, std::int64_t n) {
    // Tested before reading, so a size beyond the limit fails without touching the stream. m_left
    // shrinks only after a complete read.
    if (n < 0 || n > m_left) return false;
    m_in.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
    if (!m_in || m_in.gcount() != n) return false;
    m_left -= n;
    return true;
  }
  std::optional<std::int32_t> int32() {
    unsigned char b[4];
    if (!bytes(b, 4)) return std::nullopt;
    return getInt32(b);
  }
  /// A count followed by that many matrices; none when the count is negative or exceeds the block.
  std::optional<std::vector<Eigen::Matrix4d>> matrices(std::string& error, char const* what) {
    auto count = int32();
    if (!count) {
      error = std::string("the block ends before the ") + what + " count";
      return std::nullopt;
    }
    // Checked before the buffers are allocated, so a damaged count cannot request memory for data
    // that is not there. With 1000 bytes left, 7 matrices (896 bytes) pass and 8 (1024 bytes) are
    // refused.
    if (*count < 0 || *count * kMatrixBytes > m_left) {
      error = std::string("impossible ") + what + " count " + std::to_string(*count);
      return std::nullopt;
    }
    std::vector<unsigned char> raw(static_cast<size_t>(*count * kMatrixBytes));
    if (!bytes(raw.data(), static_cast<std::int64_t>(raw.size()))) {
      error = std::string("short read of the ") + what;
      return std::nullopt;
    }
    std::vector<Eigen::Matrix4d> out(static_cast<size_t>(*count));
    for (size_t i = 0; i < out.size(); ++i) out[i] = getMatrix(raw.data() + i * kMatrixBytes);
    return out;
  }

  /// The frame section of a set of `frames` frames.
  std::optional<std::vector<FrameComponents>> frameSection(int frames, std::string& error) {
    auto count = int32();
    if (!count) {
      error = "the block ends before the frame count";
      return std::nullopt;
    }
    // Also catches a negative count, because the size of the set is never negative.
    if (*count != frames) {
      error = "the frame section holds " + std::to_string(*count) + " frames, the set " + std::to_string(frames);
      return std::nullopt;
    }
    if (*count > m_left) {  // every record takes at least its flag byte
      error = "impossible frame count " + std::to_string(*count);
      return std::nullopt;
    }
    std::vector<FrameComponents> out(static_cast<size_t>(*count));
    for (int i = 0; i < *count; ++i) {
      std::uint8_t flags = 0;
      // An unknown flag bit is an error, not something to skip: the length of its data is not
      // known, so the following records could not be found.
      if (!bytes(&flags, 1) || (flags & ~(kHasSource | kHasDetector)) != 0) {
        error = "bad or missing record of frame " + std::to_string(i);
        return std::nullopt;
      }
      FrameComponents& f = out[static_cast<size_t>(i)];
      // Sized for the larger detector record; the 24 bytes of a source fit in it too.
      unsigned char raw[kDetectorBytes];
      if (flags & kHasSource) {
        if (!bytes(raw, kSourceBytes)) {
          error = "short read of the source of frame " + std::to_string(i);
          return std::nullopt;
        }
        f.source = Eigen::Vector3d(getDouble(raw), getDouble(raw + 8), getDouble(raw + 16));
      }
      if (flags & kHasDetector) {
        if (!bytes(raw, kDetectorBytes)) {
          error = "short read of the detector of frame " + std::to_string(i);
          return std::nullopt;
        }
        f.worldToDetector = getMatrix(raw);
        f.indexAndRange = Eigen::Vector2i(getInt32(raw + kMatrixBytes), getInt32(raw + kMatrixBytes + 4));
      }
    }
    return out;
  }

private:
  std::istream& m_in;
  // The limit for a stream of unknown length: the two size fields (8 bytes) plus the largest
  // 32-bit count. After both sizes are read it still admits any compressed size an int32 can
  // state.
  std::int64_t m_left = std::numeric_limits<std::int32_t>::max() + std::int64_t(8);
  bool m_lengthKnown = false;
};

SharedImageSet* coneBeamSet(Data* data) {
  auto* set = dynamic_cast<SharedImageSet*>(data);
  return set && Utils::isConeBeamData(*set) ? set : nullptr;
}

// The legacy geometry's per-frame deviations go into the tree's child block "FrameMotion" (docs/formats.md).
constexpr char const* kFrameMotion = "FrameMotion";

/// The legacy geometry's per-frame deviations (what a registration or a motion compensation found), as the
/// block "FrameMotion" of the tree; no block when there are none. Tracking sequences are not stored.
void putFrameMotion(Properties& tree, ConeBeamFramePars const& f) {
  // detAffinePars and isoRelativeMatrices are not tested here, because readFrameMotion accepts
  // them only in the same number as detMotionPars and isoMatrices, so they cannot stand alone.
  bool const any = !f.motionTags.empty() || !f.detMotionPars.empty() || !f.splitAngles.empty() ||
                   !f.isoZoneStarts.empty() || !f.isoReferenceZone.empty() || !f.isoBlockRanges.empty();
  if (!any) return;
  Properties* b = tree.addSubProperties(kFrameMotion);
  if (!f.motionTags.empty()) b->setParam("motionTags", std::vector<int>(f.motionTags.begin(), f.motionTags.end()));
  if (!f.detMotionPars.empty()) b->setParam("detMotionPars", f.detMotionPars);
  if (!f.detAffinePars.empty()) b->setParam("detAffinePars", f.detAffinePars);
  if (!f.splitAngles.empty()) {
    b->setParam("splitAngles", f.splitAngles);
    b->setParam("splitCenter", f.splitCenter);
  }
  if (!f.isoZoneStarts.empty()) {
    b->setParam("isoZoneStarts", f.isoZoneStarts);
    b->setParam("isoMatrices", f.isoMatrices);
  }
  if (!f.isoRelativeMatrices.empty()) b->setParam("isoRelativeMatrices", f.isoRelativeMatrices);
  if (!f.isoReferenceZone.empty()) b->setParam("isoReferenceZone", f.isoReferenceZone);
  if (!f.isoBlockRanges.empty()) {
    std::vector<int> flat;
    // Pairs are stored flat: (0, 9) and (10, 19) become 0, 9, 10, 19. readFrameMotion pairs them
    // up again and refuses an odd number of values.
    for (auto const& [first, last] : f.isoBlockRanges) flat.insert(flat.end(), {first, last});
    b->setParam("isoBlockRanges", flat);
  }
}

template <typename T>
bool allFinite(std::vector<T> const& values) {
  for (T const& v : values)
    if constexpr (std::is_arithmetic_v<T>) {
      // Chosen at compile time: plain numbers go through std::isfinite, matrix and vector elements
      // through their own allFinite. An empty list counts as finite.
      if (!std::isfinite(v)) return false;
    } else if (!v.allFinite()) {
      return false;
    }
  return true;
}

/// Reads the block "FrameMotion" into `out`; the reason when it is not usable (a key that does not parse, a
/// value that is not finite, sizes that do not fit together).
std::string readFrameMotion(Properties const& b, ConeBeamFramePars& out) {
  // A missing key is no error and leaves the value as it was; only a key that is present but does
  // not parse gives a reason.
  auto read = [&b](char const* key, auto& value) {
    return !b.hasParam(key) || b.param(key, value) ? std::string() : std::string("\"") + key + "\" does not parse";
  };
  std::vector<int> tags, blocks;
  std::string why;
  // All keys are read while the list is built, in the order written; the loop then keeps the first
  // reason found.
  for (std::string const& w :
       {read("motionTags", tags), read("detMotionPars", out.detMotionPars), read("detAffinePars", out.detAffinePars),
        read("splitAngles", out.splitAngles), read("splitCenter", out.splitCenter),
        read("isoZoneStarts", out.isoZoneStarts), read("isoMatrices", out.isoMatrices),
        read("isoRelativeMatrices", out.isoRelativeMatrices), read("isoReferenceZone", out.isoReferenceZone),
        read("isoBlockRanges", blocks)})
    if (why.empty()) why = w;
  if (!why.empty()) return why;
  for (int t : tags) {
    if (t != 0 && t != 1) return "\"motionTags\" holds " + std::to_string(t) + ", not 0 or 1";
    out.motionTags.push_back(t == 1);
  }
  // Twelve values describe two frames, thirteen are refused. An empty list passes.
  if (out.detMotionPars.size() % 6 != 0) return "\"detMotionPars\" does not hold six values per frame";
  if (!out.detAffinePars.empty() && out.detAffinePars.size() != out.detMotionPars.size())
    return "\"detAffinePars\" does not hold six values per frame of \"detMotionPars\"";
  if (out.isoMatrices.size() != out.isoZoneStarts.size())
    return "\"isoMatrices\" does not hold one matrix per start of \"isoZoneStarts\"";
  // Starts must rise strictly from 0 or above: 0, 40, 80 passes, while 0, 40, 40 or a negative
  // start is refused.
  for (std::size_t i = 0; i < out.isoZoneStarts.size(); ++i)
    if (out.isoZoneStarts[i] < 0 || (i > 0 && out.isoZoneStarts[i] <= out.isoZoneStarts[i - 1]))
      return "\"isoZoneStarts\" are not ascending frame numbers";
  if (!out.isoRelativeMatrices.empty() && out.isoRelativeMatrices.size() != out.isoMatrices.size())
    return "\"isoRelativeMatrices\" does not hold one matrix per iso zone";
  if (!out.isoReferenceZone.empty() && out.isoReferenceZone.size() != 2)
    return "\"isoReferenceZone\" is not a first and a last frame";
  // An even count is needed by the loop below, which reads blocks[i + 1] for every even i.
  if (blocks.size() % 2 != 0) return "\"isoBlockRanges\" is not a list of first and last frames";
  for (std::size_t i = 0; i < blocks.size(); i += 2) out.isoBlockRanges.emplace_back(blocks[i], blocks[i + 1]);
  if (!allFinite(out.detMotionPars) || !allFinite(out.detAffinePars) || !allFinite(out.splitAngles) ||
      !out.splitCenter.allFinite() || !allFinite(out.isoMatrices) || !allFinite(out.isoRelativeMatrices))
    return "a value is not a finite number";
  return {};
}

}  // namespace

Data* ConeBeamDataLoader::loadInstance(unsigned int typeCode, unsigned int hostArgument) {
  // Bit 128 is masked out because saveType adds it for sets whose allEqual() is false; both
  // variants are created the same way. The 256 that marks timestamps is kept and compared.
  unsigned int const base = typeCode & ~128u;
  if (hostArgument == 0 || (base != kConeBeamType && base != kConeBeamType + 256)) return nullptr;
  std::unique_ptr<SharedImageSet> set = Utils::makeConeBeamData();
  set->properties()->removeParam("topDown");
  // Ownership passes to the caller.
  return set.release();
}

unsigned int ConeBeamDataLoader::saveType(Data const* data) {
  auto const* set = dynamic_cast<SharedImageSet const*>(data);
  if (!set || !Utils::isConeBeamData(*set)) return 0;
  // The two marks add up: a set that has timestamps and whose allEqual() is false gets
  // kConeBeamType + 384.
  return kConeBeamType + (set->allEqual() ? 0 : 128) + (set->hasTimestamps() ? 256 : 0);
}

// Returns 0 when stored, and also when the data is not a cone-beam set, in which case nothing is
// written. A failure returns 1 and sets the stream's fail bit, so a caller that looks only at the
// stream notices it too.
int ConeBeamDataLoader::save(Data* data, std::ostream& out, Progress*) {
  SharedImageSet* set = coneBeamSet(data);
  if (!set) return 0;
  ConeBeamMetadata const* metadata = ConeBeamMetadata::get(*set);
  auto fail = [&](std::string const& what) {
    Log::error(kCategory, "Cannot store the cone-beam metadata of '{}': {}", set->name(), what);
    out.setstate(std::ios::failbit);
    return 1;
  };

  Properties tree("ConeBeamData");
  metadata->configuration(&tree);
  putFrameMotion(tree, metadata->geometry().framePars);
  std::string const text = PropertiesIO::saveToString(tree, 0, "").value_or(std::string());
  if (text.size() > static_cast<size_t>(kMaxTextSize)) return fail("the metadata text is too long");
  std::vector<std::uint8_t> const compressed = IO::compressBuffer(text.data(), text.size());
  if (compressed.empty()) return fail("compression failed");

  // The block is put together in memory and written in one go, so a failure found while building
  // it leaves no partial block in the stream.
  std::string block;
  putInt32(block, static_cast<std::int32_t>(compressed.size()));
  putInt32(block, static_cast<std::int32_t>(text.size()));
  block.append(reinterpret_cast<char const*>(compressed.data()), compressed.size());
  if (metadata->usingLegacyGeometry) {
    ConeBeamGeometry const& g = metadata->geometry();
    for (auto const* list : {&g.projectionMatrices, &g.modelViewMatrices}) {
      // The limit is 2147483647 / 128 = 16777215 matrices per list, which keeps the byte size of a
      // list within a 32-bit integer.
      if (list->size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max() / kMatrixBytes))
        return fail("too many matrices");
      putInt32(block, static_cast<std::int32_t>(list->size()));
      for (Eigen::Matrix4d const& m : *list) putMatrix(block, m);
    }
  }
  // The host file keeps frames but not their components; a modern set's geometry lives in them.
  // Always for a modern set, so that frames without components come back without them.
  if (!metadata->usingLegacyGeometry || anyFrameComponent(*set)) putFrameSection(block, *set);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  if (!out) return fail("the stream failed");
  return 0;
}


// Returns 0 on success or when there is nothing to do, 1 for a damaged block and 2 for a block
// that reads well but holds an unusable geometry. The error returns all come before the first
// change to the set's components or metadata.
int ConeBeamDataLoader::load(unsigned int hostArgument, Data* data, std::istream& in, Progress*) {
  SharedImageSet* set = coneBeamSet(data);
  if (!set || hostArgument == 0) return 0;
  auto fail = [&](std::string const& what) {
    Log::error(kCategory, "Damaged cone-beam block of '{}': {}; the geometry was not loaded.", set->name(), what);
    return 1;
  };

  BlockReader reader(in);
  auto C = reader.int32();
  auto T = reader.int32();
  if (!C || !T) return fail("the block ends before its sizes");
  // Comes before the buffer for the compressed text is allocated, so its size is bounded by the
  // bytes left in the stream.
  if (*C < 0 || *C > reader.left()) return fail("compressed size " + std::to_string(*C) + " exceeds the block");
  // Bounds the stated text size by what that many compressed bytes may inflate to, so a small
  // block cannot claim a huge text.
  if (*T < 0 || *T > kMaxTextSize || static_cast<std::uint64_t>(*T) > IO::maxInflatedSize(std::uint64_t(*C)))
    return fail("impossible text size " + std::to_string(*T));
  std::vector<std::uint8_t> compressed(static_cast<size_t>(*C));
  if (!reader.bytes(compressed.data(), *C)) return fail("short read of the compressed text");
  // The text is a property document: a stream that does not start as one is refused after its first block,
  // before the size it states is inflated.
  bool notXml = false;
  auto startsAsXml = [&notXml](std::uint8_t const* start, std::size_t n) {
    std::size_t i = n >= 3 && start[0] == 0xEF && start[1] == 0xBB && start[2] == 0xBF ? 3 : 0;  // a UTF-8 mark
    while (i < n && (start[i] == ' ' || start[i] == '\t' || start[i] == '\r' || start[i] == '\n')) ++i;
    // A first block of nothing but white space passes, since i then reaches n and there is no
    // character to judge.
    notXml = i < n && start[i] != '<';
    return !notXml;
  };
  auto text = IO::uncompressBuffer(compressed.data(), compressed.size(), static_cast<size_t>(*T), startsAsXml);
  // Asked before `text`, so that a refused start gets its own message instead of the general one
  // about corrupt data.
  if (notXml) return fail("the metadata text does not start as a property document");
  if (!text)
    return fail("the compressed text is corrupt, not of its stated size, or inflates more than " +
                std::to_string(IO::kMaxBufferInflation) + " bytes per byte read");
  std::unique_ptr<Properties> tree =
      PropertiesIO::loadFromString(std::string_view(reinterpret_cast<char const*>(text->data()), text->size()), 0);
  if (!tree) return fail("the metadata text cannot be parsed");

  ConeBeamMetadata* metadata = ConeBeamMetadata::get(*set);
  // The flag is needed before the metadata is configured, because it decides whether the two
  // matrix lists come next in the block. Taking it wrongly would read matrices as a frame section
  // or the reverse.
  bool legacy = metadata->usingLegacyGeometry;
  tree->param("usingLegacyGeometry", legacy);

  std::vector<Eigen::Matrix4d> projections, modelViews;
  std::string error;
  if (legacy) {
    auto p = reader.matrices(error, "projection matrices");
    if (!p) return fail(error);
    auto m = reader.matrices(error, "model-view matrices");
    if (!m) return fail(error);
    projections = std::move(*p);
    modelViews = std::move(*m);
  }
  std::optional<std::vector<FrameComponents>> frames;
  // The frame section is optional: a legacy set without frame components ends right after its
  // matrices. When there is a section, it must end the block exactly.
  if (!reader.atEnd()) {
    frames = reader.frameSection(set->size(), error);
    if (!frames) return fail(error);
    if (!reader.atEnd()) return fail("bytes follow the frame section");
  }
  // Checked when loaded, not when first used: a NaN distance would otherwise surface as "no usable projection
  // matrix" at compute, naming neither the key nor the file. Frames of a legacy set without stored matrices
  // are computed from the parameters.
  bool useMatrices = true;
  if (Properties const* g = tree->subProperties("Geometry")) g->param("useMatrices", useMatrices);
  // True for a legacy set with frames that has no stored projection matrices or has "useMatrices"
  // off. A modern set gives false, whatever that key says.
  bool const computed = legacy && set->size() > 0 && (projections.empty() || !useMatrices);
  if (std::string const why = unusableScanGeometry(*tree, set->size(), computed); !why.empty()) {
    Log::error(kCategory, "The scan geometry of '{}' is not usable: {}; the set was not loaded.", set->name(), why);
    return 2;
  }
  std::optional<ConeBeamFramePars> motion;
  // Parsed into a separate object now and installed after configure, so a bad motion block is
  // refused while the set is still unchanged.
  if (Properties const* block = tree->subProperties(kFrameMotion)) {
    motion.emplace();
    if (std::string const why = readFrameMotion(*block, *motion); !why.empty()) {
      Log::error(kCategory, "The scan geometry of '{}' is not usable: block \"{}\": {}; the set was not loaded.",
                 set->name(), kFrameMotion, why);
      return 2;
    }
  }

  // The selected generator is applied while configuring; it needs the frames' detector components.
  if (frames) {
    for (int i = 0; i < set->size(); ++i)
      if ((*frames)[static_cast<size_t>(i)].worldToDetector) DetectorDataComponent::getOrCreate(*set, i);
  } else if (!legacy) {
    // A block without a frame section: the selected generator rebuilds the frames' components.
    for (int i = 0; i < set->size(); ++i) {
      SourceDataComponent::getOrCreate(*set, i);
      DetectorDataComponent::getOrCreate(*set, i);
    }
  }
  // Must follow the creation of the components above and precede the assignments below, which put
  // the stored values over whatever configuring produced.
  metadata->configure(tree.get());
  // Asks the metadata again instead of using `legacy`, so the matrices go in only if the
  // configured set really uses the legacy geometry.
  if (metadata->usingLegacyGeometry) {
    metadata->geometry().projectionMatrices = std::move(projections);
    metadata->geometry().modelViewMatrices = std::move(modelViews);
  }
  if (motion) metadata->geometry().framePars = std::move(*motion);
  // The stored components win over what the generator recomputed: frames recomputed one by one
  // (generatorUsesSelection) need not match a recomputation of all frames.
  if (frames) applyFrameSection(*set, *frames);
  return 0;
}

}  // namespace Tessarin::CT
