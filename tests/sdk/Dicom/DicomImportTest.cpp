// The host's DICOM import with a plain image loader: pixel formats (8/16 bits, signed with fewer stored bits,
// planar RGB, RLE-compressed), the modality LUT and spacing, series order by instance number, and what is
// skipped or refused.
#include "Dicom/DicomImport.h"
#include "Dicom/IOD_Registry.h"
#include "Dicom/ImageIOD.h"
#include "Dicom/ParserStack.h"
#include "Dicom/SequenceDepth.h"

#include <gtest/gtest.h>

#include "Dicom/ContainerWalk.h"

#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcrledrg.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <mutex>

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "support/DicomFixture.h"
#include "support/DicomHostile.h"
#include "support/DicomNesting.h"

using namespace Tessarin;
using Tessarin::test::DicomFixture;
using Tessarin::test::DicomTempDir;

namespace {

constexpr char const* kTestUid = "1.2.826.0.1.3680043.10.999.1";
constexpr char const* kMrUid = "1.2.840.10008.5.1.4.1.1.4";
constexpr char const* kCtUid = "1.2.840.10008.5.1.4.1.1.2";

void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dicom::IOD_Registry::registerLoaderIOD<Dicom::MultiFrameImageIOD>(kTestUid);
    // The hostile files are X-ray objects; the real files of the fuzz seeds include MR and CT.
    for (char const* uid : {Tessarin::test::kXaUid, kMrUid, kCtUid})
      Dicom::IOD_Registry::registerLoaderIOD<Dicom::MultiFrameImageIOD>(uid);
  });
}

Dicom::ImportResult importPaths(std::vector<std::string> const& paths) {
  registerOnce();
  Log::ScopedCapture quiet;
  return Dicom::DicomImport::load(paths);
}

double at(SharedImageSet const& set, int frame, int x, int y, int c = 0) {
  MemImage const* m = set.mem(frame);
  return m->elementAsDouble((static_cast<size_t>(y) * m->width() + x) * m->channels() + c);
}

}  // namespace

TEST(DicomImport, PixelFormats) {
  DicomTempDir dir;
  {  // 8-bit unsigned
    DicomFixture f(kTestUid, 3, 2);
    f.dataset().putAndInsertUint16(DCM_BitsAllocated, 8);
    f.dataset().putAndInsertUint16(DCM_BitsStored, 8);
    Uint8 const px[6] = {0, 1, 2, 250, 254, 255};
    f.dataset().putAndInsertUint8Array(DCM_PixelData, px, 6);
    ASSERT_TRUE(f.save(dir.file("u8.dcm")));
    auto r = importPaths({dir.file("u8.dcm")});
    ASSERT_TRUE(r.ok()) << r.errors[0];
    SharedImageSet const& s = *r.series[0].set;
    EXPECT_EQ(s.get(0)->descriptor().pixelType(), PixelType::UByte);
    EXPECT_EQ(at(s, 0, 2, 0), 2);
    EXPECT_EQ(at(s, 0, 2, 1), 255);
  }
  {  // 16-bit signed, 12 bits stored: the unused high bits are dropped and the sign extended
    DicomFixture f(kTestUid, 2, 1);
    f.dataset().putAndInsertUint16(DCM_PixelRepresentation, 1);
    f.dataset().putAndInsertUint16(DCM_BitsStored, 12);
    Uint16 const px[2] = {0x0FFB, 0xF00B};
    f.dataset().putAndInsertUint16Array(DCM_PixelData, px, 2);
    ASSERT_TRUE(f.save(dir.file("s12.dcm")));
    auto r = importPaths({dir.file("s12.dcm")});
    ASSERT_TRUE(r.ok()) << r.errors[0];
    SharedImageSet const& s = *r.series[0].set;
    EXPECT_EQ(s.get(0)->descriptor().pixelType(), PixelType::Short);
    EXPECT_EQ(at(s, 0, 0, 0), -5);
    EXPECT_EQ(at(s, 0, 1, 0), 11);
  }
  {  // RGB, colour planes one after the other
    DicomFixture f(kTestUid, 2, 1);
    f.dataset().putAndInsertUint16(DCM_BitsAllocated, 8);
    f.dataset().putAndInsertUint16(DCM_BitsStored, 8);
    f.dataset().putAndInsertUint16(DCM_SamplesPerPixel, 3);
    f.dataset().putAndInsertUint16(DCM_PlanarConfiguration, 1);
    f.set(DCM_PhotometricInterpretation, "RGB");
    Uint8 const px[6] = {10, 11, 20, 21, 30, 31};  // R R G G B B
    f.dataset().putAndInsertUint8Array(DCM_PixelData, px, 6);
    ASSERT_TRUE(f.save(dir.file("rgb.dcm")));
    auto r = importPaths({dir.file("rgb.dcm")});
    ASSERT_TRUE(r.ok()) << r.errors[0];
    SharedImageSet const& s = *r.series[0].set;
    EXPECT_EQ(s.get(0)->descriptor().channels(), 3);
    EXPECT_EQ(at(s, 0, 1, 0, 0), 11);
    EXPECT_EQ(at(s, 0, 1, 0, 1), 21);
    EXPECT_EQ(at(s, 0, 1, 0, 2), 31);
  }
}

