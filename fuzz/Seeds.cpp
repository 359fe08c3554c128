// Writes the seed corpus of every fuzz target into OUTDIR/<target>/, with the project's own writers where
// the format has one (the ITEX frame and the INI shot file are load-only: their seeds follow the format).
#include "Core/PluginDescriptor.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "FuzzSupport.h"
#include "Lib/DataList.h"
#include "Lib/IO/Compression.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/TransformationStashDataComponent.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamDataLoader.h"
#include "geometry/ConeBeamFramePars.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ProjectionMatrixFormats.h"
#include "support/DicomFixture.h"
#include "support/DicomHostile.h"
#include "support/DicomNesting.h"

#include <iostream>
#include <iterator>
#include <vector>

namespace {

using namespace TessarinFuzz;
using namespace Tessarin;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error, so callers that must tell the two apart check first.
std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the target's folder on first use. The stream truncates, so a second seed of the same
// name in one folder replaces the first, and a rerun into the same OUTDIR rewrites its seeds.
void put(fs::path const& dir, std::string const& name, std::string const& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// The leading byte by which a target with several formats picks one. The count-and-char
// constructor keeps a byte of 0, which a plain literal would lose as its terminator.
std::string selector(int k) { return std::string(1, char(k)); }

// Builds frames of 5 x 3 pixels whose bytes follow a fixed pattern, so the seeds come out the same
// in each run. The pattern fills raw bytes whatever the pixel type, so float pixels are arbitrary
// bit patterns.
std::unique_ptr<SharedImageSet> smallSet(PixelType type, int channels, int slices, int frames) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto image = MemImage::create(ImageDescriptor(type, 5, 3, slices, channels));
    auto* bytes = static_cast<unsigned char*>(image->data());
    // The value wraps at 256: in frame 1, byte 7 is 7 * 37 + 1 = 260, stored as 4. As 37 is odd,
    // the pattern repeats only after 256 bytes, and adding f makes neighbouring frames differ in
    // every byte.
    for (std::size_t i = 0; i < image->byteSize(); ++i) bytes[i] = static_cast<unsigned char>(i * 37 + f);
    // Three unequal spacings, so that swapped axes would show.
    image->setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
    set->add(std::shared_ptr<Image>(std::move(image)));
  }
  return set;
}

// Each case gives six seeds: NRRD and MHA, both plain and compressed, then the two formats with a
// detached header. The selectors are 0 for .nrrd, 1 for .nhdr, 2 for .mha and 3 for .mhd;
// garbageStreamSeeds uses 0 and 2 in the same sense.
void imageSeeds(fs::path const& out, fs::path const& scratch) {
  struct Case {
    PixelType type;
    int channels, slices, frames;
  } const cases[] = {{PixelType::UShort, 1, 1, 1}, {PixelType::Float, 2, 4, 1}, {PixelType::Byte, 1, 2, 3}};
  // Runs on across the cases to keep names unique. The first case writes nrrd0, mha0, nrrd1, mha1,
  // nhdr2 and mhd3, and the second starts at 4.
  int n = 0;
  for (Case const& c : cases) {
    auto set = smallSet(c.type, c.channels, c.slices, c.frames);
    for (bool compress : {false, true}) {
      IO::SaveOptions options;
      options.compress = compress;
      IO::saveImageSet(*set, (scratch / "in.nrrd").string(), options);
      put(out, "nrrd" + std::to_string(n), selector(0) + slurp(scratch / "in.nrrd"));
      IO::saveImageSet(*set, (scratch / "in.mha").string(), options);
      put(out, "mha" + std::to_string(n), selector(2) + slurp(scratch / "in.mha"));
      ++n;
    }
    for (auto [ext, k] : {std::pair{".nhdr", 1}, std::pair{".mhd", 3}}) {
      // The pixel file has the same name for each header. Without the removal, a save that wrote
      // no in.raw would pair its header with the pixels of the save before.
      fs::remove(scratch / "in.raw");
      IO::saveImageSet(*set, (scratch / ("in" + std::string(ext))).string());
      std::string header = slurp(scratch / ("in" + std::string(ext)));
      // Header and pixels share one input, so the header's length goes in front, low byte first:
      // 300 bytes (0x012C) become 2C 01. Two bytes hold lengths up to 65535.
      std::string const length{char(header.size() & 0xFF), char(header.size() >> 8)};
      // ext + 1 skips the dot, so ".nhdr" names the seed "nhdr2".
      put(out, std::string(ext + 1) + std::to_string(n), selector(k) + length + header + slurp(scratch / "in.raw"));
      ++n;
    }
  }
}

