// The DICOM stand-in's elements, modules and sequences: parsing of every value type from explicit and implicit
// VR data (private attributes read with their declared VR), validity, the check messages and sequence items.
#include "Dicom/Module.h"
#include "Dicom/Sequence.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcistrmf.h>

#include "support/DicomFixture.h"

using namespace Tessarin;
using namespace Tessarin::Dicom;
using Tessarin::test::DicomFixture;
using Tessarin::test::DicomTempDir;

namespace {

struct TestList : ModuleList {
  using ModuleList::ModuleList;
};

// Has one element for each value type under test. Private tags state their VR because an implicit
// VR file stores none, so the declared one decides how the bytes are parsed.
struct Probe : Module {
  explicit Probe(ModuleList& l)
      : Module(l, Mandatory),
        angle(*this, DcmTag(DCM_PositionerPrimaryAngle), 1),
        pair(*this, DcmTag(DCM_ImagerPixelSpacing), 1),
        list(*this, DcmTag(0x0029, 0x1000, DcmVR(EVR_DS)), 1),
        count(*this, DcmTag(0x0021, 0x1017, DcmVR(EVR_SL)), 0),
        text(*this, DcmTag(0x0019, 0x100C, DcmVR(EVR_OW)), 0),
        bytes(*this, DcmTag(0x7029, 0x1002, DcmVR(EVR_OB)), 0),
        maker(*this, DcmTag(DCM_Manufacturer), 1),
        missing(*this, DcmTag(DCM_DistanceSourceToDetector), 1) {
    // Both ends are allowed. The sample's angle of 400 parses but fails here, which separates a
    // refused value from an unreadable one.
    angle.setValidator([](double v) { return v >= -360 && v <= 360; });
  }
  Element<double> angle;
  Element<Eigen::Vector2d> pair;
  Element<std::vector<double>> list;
  Element<int> count;
  Element<std::string> text;
  Element<Bytes> bytes;
  Element<std::string> maker;
  Element<double> missing;
};

// Fills what Probe reads except DistanceSourceToDetector, which stays out so that missing has
// nothing to find.
DicomFixture sample() {
  DicomFixture f(Tessarin::test::kXaUid, 2, 2);
  f.set(DCM_PositionerPrimaryAngle, "400").set(DCM_ImagerPixelSpacing, "0.2\\0.3").set(DCM_Manufacturer, " ACME ");
  f.setPrivate(0x0029, 0x1000, EVR_DS, "1.5\\-2\\3e2").setTextOW(0x0019, 0x100C, "24");
  Sint32 v = -42;
  DcmTag slTag(0x0021, 0x1017, DcmVR(EVR_SL));
  f.dataset().putAndInsertSint32(slTag, v);
  float const fl = 1.25f;
  // Stores the four raw bytes of the float, which the test later copies back and compares exactly.
  f.setBytes(0x7029, 0x1002, &fl, 4);
  return f;
}

/// Writes and reads back the dataset, so values come as a reader sees them.
std::unique_ptr<DcmFileFormat> roundTrip(DicomFixture& f, E_TransferSyntax xfer, DicomTempDir const& dir) {
  std::string const path = dir.file("x.dcm");
  EXPECT_TRUE(f.save(path, xfer));
  auto file = std::make_unique<DcmFileFormat>();
  EXPECT_TRUE(file->loadFile(path.c_str()).good());
  return file;
}

}  // namespace

TEST(DicomElement, ValuesParseAlikeFromExplicitAndImplicitVr) {
  for (E_TransferSyntax xfer : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit}) {
    SCOPED_TRACE(xfer == EXS_LittleEndianExplicit ? "explicit" : "implicit");
    DicomTempDir dir;
    DicomFixture f = sample();
    // The file owns the dataset that the list and the probe are built on, so it is declared before
    // them and destroyed after them.
    auto file = roundTrip(f, xfer, dir);
    TestList list(*file->getDataset());
    Probe p(list);
    EXPECT_TRUE(p.angle.exists());
    EXPECT_FALSE(p.angle.isValid());  // parses, refused by the validator
    // The value stays readable although isValid is false, so callers have to ask for validity
    // themselves.
    EXPECT_DOUBLE_EQ(p.angle.value(), 400);
    ASSERT_TRUE(p.pair.isValid());
    EXPECT_DOUBLE_EQ(p.pair.value()[0], 0.2);  // the file's order: row spacing first
    EXPECT_DOUBLE_EQ(p.pair.value()[1], 0.3);
    ASSERT_TRUE(p.list.isValid());
    // The exponent form is accepted: "3e2" reads as 300.
    EXPECT_EQ(p.list.value(), (std::vector<double>{1.5, -2, 300}));
    ASSERT_TRUE(p.count.isValid());
    EXPECT_EQ(p.count.value(), -42);
    ASSERT_TRUE(p.text.isValid());
    EXPECT_EQ(p.text.value(), "24");
    ASSERT_TRUE(p.bytes.isValid());
    ASSERT_EQ(p.bytes.value().size(), 4u);
    float back;
    std::memcpy(&back, p.bytes.value().data(), 4);
    EXPECT_EQ(back, 1.25f);
    // The blanks around " ACME " are stripped on reading.
    EXPECT_EQ(p.maker.value(), "ACME");
    EXPECT_FALSE(p.missing.exists());
    EXPECT_FALSE(p.missing.isValid());
  }
}