TEST(DicomImport, CompressedFramesDecodeToTheStoredValues) {
  DicomTempDir dir;
  DicomFixture f(kTestUid, 7, 5, 3);
  DcmRLEEncoderRegistration::registerCodecs();
  ASSERT_TRUE(f.dataset().chooseRepresentation(EXS_RLELossless, nullptr).good());
  ASSERT_TRUE(f.save(dir.file("rle.dcm"), EXS_RLELossless));
  DcmRLEEncoderRegistration::cleanup();
  auto r = importPaths({dir.file("rle.dcm")});
  ASSERT_TRUE(r.ok()) << r.errors[0];
  SharedImageSet const& s = *r.series[0].set;
  ASSERT_EQ(s.size(), 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(at(s, k, 6, 4), Tessarin::test::pixelValue(0, k, 6, 4));
}

TEST(DicomImport, IntensityMappingSpacingAndSeriesOrder) {
  DicomTempDir dir;
  for (int i : {2, 1}) {
    DicomFixture f(kTestUid, 4, 3, 1, 100 * i);
    f.set(DCM_InstanceNumber, std::to_string(i)).set(DCM_RescaleSlope, "2").set(DCM_RescaleIntercept, "-1024")
        .set(DCM_PixelSpacing, "0.2\\0.3");
    ASSERT_TRUE(f.save(dir.file("i" + std::to_string(3 - i) + ".dcm")));  // file names in the other order
  }
  std::ofstream(dir.file("notes.txt")) << "not DICOM";
  auto r = importPaths({dir.path()});
  ASSERT_TRUE(r.ok()) << r.errors[0];
  ASSERT_EQ(r.series.size(), 1u);
  SharedImageSet const& s = *r.series[0].set;
  ASSERT_EQ(s.size(), 2);
  EXPECT_EQ(at(s, 0, 0, 0), 100);  // instance 1 first
  EXPECT_EQ(at(s, 1, 0, 0), 200);
  ImageDescriptor const& d = s.get(0)->descriptor();
  EXPECT_DOUBLE_EQ(1000 / d.scale() - d.shift(), 2 * 1000 - 1024);
  EXPECT_DOUBLE_EQ(d.spacing().x(), 0.3);  // column spacing
  EXPECT_DOUBLE_EQ(d.spacing().y(), 0.2);  // row spacing
}

TEST(DicomImport, RefusalsNameTheFile) {
  DicomTempDir dir;
  std::ofstream(dir.file("plain.txt")) << "not DICOM";
  DicomFixture unknown("1.2.840.10008.5.1.4.1.1.128", 2, 2);  // no loader for this class here
  ASSERT_TRUE(unknown.save(dir.file("ct.dcm")));
  DicomFixture huge(kTestUid, 2, 2);
  huge.set(DCM_NumberOfFrames, "2000000000");
  ASSERT_TRUE(huge.save(dir.file("huge.dcm")));
  struct Case {
    std::string path;
    char const* text;
  };
  for (Case const& c : {Case{dir.file("plain.txt"), "not a readable DICOM file"},
                        Case{dir.file("ct.dcm"), "no loader reads SOP class 1.2.840.10008.5.1.4.1.1.128"},
                        Case{dir.file("huge.dcm"), "Pixel data holds 8 bytes; 2000000000 frames"},
                        Case{dir.file("missing.dcm"), "no such file or folder"}}) {
    auto r = importPaths({c.path});
    EXPECT_FALSE(r.ok());
    ASSERT_FALSE(r.errors.empty());
    EXPECT_NE(r.errors[0].find(c.text), std::string::npos) << r.errors[0];
    EXPECT_NE(r.errors[0].find(c.path), std::string::npos) << r.errors[0];
  }
}

namespace {

/// A readable file with `depth` nested sequences of undefined length appended after the pixel data (the
/// digital signatures sequence, which may nest), in explicit or implicit VR little endian.
std::string nestedFile(DicomTempDir& dir, std::string const& name, int depth, bool explicitVr) {
  DicomFixture f(kTestUid, 2, 2);
  std::string const path = dir.file(name);
  EXPECT_TRUE(f.save(path, explicitVr ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit));
  std::string const sequence = explicitVr ? std::string("\xFA\xFF\xFA\xFFSQ\0\0\xFF\xFF\xFF\xFF", 12)
                                          : std::string("\xFA\xFF\xFA\xFF\xFF\xFF\xFF\xFF", 8);
  std::string const item("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8);
  std::string const itemEnd("\xFE\xFF\x0D\xE0\0\0\0\0", 8), sequenceEnd("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
  std::string bytes;
  for (int i = 0; i < depth; ++i) bytes += sequence + item;
  for (int i = 0; i < depth; ++i) bytes += itemEnd + sequenceEnd;
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  return path;
}

}  // namespace

// Sequences nested 10,000 deep (a few hundred KB) would exhaust the DICOM parser's stack: the import measures
// the nesting first and refuses the file by name; real nesting depths load.
TEST(DicomImport, DeeplyNestedSequencesAreRefusedBeforeParsing) {
  DicomTempDir dir;
  struct Case {
    int depth;
    bool explicitVr;
    bool refused;
  };
  for (Case const& c : {Case{3, true, false}, Case{Dicom::kMaxSequenceDepth, true, false},
                        Case{Dicom::kMaxSequenceDepth + 1, true, true}, Case{10000, true, true},
                        Case{3, false, false}, Case{10000, false, true}}) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.explicitVr ? " explicit" : " implicit"));
    std::string const path =
        nestedFile(dir, "n" + std::to_string(c.depth) + (c.explicitVr ? "e" : "i") + ".dcm", c.depth, c.explicitVr);
    EXPECT_EQ(Dicom::sequenceDepth(path), std::min(c.depth, Dicom::kMaxSequenceDepth + 1));
    auto r = importPaths({path});
    if (c.refused) {
      ASSERT_FALSE(r.errors.empty());
      EXPECT_NE(r.errors[0].find(path + ": sequences nest deeper than 64 levels"), std::string::npos) << r.errors[0];
    } else {
      EXPECT_TRUE(r.ok()) << (r.errors.empty() ? std::string() : r.errors[0]);
    }
  }
}