// Saves one native file with two items, a plain image set and a cone-beam set with geometry, so
// that a single seed covers both kinds of block. main registers ConeBeamDataLoader before this
// runs.
void nativeSeeds(fs::path const& out, fs::path const& scratch) {
  OwningDataList items;
  auto plain = smallSet(PixelType::Short, 1, 2, 2);
  // A pose stash, so the fuzzer starts inside its block too.
  auto& stash = plain->components().getOrCreate<TransformationStashDataComponent>();
  stash.setOriginal({Eigen::Matrix4d::Identity()});
  // Twice the identity, so the appended pose can be told from the original one.
  stash.append("xray2d3d__reg", {Eigen::Matrix4d::Identity() * 2});
  // The stash is a reference into the set and has to be filled before this move, which leaves
  // plain null.
  items.add(std::move(plain));
  auto coneBeam = CT::Utils::makeConeBeamData();
  for (int f = 0; f < 3; ++f)
    coneBeam->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 6, 4))));
  // Another reference into a set that is about to be moved: the geometry is filled while coneBeam
  // still holds it.
  CT::ConeBeamGeometry& g = CT::ConeBeamMetadata::get(*coneBeam)->geometry();
  g.sourceDetDistance = 1000;
  // One pair of matrices for each of the three frames added above. The projection matrices are the
  // identity times 1, 2 and 3, which makes their order visible.
  for (int f = 0; f < 3; ++f) {
    g.projectionMatrices.push_back(Eigen::Matrix4d::Identity() * (f + 1));
    g.modelViewMatrices.push_back(Eigen::Matrix4d::Identity());
  }
  items.add(std::move(coneBeam));
  TessarinFile((scratch / "in.tsr").string()).save(items.dataList());
  put(out, "native0", slurp(scratch / "in.tsr"));
}

void propertySeeds(fs::path const& out) {
  Properties p("Properties");
  // The angle brackets, ampersand and quotes have to be escaped in XML, so the seed contains
  // entities from the start.
  p.setParam("name", std::string("scan <1> & \"2\""));
  p.setParam("size", 512);
  // A double that needs all of its 16 digits to read back unchanged.
  p.setParam("spacing", 0.3333333333333333);
  Properties* sub = p.addSubProperties("Geometry");
  sub->setParam("sourceDetDistance", 1000.5);
  sub->addSubProperties("Frames")->setParam("count", 360);
  put(out, "tree0", PropertiesIO::toXml(p));
  // Nested past the reader's depth limit, within the fuzzers' input size.
  std::string deep = "<?xml version=\"1.0\"?>\n";
  // Written by hand, with as many closing as opening tags, so the text is well-formed and only its
  // depth is unusual. A level costs 21 + 13 bytes, which makes about 10 KB for 300 levels.
  for (int i = 0; i < 300; ++i) deep += "<properties name=\"b\">";
  deep += "<param name=\"k\" value=\"1\" />";
  for (int i = 0; i < 300; ++i) deep += "</properties>";
  put(out, "deep0", deep);
}