TEST(DicomElement, PairsNeedExactlyTwoNumbersAndEmptyValuesAreNotValid) {
  struct Case {
    char const* value;
    bool valid;
  };
  // Splitting into two parts is not enough: "a\b" holds no numbers and 1e999 is beyond the range
  // of a double. An empty value leaves the element present but not valid.
  for (Case c : {Case{"0.2\\0.3", true}, Case{"0.2", false}, Case{"0.2\\0.3\\0.4", false}, Case{"a\\b", false},
                 Case{"", false}, Case{"1e999\\1", false}}) {
    SCOPED_TRACE(c.value);
    DicomFixture f(Tessarin::test::kDxUid, 2, 2);
    f.set(DCM_ImagerPixelSpacing, c.value);
    TestList list(f.dataset());
    Probe p(list);
    EXPECT_EQ(p.pair.isValid(), c.valid);
  }
}

TEST(DicomModule, CheckErrorsNamesTheTagAndTheValue) {
  DicomFixture f = sample();
  TestList list(f.dataset());
  Probe p(list);
  ASSERT_EQ(list.modules().size(), 1u);
  p.checkErrors(false);
  std::vector<std::string> texts;
  // Joins code and text so one search checks both: 2 goes with an invalid value, 1 with a missing
  // element.
  for (Error const& e : p.errors()) texts.push_back(std::to_string(e.code) + " " + e.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "2 Element has invalid value: (0018,1510) PositionerPrimaryAngle (400)"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "1 Missing mandatory element: (0018,1110) DistanceSourceToDetector"),
            texts.end());
  // The first pass reported a missing element; left in the list, it would fail the loop below.
  p.clearErrors();
  p.checkErrors(true);  // missing elements ignored
  for (Error const& e : p.errors()) EXPECT_NE(e.code, Error::MissingElement) << e.text;
}

namespace {

struct SpotItem : SequenceItem {
  explicit SpotItem(DcmItem& item) : SequenceItem(item), position(*this, DcmTag(0x0029, 0x1002, DcmVR(EVR_DS)), 1) {
    // A position needs exactly three numbers, so "4\5" parses as a list of two and is then
    // refused.
    position.setValidator([](std::vector<double> const& v) { return v.size() == 3; });
  }
  Element<std::vector<double>> position;
};

struct SpotModule : Module {
  explicit SpotModule(ModuleList& l) : Module(l, Mandatory), spots(*this, DcmTag(0x0029, 0x10FF, DcmVR(EVR_SQ)), 1) {}
  Sequence<SpotItem> spots;
};

}  // namespace

TEST(DicomSequence, ItemsInOrderValidityAndMessages) {
  DicomFixture f(Tessarin::test::kXaUid, 2, 2);
  // The first item is valid and the second is one number short, so a single run shows the item
  // order and how one bad item affects the whole sequence.
  for (char const* v : {"1\\2\\3", "4\\5"})
    f.addItem(DcmTag(0x0029, 0x10FF, DcmVR(EVR_SQ)))
        ->putAndInsertString(DcmTag(0x0029, 0x1002, DcmVR(EVR_DS)), v);
  for (E_TransferSyntax xfer : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit}) {
    DicomTempDir dir;
    auto file = roundTrip(f, xfer, dir);
    TestList list(*file->getDataset());
    SpotModule m(list);
    ASSERT_EQ(m.spots.size(), 2u);
    EXPECT_EQ(m.spots[0]->position.value(), (std::vector<double>{1, 2, 3}));
    EXPECT_FALSE(m.spots[1]->position.isValid());
    EXPECT_FALSE(m.spots.isValid());  // one item's element is present but invalid
    m.checkErrors(false);
    // Only the second item adds an error. Its text names the element inside the item, the value as
    // written and the sequence that holds it.
    ASSERT_EQ(m.errors().size(), 1u);
    EXPECT_EQ(m.errors()[0].code, Error::InvalidValue);
    EXPECT_NE(m.errors()[0].text.find("(0029,1002)"), std::string::npos);
    EXPECT_NE(m.errors()[0].text.find("(4\\5) in sequence "), std::string::npos) << m.errors()[0].text;
  }
  // Without the sequence in the dataset, size() is 0 rather than a failure, and the sequence
  // counts as not valid.
  DicomFixture none(Tessarin::test::kXaUid, 2, 2);
  TestList list(none.dataset());
  SpotModule m(list);
  EXPECT_EQ(m.spots.size(), 0u);
  EXPECT_FALSE(m.spots.isValid());
}