// Encodings a walk of the element headers has to read as the library reads them, or else decline: a deflated
// data set, a transfer syntax padded past 64 bytes, an element whose VR is not two capital letters, and
// deflated data sets behind meta groups the library reads its own way (two transfer syntaxes, an unknown VR
// or an empty sequence before it, padding of 1,100 NULs or spaces, the JPIP deflated syntax). Each nests
// 10,000 or 20,000 deep in a few KB (enough to exhaust the parser's stack) and is refused by name; 10 deep it
// loads.
TEST(DicomImport, DeepNestingIsRefusedInEveryEncoding) {
  using Tessarin::test::Nesting;
  DicomTempDir dir;
  for (Nesting n : {Nesting::Explicit, Nesting::Implicit, Nesting::Deflated, Nesting::LongSyntaxUid,
                    Nesting::LowerCaseVr, Nesting::DigitVr, Nesting::TwoSyntaxes, Nesting::UnknownMetaVr,
                    Nesting::MetaSequence, Nesting::NulPaddedSyntax, Nesting::SpacePaddedSyntax,
                    Nesting::JpipDeflate}) {
    for (int depth : {10, 20000}) {
      std::string const name = std::string(Tessarin::test::nestingName(n)) + std::to_string(depth) + ".dcm";
      SCOPED_TRACE(name);
      DicomFixture f(kTestUid, 2, 2);
      std::string const path = Tessarin::test::nestedDicomFile(f, dir.file(name), depth, n);
      auto r = importPaths({path});
      if (depth > Dicom::kMaxSequenceDepth) {
        ASSERT_FALSE(r.errors.empty());
        EXPECT_NE(r.errors[0].find(path + ": sequences"), std::string::npos) << r.errors[0];
        EXPECT_NE(r.errors[0].find("the file is not read"), std::string::npos) << r.errors[0];
      } else {
        EXPECT_TRUE(r.ok()) << (r.errors.empty() ? std::string() : r.errors[0]);
      }
    }
  }
}

// Past an element it cannot follow the walk bounds the depth by the items the data set holds: a file with a
// few items still loads, one with as many items as the limit does not, even when they do not nest.
TEST(DicomImport, AnUnfollowableFileIsBoundedByItsItems) {
  DicomTempDir dir;
  for (int items : {3, Dicom::kMaxSequenceDepth}) {
    SCOPED_TRACE(items);
    DicomFixture f(kTestUid, 2, 2);
    std::string const path = dir.file("flat" + std::to_string(items) + ".dcm");
    ASSERT_TRUE(f.save(path));
    std::string bytes("\xE1\x7F\x10\x00lo\x04\x00TEST\xFA\xFF\xFA\xFFSQ\0\0\xFF\xFF\xFF\xFF", 24);
    for (int i = 0; i < items; ++i) bytes += std::string("\xFE\xFF\x00\xE0\0\0\0\0", 8);
    bytes += std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    Dicom::SequenceWalk const walk = Dicom::walkSequences(path);
    EXPECT_FALSE(walk.walkedToEnd);
    EXPECT_EQ(walk.itemTags, items);
    EXPECT_EQ(walk.tooDeep(), items >= Dicom::kMaxSequenceDepth);
  }
}

// A file nested as deep as the limit allows parses from a thread with a small stack (a worker's): the parser's
// recursion does not run on the caller's stack.
TEST(DicomImport, NestingAtTheLimitParsesOnASmallStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "instrumented frames of the import itself outgrow the small stack";
#endif
  DicomTempDir dir;
  DicomFixture f(kTestUid, 2, 2);
  struct Job {
    std::string path;
    Dicom::ImportResult result;
  } job{Tessarin::test::nestedDicomFile(f, dir.file("limit.dcm"), Dicom::kMaxSequenceDepth,
                                        Tessarin::test::Nesting::Explicit), {}};
  registerOnce();
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 96 << 10), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* arg) -> void* {
              auto* j = static_cast<Job*>(arg);
              j->result = Dicom::DicomImport::load({j->path});
              return nullptr;
            }, &job), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  EXPECT_TRUE(job.result.ok()) << (job.result.errors.empty() ? std::string() : job.result.errors[0]);
}