/// Compressed pixel data that is garbage after a valid stream header, declaring 60 MiB in 60 KB.
void garbageStreamSeeds(fs::path const& out) {
  std::string garbage(60000, '\0');
  // State of a 32-bit xorshift generator. The fixed start gives the same garbage in each run, and
  // it must not be 0, because the shifts and XORs would then yield nothing but zeros.
  std::uint32_t x = 2463534242u;
  for (char& c : garbage) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string gzip = garbage, zlib = garbage;
  // The explicit length of 10 is needed because the gzip header contains NUL bytes. Replacing the
  // first bytes, not inserting, keeps the stream at 60000 bytes.
  gzip.replace(0, 10, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  zlib.replace(0, 2, "\x78\x9c");
  // A stream that starts valid and turns to garbage, declaring 1 GiB.
  std::string validStart;
  {
    IO::DeflateWriter writer([&](void const* d, std::size_t n) {
      validStart.append(static_cast<char const*>(d), n);
      return true;
    }, IO::DeflateWriter::Format::Gzip);
    // The second copy starts 60000 bytes after the first, beyond the 32768 bytes that deflate can
    // look back, so the repetition does not make the data compressible.
    std::string const pixels = garbage + garbage;
    writer.write(pixels.data(), pixels.size());
    // The minimum keeps resize from padding the string with NUL bytes if the writer has handed out
    // less than 32768 bytes by now.
    validStart.resize(std::min<std::size_t>(validStart.size(), 32768));
    validStart += garbage.substr(0, 30000);
  }
  // 512 * 512 * 1024 floats of 4 bytes are the declared 1 GiB. The blank line ends an NRRD header,
  // so the stream has to follow it directly.
  put(out, "nrrd-valid-start0",
      selector(0) + "NRRD0004\ntype: float\ndimension: 3\nsizes: 512 512 1024\nencoding: gzip\n\n" + validStart);
  // 1024 * 1024 * 15 floats of 4 bytes make the 60 MiB.
  put(out, "nrrd-garbage0",
      selector(0) + "NRRD0004\ntype: float\ndimension: 3\nsizes: 1024 1024 15\nencoding: gzip\n\n" + gzip);
  // CompressedDataSize is the true length of the stream, so a reader gets past the size field and
  // has to find the fault while inflating.
  put(out, "mha-garbage0",
      selector(2) + "ObjectType = Image\nNDims = 3\nDimSize = 1024 1024 15\nElementType = MET_FLOAT\n"
                    "CompressedData = True\nCompressedDataSize = " + std::to_string(zlib.size()) +
          "\nElementDataFile = LOCAL\n" + zlib);
}

// Seeds for six text formats, told apart by selectors 0 to 5: two kinds of projection matrix
// files, the INI shot file, iso matrices, and two motion files.
void matrixSeeds(fs::path const& out, fs::path const& scratch) {
  std::vector<Eigen::MatrixXd> cv, gl;
  for (int f = 0; f < 3; ++f) {
    Eigen::MatrixXd p(3, 4);
    // The values fill the 3 x 4 matrix row by row, and there must be exactly twelve. 1e-7 and
    // 1000.0 / 3 bring an exponent and an endless fraction into the text; 256 + f tells the frames
    // apart.
    p << 1000, 0, 256 + f, 1e-7, 0, 1000, 256, 0.5, 0, 0, 1, 1000.0 / 3;
    cv.push_back(p);
    gl.push_back(Eigen::Matrix4d::Identity() * (f + 0.25));
  }
  put(out, "cv0", selector(0) + CT::ProjectionMatrixFormats::matrixFileText(cv));
  put(out, "gl0", selector(1) + CT::ProjectionMatrixFormats::matrixFileText(gl));
  // Four groups of four numbers, with two tabs between numbers and a comma between groups. In
  // toImage the offset of -100 stands in the last group, before the closing 1.
  std::string const identity = "1\t\t0\t\t0\t\t0,0\t\t1\t\t0\t\t0,0\t\t0\t\t1\t\t0,0\t\t0\t\t0\t\t1";
  std::string const toImage = "1\t\t0\t\t0\t\t0,0\t\t1\t\t0\t\t0,0\t\t0\t\t1\t\t0,0\t\t0\t\t-100\t\t1";
  put(out, "ini0",
      selector(2) + "[General]\nCArmTrackerToCamTrafo=" + identity + "\nCArmTrackerToImageTrafo=" + toImage +
          "\nPatientTrackerToCamTrafo=" + identity + "\nFocalPoint=0, 0, -100\nSensorPixelSize=0.5\n");
  CT::ConeBeamFramePars pars;
  // Two starts to go with the two matrices below.
  pars.isoZoneStarts = {0, 5};
  pars.isoMatrices = {CT::ConeBeamFramePars::Matrix4::Identity(), CT::ConeBeamFramePars::Matrix4::Identity() * 0.5};
  fs::path dir = scratch / "pars";
  fs::create_directories(dir);
  pars.save(dir.string());
  // If save left no such file, slurp would return nothing and the seed would be a bare selector.
  // iso1 below is written by hand and is there in either case: each of its lines holds a start and
  // sixteen matrix values.
  if (fs::exists(dir / CT::ConeBeamFramePars::kIsoMatricesFile))
    put(out, "iso0", selector(3) + slurp(dir / CT::ConeBeamFramePars::kIsoMatricesFile));
  put(out, "iso1", selector(3) + "0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n5 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n");
  put(out, "motion0", selector(4) + "1\n0\n1\n");
  put(out, "motionpars0", selector(5) + "0 0 0 0 0 0\n0.5 1e-07 0 0 0 0\n");
}

// Builds a 64-byte header, a comment of the given length and two bytes per pixel. itexFile(8, 4,
// 0) has 64 + 0 + 64 = 128 bytes, itexFile(3, 5, 20) has 64 + 20 + 30 = 114.
std::string itexFile(int w, int h, int comment) {
  std::string hdr(64, '\0');
  // Stores a 16-bit value low byte first; higher bits are dropped.
  auto word = [&](int at, int v) {
    hdr[std::size_t(at)] = char(v & 0xFF);
    hdr[std::size_t(at + 1)] = char((v >> 8) & 0xFF);
  };
  hdr[0] = 'I';
  hdr[1] = 'M';
  word(2, comment);
  word(4, w);
  word(6, h);
  word(12, 2);
  // With both bytes set to 1, a pixel reads as 257 in either byte order.
  return hdr + std::string(std::size_t(comment), 'c') + std::string(std::size_t(2 * w * h), '\x01');
}

// The selectors match the switch in fuzz_acquisition.cpp: 0 for a frame file, 1 for a folder with
// parameters.xml, 2 for the XML loader and 3 for calibration maps.
void acquisitionSeeds(fs::path const& out) {
  put(out, "itex0", selector(0) + itexFile(8, 4, 0));
  put(out, "itex1", selector(0) + itexFile(3, 5, 20));
  Properties p("acquisition");
  p.addSubProperties("Calibration")->setParam("depth", 12);
  Properties* data = p.addSubProperties("Data");
  Properties* series = data->addSubProperties("Series");
  series->setParam("path", std::string("."));
  std::string const xml = PropertiesIO::toXml(p);
  std::string const frame = itexFile(8, 4, 0);
  // The selector byte, then the parameter text's length in units of 16 bytes, the text, the frame file.
  std::string padded = xml + std::string((16 - xml.size() % 16) % 16, ' ');
  // The target splits its input at this byte times 16, which is why the text is padded to a
  // multiple of 16; spaces after the root element are still valid XML. A text of 300 bytes gets 4
  // spaces and the count 19. One byte can express at most 255 * 16 = 4080 bytes of text.
  char const units = char(std::min<std::size_t>(padded.size() / 16, 255));
  put(out, "params0", selector(1) + std::string(1, units) + padded + frame);
  put(out, "xml0", selector(2) + std::string(1, units) + padded + frame);
  std::string const offset(8 * 4 * 4, '\0'), mask(8 * 4, '\0');
  // The target cuts the input in half, so 96 filler bytes bring the second half up to the 128
  // bytes of the offset map (8 * 4 pixels of 4 bytes). The mask's 32 bytes end the second half.
  put(out, "maps0", selector(3) + offset + std::string(offset.size() - mask.size(), '\0') + mask);
}

/// Small X-ray objects of every profile the loaders know, written with DCMTK.
void dicomSeeds(fs::path const& out, fs::path const& scratch) {
  using Tessarin::test::DicomFixture;
  // Writes a seed only if the fixture could be saved in the given transfer syntax.
  auto save = [&](DicomFixture& f, std::string const& name, E_TransferSyntax xfer) {
    fs::path const file = scratch / (name + ".dcm");
    if (f.save(file.string(), xfer)) put(out, name, slurp(file));
  };
  DicomFixture dx(Tessarin::test::kDxUid, 6, 4, 3);
  // A backslash separates the values of a DICOM attribute, so "0.5\\0.5" holds two.
  dx.set(DCM_PositionerPrimaryAngleIncrement, "2").set(DCM_ImagerPixelSpacing, "0.5\\0.5")
      .set(DCM_DistanceSourceToDetector, "1000").set(DCM_DistanceSourceToPatient, "600");
  // The same object in two encodings: the explicit one states each element's value representation,
  // the implicit one leaves it to the reader.
  save(dx, "dx0", EXS_LittleEndianExplicit);
  save(dx, "dx1", EXS_LittleEndianImplicit);
  DicomFixture carm(Tessarin::test::kXaUid, 40, 36, 2);
  carm.set(DCM_Manufacturer, "Ziehm").set(DCM_DetectorElementSpacing, "1\\1");
  for (char const* spot : {"0\\0\\-500", "5\\0\\-500"}) {
    // The value representations are given with the private tags because the data dictionary need
    // not know them. Each item holds a position and a matrix of sixteen values.
    DcmItem* item = carm.addItem(DcmTag(0x0029, 0x10FF, DcmVR(EVR_SQ)));
    item->putAndInsertString(DcmTag(0x0029, 0x1002, DcmVR(EVR_DS)), spot);
    item->putAndInsertString(DcmTag(0x0029, 0x1004, DcmVR(EVR_DS)), "1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1");
  }
  save(carm, "carm0", EXS_LittleEndianImplicit);
  DicomFixture helical(Tessarin::test::kRawDataUid, 8, 16);
  helical.set(DCM_SpiralPitchFactor, "1").setPrivate(0x7037, 0x100A, EVR_LO, "x");
  for (auto [element, value] : {std::pair{0x1002, 1.2f}, std::pair{0x1006, 1.1f}}) helical.setFloats(0x7029, element, {value});
  helical.setFloats(0x7031, 0x1031, {1000.0f}).setFloats(0x7031, 0x1033, {4.0f, 8.0f});
  save(helical, "helical0", EXS_LittleEndianExplicit);
  DicomFixture enhanced(Tessarin::test::kEnhancedXaUid, 5, 4, 2);
  enhanced.set(DCM_ImagerPixelSpacing, "0.2\\0.3");
  enhanced.addItem(DcmTag(DCM_PerFrameFunctionalGroupsSequence))->putAndInsertString(DCM_PositionerPrimaryAngle, "10");
  save(enhanced, "enhanced0", EXS_LittleEndianExplicit);
  // Sequences nested past the import's depth limit after the pixel data, within the fuzzers' input size.
  DicomFixture nested(Tessarin::test::kDxUid, 2, 2);
  fs::path const nestedFile = scratch / "nested.dcm";
  if (nested.save(nestedFile.string(), EXS_LittleEndianExplicit)) {
    std::string bytes = slurp(nestedFile);
    // One level is a sequence header of 12 bytes and an item header of 8, both of undefined
    // length, spelled in explicit little endian as the file was saved. The tag FFFA,FFFA sorts
    // after the pixel data, so the ascending order of the elements is kept.
    for (int i = 0; i < 1500; ++i)
      bytes += std::string("\xFA\xFF\xFA\xFFSQ\0\0\xFF\xFF\xFF\xFF\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 20);
    // Closes each level with an item delimiter and a sequence delimiter of 8 bytes each. With the
    // opening 20 bytes that is 36 per level, or 54000 bytes for the 1500 levels.
    for (int i = 0; i < 1500; ++i) bytes += std::string("\xFE\xFF\x0D\xE0\0\0\0\0\xFE\xFF\xDD\xE0\0\0\0\0", 16);
    put(out, "nested0", bytes);
  }
  // The same in each encoding a depth check has to follow (10,000 deep where it fits the fuzzers' inputs).
  using Tessarin::test::Nesting;
  for (Nesting n : {Nesting::Implicit, Nesting::Deflated, Nesting::LongSyntaxUid, Nesting::LowerCaseVr,
                    Nesting::DigitVr, Nesting::TwoSyntaxes, Nesting::UnknownMetaVr, Nesting::MetaSequence,
                    Nesting::NulPaddedSyntax, Nesting::SpacePaddedSyntax, Nesting::JpipDeflate}) {
    DicomFixture f(Tessarin::test::kDxUid, 2, 2);
    // Repeated levels shrink to very little under deflate, so those files can go much deeper at a
    // small size.
    int const depth = Tessarin::test::isDeflated(n) ? 20000 : 1500;
    put(out, std::string("nested-") + Tessarin::test::nestingName(n),
        Tessarin::test::nestedDicom(f, (scratch / "nested.dcm").string(), depth, n));
  }
  // Pixel data as a sequence hiding a nesting in an item of defined length, and a directory that makes the
  // library throw.
  using Tessarin::test::Encoding;
  struct Hidden {
    char const* name;
    Tessarin::test::PixelSequenceNesting nesting;
  };
  // The first flag is set for the "in-item" name, the second for the "defined" ones. The last
  // entry, only 10 deep, is the shallow counterpart of the explicit one with 1500 levels.
  for (Hidden const& h : {Hidden{"sequence-pixels-deflated", {20000, Encoding::Deflated, false, false}},
                          Hidden{"sequence-pixels-in-item-deflated", {20000, Encoding::Deflated, true, false}},
                          Hidden{"sequence-pixels-defined-deflated", {20000, Encoding::Deflated, false, true}},
                          Hidden{"sequence-pixels-defined-explicit", {1500, Encoding::ExplicitLittle, false, true}},
                          Hidden{"sequence-pixels-defined-big-endian", {1500, Encoding::ExplicitBig, false, true}},
                          Hidden{"sequence-pixels-10", {10, Encoding::ExplicitLittle, false, true}}})
    put(out, h.name, slurp(Tessarin::test::pixelSequenceNestingFile(h.nesting, (scratch / "hidden.dcm").string())));
  put(out, "directory-throws", slurp(Tessarin::test::throwingDirectoryFile((scratch / "DICOMDIR").string())));
  for (auto [name, xfer] : {std::pair{"directory-throws-implicit", EXS_LittleEndianImplicit},
                            std::pair{"directory-throws-big-endian", EXS_BigEndianExplicit},
                            std::pair{"directory-throws-deflated", EXS_DeflatedLittleEndianExplicit}})
    put(out, name, slurp(Tessarin::test::throwingDirectoryFile((scratch / "DICOMDIR").string(), xfer)));
  // Shallow objects of many items (a depth measure or a lookup by index is quadratic in them), pixel values
  // that read as item tags, a meta group in implicit VR, a primary angle beyond 1e6 degrees.
  put(out, "flat-65536-items", slurp(Tessarin::test::flatSequenceFile((scratch / "flat.dcm").string(), 1u << 16)));
  put(out, "flat-65536-undefined-items",
      slurp(Tessarin::test::flatSequenceFile((scratch / "flat.dcm").string(), 1u << 16, true)));
  put(out, "huge-transfer-syntax", slurp(Tessarin::test::hugeSyntaxFile((scratch / "syntax.dcm").string())));
  put(out, "item-tag-pixels", slurp(Tessarin::test::itemTagPixelsFile((scratch / "pixels.dcm").string(), 2, 256)));
  put(out, "rle-1000-frames-of-4-fragments",
      slurp(Tessarin::test::fragmentedRleFile((scratch / "fragments.dcm").string(), 1000, 4)));
  {
    DicomFixture ct("1.2.840.10008.5.1.4.1.1.2", 3, 2);
    put(out, "implicit-meta-ct", slurp(Tessarin::test::implicitMetaFile(ct, (scratch / "implicit.dcm").string())));
    DicomFixture angle(Tessarin::test::kXaUid, 2, 2);
    Tessarin::test::xrayGeometry(angle);
    // At this size, subtracting 360 no longer changes a double, so a loop that wraps the angle
    // step by step would never end.
    angle.set(DCM_PositionerPrimaryAngle, "1e300");
    save(angle, "primary-angle-1e300", EXS_LittleEndianExplicit);
  }
  using Tessarin::test::DeflatedExcess;
  // The shift by 20 counts in MiB: 2 here, then 65 and 63 below.
  put(out, "deflated-pixels-past-image",
      slurp(Tessarin::test::deflatedExcessFile(DeflatedExcess::PixelData, 2u << 20, (scratch / "excess.dcm").string())));
  put(out, "deflated-float-pixels",
      slurp(Tessarin::test::deflatedExcessFile(DeflatedExcess::FloatPixelData, 65u << 20, (scratch / "excess.dcm").string())));
  put(out, "deflated-private-value",
      slurp(Tessarin::test::deflatedExcessFile(DeflatedExcess::PrivateValue, 63u << 20, (scratch / "excess.dcm").string())));
  // Real files of other modalities.
  std::error_code ec;
  // With the error code, a missing corpus folder gives an empty loop, not an exception. The files
  // keep their own names and share the folder with the seeds written above.
  for (auto const& entry : fs::directory_iterator(fs::path(TESSARIN_FUZZ_CORPUS) / "fuzz_dicom", ec))
    if (entry.is_regular_file(ec)) put(out, entry.path().filename().string(), slurp(entry.path()));
}

/// Compressed X-ray objects, intact and at odds with their header, as whole files for the DICOM target and as
/// the codec target's header and codestream.
void codecSeeds(fs::path const& files, fs::path const& out, fs::path const& scratch) {
  using Tessarin::test::Frame;
  for (int k = 0; k <= int(Tessarin::test::kLastFrame); ++k) {
    Frame const c = Frame(k);
    std::string const name = Tessarin::test::frameName(c);
    std::string const path = Tessarin::test::compressedFrameFile(c, (scratch / (name + ".dcm")).string());
    // Written before the checks below, so a file that DCMTK cannot load or take apart still
    // becomes a seed for the DICOM target.
    put(files, name, slurp(path));
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad()) continue;
    DcmDataset& ds = *file.getDataset();
    Uint16 rows = 0, columns = 0, bits = 0, samples = 1;
    ds.findAndGetUint16(DCM_Rows, rows);
    ds.findAndGetUint16(DCM_Columns, columns);
    ds.findAndGetUint16(DCM_BitsAllocated, bits);
    ds.findAndGetUint16(DCM_SamplesPerPixel, samples);
    Sint32 frames = 1;
    ds.findAndGetSint32(DCM_NumberOfFrames, frames);
    E_TransferSyntax const xfer = ds.getOriginalXfer();
    // These numbers are positions in kSyntaxes of fuzz_dicom_codecs.cpp and have to follow its
    // order. Any syntax not named here becomes 4, the JPEG-LS entry.
    int const syntax = xfer == EXS_RLELossless ? 0 : xfer == EXS_JPEGProcess2_4 ? 2 : xfer == EXS_JPEGProcess14SV1 ? 3 : 4;
    DcmElement* element = nullptr;
    DcmPixelSequence* fragments = nullptr;
    auto* pixels = ds.findAndGetElement(DCM_PixelData, element).good() ? dynamic_cast<DcmPixelData*>(element) : nullptr;
    // The representation is asked for in the syntax the file was read with. The fragments still
    // belong to the pixel element, so they are used while file lives and not deleted.
    if (!pixels || pixels->getEncapsulatedRepresentation(xfer, nullptr, fragments).bad() || !fragments) continue;
    // The codec target cuts its codestream into equal fragments: one frame, or frames of one size.
    std::string stream;
    // Starts at 1 because item 0 of an encapsulated pixel sequence is the offset table; the codec
    // target inserts an empty one of its own.
    for (unsigned long i = 1; i < fragments->card(); ++i) {
      DcmPixelItem* item = nullptr;
      Uint8* bytes = nullptr;
      if (fragments->getItem(item, i).good() && item->getUint8Array(bytes).good() && bytes)
        stream.append(reinterpret_cast<char const*>(bytes), item->getLength());
    }
    // The inverse of how the codec target reads its eight bytes: 300 rows become 2C 01, 16 bits
    // and 3 samples become a set lowest bit, and 3 frames are stored as 2 because the target adds
    // 1.
    std::string header(8, '\0');
    header[0] = char(rows & 0xFF), header[1] = char(rows >> 8);
    header[2] = char(columns & 0xFF), header[3] = char(columns >> 8);
    header[4] = char(bits == 16), header[5] = char(samples == 3), header[6] = char(syntax), header[7] = char(frames - 1);
    put(out, name, header + stream);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds OUTDIR\n";
    return 2;
  }
  TessarinFile::addPlugin(new CT::ConeBeamDataLoader);
  fs::path const out = argv[1];
  // All generators share this folder one after the other and overwrite each other's files in it.
  // It lies in the process's work folder, which is removed at exit; OUTDIR is not emptied.
  fs::path const scratch = freshFolder("seeds");
  imageSeeds(out / "fuzz_image_files", scratch);
  garbageStreamSeeds(out / "fuzz_image_files");
  nativeSeeds(out / "fuzz_tessarin_file", scratch);
  propertySeeds(out / "fuzz_properties_xml");
  put(out / "fuzz_plugin_descriptor", "descriptor0", PluginDescriptor::text);
  matrixSeeds(out / "fuzz_matrix_files", scratch);
  acquisitionSeeds(out / "fuzz_acquisition");
  dicomSeeds(out / "fuzz_dicom", scratch);
  // Also adds to the DICOM target's folder, so its frame names must differ from the names
  // dicomSeeds uses.
  codecSeeds(out / "fuzz_dicom", out / "fuzz_dicom_codecs", scratch);
  return 0;
}