// A deflated data set cannot leave its large values in the file: the library reads each into memory as its
// length says. One that declares 4 GB in a file of a few hundred bytes is refused before it is parsed; the same
// value of its true length loads.
TEST(DicomImport, ADeflatedValuePastTheEndIsRefused) {
  namespace detail = Tessarin::test::detail;
  DicomTempDir dir;
  struct Case {
    char const* name;
    bool lying;
    bool shiftedMeta;  ///< the meta group's length counts an element of another group after it
  };
  for (Case const& c : {Case{"honest", false, false}, Case{"lying", true, false}, Case{"shifted", true, true}}) {
    SCOPED_TRACE(c.name);
    bool const lying = c.lying;
    DicomFixture f(kTestUid, 2, 2);
    std::string const path = dir.file(std::string(c.name) + ".dcm");
    std::string bytes = Tessarin::test::nestedDicom(f, path, 0, Tessarin::test::Nesting::Deflated);
    std::size_t const metaEnd = 144 + detail::u32(bytes, 140);
    std::string data = detail::rawDeflate(bytes.substr(metaEnd), false);
    data += std::string("\xE1\x7F\x10\x00OB\0\0", 8) + (lying ? std::string("\x00\xFF\xFF\xFF", 4) : std::string("\x04\0\0\0", 4)) + "DATA";
    std::string meta = bytes.substr(0, metaEnd);
    if (c.shiftedMeta) {
      meta += std::string("\x08\x00\x05\x00" "CS\x00\x00", 8);
      detail::putU32(meta, 140, detail::u32(meta, 140) + 8);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << meta + detail::rawDeflate(data, true);
    auto r = importPaths({path});
    if (lying) {
      ASSERT_FALSE(r.errors.empty());
      // Past its end, or (4 GB) past the bound of a deflated set's values: refused before the library reads it.
      EXPECT_NE(r.errors[0].find(path + ": "), std::string::npos) << r.errors[0];
      EXPECT_NE(r.errors[0].find("deflated data set"), std::string::npos) << r.errors[0];
      EXPECT_NE(r.errors[0].find("the file is not read"), std::string::npos) << r.errors[0];
    } else {
      EXPECT_TRUE(r.ok()) << (r.errors.empty() ? std::string() : r.errors[0]);
    }
  }
}

// The walk reads the meta group's transfer syntax as the library does: for each way of writing it, whether
// the data set is deflated agrees with the syntax the library then reads the data set in.
TEST(DicomImport, TheWalkReadsTheTransferSyntaxAsTheLibrary) {
  namespace detail = Tessarin::test::detail;
  DicomTempDir dir;
  std::string const deflatedUid = "1.2.840.10008.1.2.1.99", explicitUid = "1.2.840.10008.1.2.1";
  struct Case {
    char const* name;
    std::string meta;  ///< what replaces the transfer syntax element
    bool deflate;      ///< whether the data set is written deflated
    std::uint32_t groupLength = 0;  ///< another value of (0002,0000), else 0
  };
  Case const cases[] = {
      {"plain", detail::syntaxElement(deflatedUid), true},
      {"nul-padded", detail::syntaxElement(deflatedUid + std::string(1100, '\0')), true},
      {"space-padded", detail::syntaxElement(deflatedUid + std::string(1100, ' ')), true},
      {"leading-space", detail::syntaxElement("  " + deflatedUid), true},
      {"inner-space", detail::syntaxElement("1.2.840. 10008.1.2.1.99"), true},
      {"tabs", detail::syntaxElement(deflatedUid + "\t\t"), true},
      {"nul-then-text", detail::syntaxElement(deflatedUid + std::string("\0" "1.2.3.4", 8)), true},
      {"explicit-padded", detail::syntaxElement(explicitUid + std::string(2001, ' ')), false},
      {"two-deflated-first", detail::syntaxElement(deflatedUid) + detail::syntaxElement(explicitUid + '\0'), true},
      {"unknown-vr-2-byte", std::string("\x02\x00\x0F\x00zz\x04\x00TEST", 12) + detail::syntaxElement(deflatedUid), true},
      {"jpip-deflate", detail::syntaxElement("1.2.840.10008.1.2.4.95"), true},
      // The library adds the group length element's 12 bytes in 32 bits: this sum is its "undefined" length,
      // and the group then ends at the first tag of another group.
      {"group-length-wraps-to-undefined", detail::syntaxElement(deflatedUid), true, 0xFFFFFFF3u},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DicomFixture f(kTestUid, 2, 2);
    std::string const path = dir.file(std::string(c.name) + ".dcm");
    std::string bytes = Tessarin::test::nestedDicom(f, path, 3, Tessarin::test::Nesting::Explicit);
    std::size_t const metaEnd = 144 + detail::u32(bytes, 140);
    std::string meta = bytes.substr(0, metaEnd), data = bytes.substr(metaEnd);
    detail::replaceSyntaxElement(meta, c.meta);
    if (c.groupLength) detail::putU32(meta, 140, c.groupLength);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << meta + (c.deflate ? detail::rawDeflate(data, true) : data);
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(path.c_str()).good());
    bool const libraryInflates = DcmXfer(file.getDataset()->getOriginalXfer()).getStreamCompression() != ESC_none;
    EXPECT_EQ(libraryInflates, c.deflate);
    Dicom::SequenceWalk const walk = Dicom::walkSequences(path);
    EXPECT_EQ(walk.deflated, libraryInflates);
    EXPECT_TRUE(walk.walkedToEnd);
    EXPECT_EQ(walk.depth, 3);
  }
}

// A deflated data set's values are held in memory whole by the library: one private value of 96 MB in a file
// of about 100 KB is refused before the library reads it (the walk inflates it in small steps); the pixel
// data are bounded by the free memory instead.
TEST(DicomImport, TheValuesOfADeflatedSetAreBoundedInSum) {
  namespace detail = Tessarin::test::detail;
  DicomTempDir dir;
  DicomFixture f(kTestUid, 2, 2);
  std::string const path = dir.file("large-value.dcm");
  std::string bytes = Tessarin::test::nestedDicom(f, path, 0, Tessarin::test::Nesting::Deflated);
  std::size_t const metaEnd = 144 + detail::u32(bytes, 140);
  std::string data = detail::rawDeflate(bytes.substr(metaEnd), false);
  std::uint32_t const large = 96u << 20;
  data += std::string("\x09\x00\x10\x10OB\0\0", 8) + detail::u32Bytes(large);
  // Deflated as a stream: the zeros are never in memory whole.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed;
  std::vector<char> zeros(1 << 20, 0), chunk(1 << 16);
  auto pump = [&](char const* in, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      packed.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(data.data(), data.size(), Z_NO_FLUSH);
  for (std::uint32_t done = 0; done < large; done += zeros.size()) pump(zeros.data(), zeros.size(), Z_NO_FLUSH);
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, metaEnd) + packed;
  Dicom::SequenceWalk const walk = Dicom::walkSequences(path);
  EXPECT_TRUE(walk.deflated);
  EXPECT_GE(walk.valueBytes, large);
  EXPECT_EQ(walk.pixelBytes, 8u);  // 2 x 2 16-bit pixels
  auto r = importPaths({path});
  ASSERT_FALSE(r.errors.empty());
  EXPECT_NE(r.errors[0].find(path + ": the deflated data set holds 97 MB of values besides its pixel data"),
            std::string::npos)
      << r.errors[0];
}

// Pixel data written as a sequence (VR SQ, undefined length) whose one item, of defined length, holds sequences
// nested 20,000 deep: read as fragments of encapsulated pixel data the item hides them, read as the library
// reads it, it holds every level. At the top level or inside an item of an ordinary sequence, with the inner
// levels of defined or undefined length, in explicit and implicit VR, both byte orders and deflated: each is
// refused by name (or, where the library reads the item as a fragment after all, refused as pixel data) without
// a crash; 10 deep none is refused for its nesting.
TEST(DicomImport, PixelDataAsASequenceCannotHideANesting) {
  using Tessarin::test::Encoding;
  DicomTempDir dir;
  for (Encoding e : {Encoding::ExplicitLittle, Encoding::ImplicitLittle, Encoding::ExplicitBig, Encoding::Deflated})
    for (bool inItem : {false, true})
      for (bool definedInner : {true, false})
        for (int depth : {10, 20000}) {
          Tessarin::test::PixelSequenceNesting const n{depth, e, inItem, definedInner};
          std::string const name = std::string(Tessarin::test::encodingName(e)) + (inItem ? "-in-item" : "-top") +
                                   (definedInner ? "-defined-" : "-undefined-") + std::to_string(depth) + ".dcm";
          SCOPED_TRACE(name);
          std::string const path = Tessarin::test::pixelSequenceNestingFile(n, dir.file(name));
          auto r = importPaths({path});
          ASSERT_FALSE(r.errors.empty());  // pixel data that are a sequence are no image either way
          EXPECT_NE(r.errors[0].find(path + ": "), std::string::npos) << r.errors[0];
          bool const nestingRefused = r.errors[0].find("nest deeper than 64 levels") != std::string::npos;
          // Without VRs the library reads (7FE0,0010) of undefined length as fragments: nothing nests.
          EXPECT_EQ(nestingRefused, depth > Dicom::kMaxSequenceDepth && e != Encoding::ImplicitLittle) << r.errors[0];
        }
}

// The stack is reserved from the item tags of the bytes, not from a reading of them: a flat file of many items
// (encapsulated frames) loads, and the bound counts tags in both byte orders and in the inflated data set.
TEST(DicomImport, TheItemTagsOfTheBytesBoundTheParsersStack) {
  DicomTempDir dir;
  Tessarin::test::PixelSequenceNesting const deep{300, Tessarin::test::Encoding::Deflated, false, false};
  std::string const deflated = Tessarin::test::pixelSequenceNestingFile(deep, dir.file("deflated.dcm"));
  Tessarin::test::PixelSequenceNesting const big{300, Tessarin::test::Encoding::ExplicitBig, false, true};
  std::string const bigEndian = Tessarin::test::pixelSequenceNestingFile(big, dir.file("big.dcm"));
  std::ifstream in(deflated, std::ios::binary);
  std::string const bytes{std::istreambuf_iterator<char>(in), {}};
  std::size_t const metaEnd = 144 + Tessarin::test::detail::u32(bytes, 140);
  Dicom::ItemTagCount const plain = Dicom::countItemTags(deflated, std::nullopt);
  Dicom::ItemTagCount const inflated = Dicom::countItemTags(deflated, metaEnd);
  EXPECT_EQ(inflated.inflated, 301u);  // the pixel data's item and one per level
  EXPECT_LT(plain.total(), 301u);
  EXPECT_EQ(Dicom::countItemTags(bigEndian, std::nullopt).raw, 301u);
  // The reservation grows with the bound, so 20,000 levels fit where a fixed stack of 8 MB did not.
  EXPECT_GT(Dicom::parserStackBytes(20000), std::size_t(20000) * 1536 + (std::size_t(8) << 20));
}

// A media directory whose record type makes the library throw std::out_of_range while it reads the record: what
// it built of the record's sequence by then is in no tree (it inserts an element once read) and could not be
// freed, so a file whose bytes hold the sequence's tag is refused before the library reads it.
TEST(DicomImport, AnExceptionOfTheLibraryRefusesTheFile) {
  DicomTempDir dir;
  // In every encoding the library reads a directory in; deflated, the tag is found in the inflated bytes. (The
  // sanitizer build's replay of the fuzz seeds, which hold the same files, checks that nothing leaks.)
  for (E_TransferSyntax xfer : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit, EXS_BigEndianExplicit,
                                EXS_DeflatedLittleEndianExplicit}) {
    SCOPED_TRACE(DcmXfer(xfer).getXferName());
    std::string const path = Tessarin::test::throwingDirectoryFile(dir.file("DICOMDIR"), xfer);
    if (xfer != EXS_DeflatedLittleEndianExplicit) {
      EXPECT_TRUE(Dicom::countItemTags(path, std::nullopt).directoryRecords);
    }
    auto r = importPaths({path});
    ASSERT_FALSE(r.errors.empty());
    EXPECT_NE(r.errors[0].find(path + ": holds a Directory Record Sequence (0004,1220)"), std::string::npos)
        << r.errors[0];
  }
  std::filesystem::remove(dir.file("DICOMDIR"));
  std::string const path = Tessarin::test::throwingDirectoryFile(dir.file("DICOMDIR"));
  // Beside a good file in a folder, the good one still loads.
  DicomFixture good(kTestUid, 3, 2);
  ASSERT_TRUE(good.save(dir.file("good.dcm")));
  auto folder = importPaths({dir.path()});
  ASSERT_EQ(folder.series.size(), 1u);
  EXPECT_EQ(folder.series[0].files, std::vector<std::string>{dir.file("good.dcm")});
}

// A deflated data set is held in memory whole: its pixel data may hold no more than its image needs, and the
// float pixel data (7FE0,0008) the import never reads count against the bound of its other values. Each is
// refused before the library reads it; the pixel data of the image's own size load.
TEST(DicomImport, DeflatedPixelDataAreBoundedByTheImage) {
  using Tessarin::test::DeflatedExcess;
  DicomTempDir dir;
  struct Case {
    char const* name;
    DeflatedExcess kind;
    std::uint32_t bytes;
    char const* refusal;  ///< nullptr: loads
  };
  for (Case const& c : {Case{"exact", DeflatedExcess::PixelData, 32 * 32 * 2, nullptr},
                        Case{"pixels", DeflatedExcess::PixelData, 48u << 20,
                             "the deflated pixel data (7FE0,0010) hold 50331648 bytes, more than the 2048 its Rows"},
                        Case{"float-pixels", DeflatedExcess::FloatPixelData, 65u << 20,
                             "the deflated data set holds 66 MB of values besides its pixel data (at most 64 MB)"}}) {
    SCOPED_TRACE(c.name);
    std::string const path = Tessarin::test::deflatedExcessFile(c.kind, c.bytes, dir.file(std::string(c.name) + ".dcm"));
    auto r = importPaths({path});
    if (!c.refusal) {
      ASSERT_TRUE(r.ok()) << (r.errors.empty() ? std::string() : r.errors[0]);
      EXPECT_EQ(r.series[0].set->mem(0)->width(), 32);
      continue;
    }
    ASSERT_FALSE(r.errors.empty());
    EXPECT_NE(r.errors[0].find(path + ": " + c.refusal), std::string::npos) << r.errors[0];
    EXPECT_NE(r.errors[0].find("the file is not read"), std::string::npos) << r.errors[0];
  }
}

// The files of a folder are all read before their series is imported: their deflated values share one budget,
// checked before each file is read, so a folder of files each just under the bound of one file is refused at
// the file that would pass the budget.
TEST(DicomImport, TheDeflatedFilesOfAFolderShareOneBudget) {
  using Tessarin::test::DeflatedExcess;
  DicomTempDir dir;
  for (int i = 1; i <= 5; ++i)
    Tessarin::test::deflatedExcessFile(DeflatedExcess::PrivateValue, 63u << 20, dir.file("f" + std::to_string(i) + ".dcm"),
                                       "1.2.3.4.5", i);
  auto r = importPaths({dir.path()});
  ASSERT_EQ(r.errors.size(), 1u) << r.errors[0];
  EXPECT_NE(r.errors[0].find(dir.file("f5.dcm") + ": with the files read before it, the deflated data sets hold 316 MB"),
            std::string::npos)
      << r.errors[0];
  EXPECT_NE(r.errors[0].find("the file is not read"), std::string::npos) << r.errors[0];
}

// Compressed frames are held to the data set's header before anything is allocated for them, and an RLE frame
// must fill itself exactly: a fragment cut short, a run past the frame's end, a 64 x 64 frame under a header of
// 8192 x 8192, too few segments; a JPEG (grey or RGB) or JPEG-LS frame smaller than Rows and Columns, 12 bits
// under Bits Allocated 8, one component under Samples per Pixel 3. Each is refused naming the file, the frame
// and (7FE0,0010); the intact files decode to the values they were written from.
TEST(DicomImport, CompressedFramesAreHeldToTheirHeader) {
  using Tessarin::test::Frame;
  DicomTempDir dir;
  struct Case {
    Frame frame;
    char const* refusal;  ///< after "frame N: ", nullptr for an intact file
    int badFrame = 0;
  };
  Case const cases[] = {
      {Frame::RleIntact, nullptr},
      {Frame::RleCutShort, "RLE segment 2 ends after", 1},
      {Frame::RleRunPastEnd, "a run of RLE segment 2 goes past the 4096 bytes of the frame", 1},
      {Frame::RleUnderHugeHeader, "RLE segment 1 of 4160 bytes cannot decode to the 8192 x 8192 pixels"},
      {Frame::RleSegmentsMismatch, "the RLE header lists 1 segments; 1 samples of 16 bits need 2"},
      {Frame::JpegIntact, nullptr},
      {Frame::JpegRgbIntact, nullptr},
      {Frame::JpegUnderLargerHeader, "the JPEG frame is 16 x 8 pixels; Columns and Rows say 32 x 16"},
      {Frame::JpegRgbUnderLargerHeader, "the JPEG frame is 16 x 8 pixels; Columns and Rows say 32 x 16"},
      {Frame::Jpeg12BitUnder8Allocated, "the JPEG frame has 12 bits per sample; Bits Allocated is 8"},
      {Frame::JpegGreyUnderThreeSamples, "the JPEG frame has 1 components; Samples per Pixel says 3"},
      {Frame::JpegLsIntact, nullptr},
      {Frame::JpegLsUnderLargerHeader, "the JPEG-LS frame is 16 x 8 pixels; Columns and Rows say 32 x 16"},
      {Frame::RleRunsPastPlane, "RLE segment 1 goes on for 200 bytes past the 4096 bytes of its plane", 1},
      {Frame::RleLiteralPastPlane, "RLE segment 1 goes on for 5 bytes past the 4096 bytes of its plane", 1},
      {Frame::RleNoisePastPlane, "RLE segment 2 goes on for 500 bytes past the 4096 bytes of its plane", 1},
      {Frame::RleTwoPaddingBytes, "RLE segment 1 goes on for 2 bytes past the 4096 bytes of its plane", 1},
      {Frame::RleOnePaddingByte, nullptr},
  };
  for (Case const& c : cases) {
    std::string const name = Tessarin::test::frameName(c.frame);
    SCOPED_TRACE(name);
    std::string const path = Tessarin::test::compressedFrameFile(c.frame, dir.file(name + ".dcm"));
    auto r = importPaths({path});
    if (c.refusal) {
      ASSERT_FALSE(r.errors.empty());
      EXPECT_NE(r.errors[0].find(path + ": frame " + std::to_string(c.badFrame) + ": " + c.refusal), std::string::npos)
          << r.errors[0];
      EXPECT_NE(r.errors[0].find("(7FE0,0010)"), std::string::npos) << r.errors[0];
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.errors[0];
    Tessarin::test::FrameImage const im = Tessarin::test::frameImage(c.frame);
    SharedImageSet const& s = *r.series[0].set;
    ASSERT_EQ(s.size(), im.frames);
    std::uint32_t const maxValue = (1u << im.bits) - 1;
    int wrong = 0;
    for (int k = 0; k < im.frames; ++k) {
      ASSERT_EQ(s.mem(k)->channels(), im.samples);
      for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x)
          for (int ch = 0; ch < im.samples; ++ch)
            wrong += at(s, k, x, y, ch) != Tessarin::test::testSample(x, y, ch, k, maxValue);
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Real files of other modalities (pydicom's test data, also fuzz seeds): the RLE and JPEG-LS copies of an MR
// image decode to the pixels of its uncompressed copy.
TEST(DicomImport, RealCompressedFilesDecodeToTheirUncompressedPixels) {
  std::string const corpus = std::string(TESSARIN_DICOM_CORPUS) + "/pydicom-";
  auto plain = importPaths({corpus + "MR_small.dcm"});
  ASSERT_TRUE(plain.ok()) << plain.errors[0];
  MemImage const& reference = *plain.series[0].set->mem(0);
  for (char const* name : {"MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_bigendian.dcm"}) {
    SCOPED_TRACE(name);
    auto r = importPaths({corpus + name});
    ASSERT_TRUE(r.ok()) << r.errors[0];
    MemImage const& m = *r.series[0].set->mem(0);
    ASSERT_EQ(m.width(), reference.width());
    ASSERT_EQ(m.height(), reference.height());
    ASSERT_EQ(m.descriptor().pixelType(), reference.descriptor().pixelType());
    EXPECT_EQ(std::memcmp(m.data(), reference.data(), *reference.descriptor().byteSize()), 0);
  }
}

// The library reaches an element or an item by index from the start of its list: a depth measure or a fragment
// lookup that asks it for each one is quadratic (a flat sequence of 2^16 empty items took minutes, 1,000 frames
// of four fragments 16 s). Both walk the containers in order: the steps they take stay within a small multiple
// of the entries there are (a walk from the start for each entry would take billions).
TEST(DicomImport, ManyItemsAndFragmentsAreWalkedInOrder) {
  DicomTempDir dir;
  std::uint64_t const items = 1u << 16;
  for (bool undefinedItems : {false, true}) {
    SCOPED_TRACE(undefinedItems ? "items of undefined length" : "items of length 0");
    std::string const path = Tessarin::test::flatSequenceFile(dir.file("flat.dcm"), items, undefinedItems);
    std::uint64_t const before = Dicom::containerSteps();
    auto r = importPaths({path});
    EXPECT_TRUE(r.ok()) << (r.errors.empty() ? std::string() : r.errors[0]);
    EXPECT_LT(Dicom::containerSteps() - before, 8 * items);
  }
  int const frames = 1000;
  std::string const path = Tessarin::test::fragmentedRleFile(dir.file("fragments.dcm"), frames, 4);
  std::uint64_t const before = Dicom::containerSteps();
  auto r = importPaths({path});
  EXPECT_LT(Dicom::containerSteps() - before, 8u * 4 * frames);
  ASSERT_TRUE(r.ok()) << r.errors[0];
  SharedImageSet const& s = *r.series[0].set;
  ASSERT_EQ(s.size(), frames);
  int wrong = 0;
  for (int k = 0; k < frames; ++k)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) wrong += at(s, k, x, y) != Tessarin::test::testSample(x, y, 0, k, 0xFF);
  EXPECT_EQ(wrong, 0);
}

// The stack is reserved for the nesting the bytes allow, not for their item count: an empty item (of length 0,
// or closed by the very next tag) holds no level. A flat sequence of 80,000 items needs the stack of a shallow
// file, a nesting as many levels as it has; pixel values that read as item tags are no items at all.
TEST(DicomImport, TheStackFollowsTheNestingTheBytesAllow) {
  DicomTempDir dir;
  for (bool undefinedItems : {false, true}) {
    std::string const flat = Tessarin::test::flatSequenceFile(dir.file("flat.dcm"), 80000, undefinedItems);
    Dicom::ItemTagCount const count = Dicom::countItemTags(flat, std::nullopt);
    EXPECT_EQ(count.raw, 80000u);
    EXPECT_EQ(count.levels(), 2u);
  }
  DicomFixture f(kTestUid, 2, 2);
  std::string const nested =
      Tessarin::test::nestedDicomFile(f, dir.file("nested.dcm"), 300, Tessarin::test::Nesting::Explicit);
  EXPECT_GE(Dicom::countItemTags(nested, std::nullopt).levels(), 300u);
  // An item tag cut off by the end of the bytes may hold anything.
  std::ofstream(dir.file("cut.bin"), std::ios::binary) << std::string("\xFE\xFF\x00\xE0\0\0", 6);
  EXPECT_EQ(Dicom::countItemTags(dir.file("cut.bin"), std::nullopt).rawHolders, 1u);
  // Bytes given as zeros hold no tag.
  std::string const pixels = Tessarin::test::itemTagPixelsFile(dir.file("pixels.dcm"), 1, 64);
  std::uint64_t const size = std::filesystem::file_size(pixels);
  EXPECT_GE(Dicom::countItemTags(pixels, std::nullopt).raw, 64u * 64 / 2);
  EXPECT_LT(Dicom::countItemTags(pixels, std::nullopt, Dicom::kMaxItemTags, {}, Dicom::ByteRange{0, size}).raw, 1u);
}

// A valid 9-frame 512 x 512 X-ray object whose values alternate 0xFFFE and 0xE000 holds 1.2 million item tags
// in its bytes, all in its pixel data, which the library leaves in the file (or, deflated, is given as zeros and
// the import fills in): it loads, value for value.
class PixelValuesThatReadAsItemTags : public ::testing::TestWithParam<bool> {};

TEST_P(PixelValuesThatReadAsItemTags, AreNoItems) {
  bool const deflated = GetParam();
  DicomTempDir dir;
  int const frames = 9, side = 512;
  std::string const path = Tessarin::test::itemTagPixelsFile(
      dir.file("pixels.dcm"), frames, side, deflated ? EXS_DeflatedLittleEndianExplicit : EXS_LittleEndianExplicit);
  if (!deflated) {
    ASSERT_GT(Dicom::countItemTags(path, std::nullopt).raw, Dicom::kMaxItemTags);
  }
  auto r = importPaths({path});
  ASSERT_TRUE(r.ok()) << r.errors[0];
  SharedImageSet const& s = *r.series[0].set;
  ASSERT_EQ(s.size(), frames);
  std::size_t wrong = 0;
  for (int k = 0; k < frames; ++k) {
    MemImage const& m = *s.mem(k);
    ASSERT_EQ(m.width() * m.height(), side * side);
    auto const* values = static_cast<std::uint16_t const*>(m.data());
    for (std::size_t i = 0; i < std::size_t(side) * side; ++i)
      wrong += values[i] != Tessarin::test::itemTagPixel(std::size_t(k) * side * side + i);
  }
  EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(DicomImport, PixelValuesThatReadAsItemTags, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Deflated" : "Plain"; });

// Under an address-space limit a shallow object of many items loads: its stack is reserved for its few levels
// (80,000 items once asked for 633 MB). In a child process, whose limit ends with it.
TEST(DicomImport, AShallowObjectOfManyItemsLoadsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  DicomTempDir dir;
  std::string const flat = Tessarin::test::flatSequenceFile(dir.file("flat.dcm"), 80000);
  registerOnce();
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t const limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(400) << 20);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit const r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
    Log::ScopedCapture quiet;
    Dicom::ImportResult const result = Dicom::DicomImport::load({flat});
    ::_exit(result.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A CT slice whose meta group is written in implicit VR: the library reads it, and the parser's stack guards
// its nesting whatever the walk makes of the group (it was refused as "may nest deeper than 64 levels").
TEST(DicomImport, AMetaGroupInImplicitVrLoads) {
  DicomTempDir dir;
  DicomFixture f(kCtUid, 3, 2);
  std::string const path = Tessarin::test::implicitMetaFile(f, dir.file("implicit-meta.dcm"));
  ASSERT_TRUE(Dicom::walkSequences(path).unfollowable);
  auto r = importPaths({path});
  ASSERT_TRUE(r.ok()) << r.errors[0];
  EXPECT_EQ(r.series[0].set->mem(0)->width(), 3);
}

// The import asks its cancel flag between files, between the stages of a file and in its walks: once it says so
// the import stops at the next question and hands nothing over, at whatever point it came.
TEST(DicomImport, ACancelStopsTheImportAtTheNextQuestion) {
  DicomTempDir dir;
  std::string const flat = Tessarin::test::flatSequenceFile(dir.file("flat.dcm"), 1u << 13);
  std::filesystem::create_directory(dir.file("folder"));
  for (int k = 0; k < 20; ++k) {
    DicomFixture f(kTestUid, 3, 2);
    f.set(DCM_InstanceNumber, std::to_string(k + 1));
    ASSERT_TRUE(f.save(dir.file("folder/" + std::to_string(k) + ".dcm")));
  }
  registerOnce();
  Log::ScopedCapture quiet;
  for (std::string const& input : {flat, dir.file("folder")}) {
    int total = 0;  // questions of a whole import
    ASSERT_TRUE(Dicom::DicomImport::load({input}, [&] { return ++total < 0; }).ok());
    ASSERT_GT(total, 8) << input;
    for (int at : {1, 2, 3, total / 4, total / 2, total - 1}) {
      SCOPED_TRACE(input + " cancelled at question " + std::to_string(at));
      int asked = 0;
      Dicom::ImportResult const r = Dicom::DicomImport::load({input}, [&] { return ++asked >= at; });
      EXPECT_TRUE(r.cancelled);
      EXPECT_TRUE(r.series.empty());
      EXPECT_EQ(r.errors, std::vector<std::string>{"the import was cancelled"});
      EXPECT_LE(asked, at + 1);  // the question that said so, and at most the one that hands nothing over
    }
  }
}

// The library loads the transfer syntax it takes whole, at the length it declares: one of 3.75 GB in a file of a
// few hundred bytes is refused before anything is allocated for it (the fuzzer's out-of-memory input).
TEST(DicomImport, ATransferSyntaxLongerThanAnyIsRefusedUnread) {
  DicomTempDir dir;
  std::string const path = Tessarin::test::hugeSyntaxFile(dir.file("syntax.dcm"));
  auto r = importPaths({path});
  ASSERT_FALSE(r.errors.empty());
  EXPECT_NE(r.errors[0].find(path + ": its transfer syntax (0002,0010) holds 4026531840 bytes"), std::string::npos)
      << r.errors[0];
}
