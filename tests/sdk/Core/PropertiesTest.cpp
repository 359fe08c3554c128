/*
 * Checks property trees and their XML form: typed values come back exactly, keys and blocks keep
 * their order, merges combine by name, and refused documents leave the target as it was. Values go
 * through roundTrip, which writes a tree to text, reads it into a second tree and compares both
 * the trees and the typed results with sameValue. Tests that expect a message open a log capture
 * before the call that logs, since the capture is what they search afterwards. The reader tests
 * build their XML by hand, to reach forms that a saved tree would not produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"

using namespace Tessarin;

namespace {

// The numbers have gaps and one is negative, so the round trip cannot pass by treating them as
// positions 0, 1, 2.
enum class Mode { A = 0, B = 7, C = -3 };

// Stricter than == for floating point: two NaNs are the same, while 0.0 and -0.0 differ. Matrices,
// vectors and optionals recurse down to their elements, so the rule holds inside them too.
template <typename T>
bool sameValue(T const& a, T const& b) {
  if constexpr (std::is_floating_point_v<T>) {
    // For 0.0 and -0.0, a == b is true but the sign bits differ, so the result is false. For two
    // NaNs a == b is false, and the first half gives true.
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  } else if constexpr (std::is_base_of_v<Eigen::ArrayBase<T>, T>) {
    // eval() turns the matrix view of an array into a plain matrix, which the matrix branch then
    // compares element by element.
    return sameValue(a.matrix().eval(), b.matrix().eval());
  } else if constexpr (PropertiesDetail::IsEigenMatrix<T>::value) {
    // Both dimensions count, not just the size: a 2x3 and a 3x2 matrix each hold six values. The
    // check must also come before the loop, which indexes b by the size of a.
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    // One running index is enough, because a and b have the same type and so the same storage
    // order.
    for (Eigen::Index i = 0; i < a.size(); ++i)
      if (!sameValue(a.data()[i], b.data()[i])) return false;
    return true;
  } else if constexpr (PropertiesDetail::IsStdVector<T>::value) {
    if (a.size() != b.size()) return false;
    // Naming the element type keeps the comparison on it whatever operator[] returns, which for
    // vector<bool> need not be a reference to a bool.
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue<typename T::value_type>(a[i], b[i])) return false;
    return true;
  } else if constexpr (PropertiesDetail::IsOptional<T>::value) {
    // Two empty optionals are the same. If just one is empty, the first test ends the expression,
    // and "!a" keeps an empty pair from being dereferenced.
    return a.has_value() == b.has_value() && (!a || sameValue(*a, *b));
  } else {
    return a == b;
  }
}

template <typename T>
T zeroOf() {
  // Eigen's default constructor leaves the coefficients of a fixed-size type unset, so those need
  // Zero(). A type with a dynamic dimension has no size to fill, and T{} gives an empty one; other
  // types are value-initialised, so an int is 0.
  if constexpr (std::is_base_of_v<Eigen::DenseBase<T>, T>) {
    if constexpr (T::SizeAtCompileTime != Eigen::Dynamic) return T::Zero();
    else return T{};
  } else {
    return T{};
  }
}

// Writes value and default, goes through the XML text and reads both back.
template <typename T>
void roundTrip(T const& value, T const& defaultValue = zeroOf<T>()) {
  Properties p("root");
  p.setParam("key", value, defaultValue);
  p.setParamType("key", 8);
  // Given as a pair, not as attribute text, so the comma is part of the value and does not
  // separate two attributes.
  p.setParamAttributes("key", Properties::Attributes{{"values", "x, y"}});
  std::string xml = PropertiesIO::toXml(p);
  Properties back;
  // A failed assertion returns from roundTrip alone; the loop that called it goes on with the next
  // kind.
  ASSERT_TRUE(PropertiesIO::fromXml(xml, back)) << xml;
  EXPECT_EQ(back, p) << xml;
  // Starting from the default shows a read that reports success but writes nothing, wherever value
  // and default differ. For the absent optional string, read starts as "d" and must end up empty,
  // with param() still returning true.
  T read = defaultValue;
  ASSERT_TRUE(back.param("key", read)) << xml;
  EXPECT_TRUE(sameValue(read, value)) << xml;
  // Starts from the opposite side for the same reason: the value must be overwritten by the
  // default.
  T readDefault = value;
  if constexpr (!PropertiesDetail::IsOptional<T>::value) {
    ASSERT_TRUE(back.paramDefault("key", readDefault)) << xml;
    EXPECT_TRUE(sameValue(readDefault, defaultValue)) << xml;
  }
  EXPECT_EQ(back.paramType("key"), 8);
  EXPECT_EQ(back.paramAttribute("key", "values"), "x, y");
}

}  // namespace

TEST(Properties, EveryValueKindRoundTripsThroughXml) {
  struct Case {
    char const* kind;
    std::function<void()> run;
  };
  Eigen::Matrix4d m;
  // Gives sixteen different values of alternating sign: 0.333..., -0.3666..., 0.4033... and so on.
  // Swapped rows and columns would show, and so would digits lost in the text.
  for (int i = 0; i < 16; ++i) m.data()[i] = std::pow(-1.1, i) / 3.0;
  Eigen::MatrixXd dyn(2, 3);
  // Eigen's comma initialiser fills row by row, so the second row is 4.5, -5e-17, 6e200. With
  // unequal dimensions, the text has to carry the shape as well as the six numbers.
  dyn << 1, 2, 3, 4.5, -5e-17, 6e200;
  // The values sit where a text form tends to lose something: the ends of integer ranges, the
  // smallest denormals, negative zero, NaN and infinity, markup characters, trailing blanks, and
  // empty lists. The string list must return as four entries although one is empty and others hold
  // a blank, a quote or a semicolon.
  std::vector<Case> cases = {
      {"bool", [] { roundTrip(true, false); }},
      {"int", [] { roundTrip(std::numeric_limits<int>::min(), 5); }},
      {"unsigned", [] { roundTrip(std::numeric_limits<unsigned>::max(), 1u); }},
      {"int64", [] { roundTrip(std::numeric_limits<std::int64_t>::min(), std::int64_t(3)); }},
      {"uint64", [] { roundTrip(std::numeric_limits<std::uint64_t>::max()); }},
      {"int8", [] { roundTrip(std::int8_t(-128)); }},
      {"uint16", [] { roundTrip(std::uint16_t(65535)); }},
      {"float", [] { roundTrip(0.1f, std::numeric_limits<float>::denorm_min()); }},
      {"double", [] { roundTrip(1.0 / 3.0, -0.0); }},
      {"double extremes", [] { roundTrip(std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()); }},
      {"double nan/inf", [] { roundTrip(std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()); }},
      {"string", [] { roundTrip(std::string("a <b> & \"c\" 'd'\n\ttab  "), std::string()); }},
      {"string unicode", [] { roundTrip(std::string("Grüße µm ∂")); }},
      {"optional string", [] { roundTrip(std::optional<std::string>("sel"), std::optional<std::string>()); }},
      {"optional string absent", [] { roundTrip(std::optional<std::string>(), std::optional<std::string>("d")); }},
      {"optional float list", [] { roundTrip(std::optional<std::vector<float>>(std::vector<float>{1.5f, 0.1f})); }},
      {"enum", [] { roundTrip(Mode::C, Mode::B); }},
      {"Vector2d", [] { roundTrip(Eigen::Vector2d(0.1, -2e-300)); }},
      {"Vector3d", [] { roundTrip(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero().eval()); }},
      {"Vector2i", [] { roundTrip(Eigen::Vector2i(-1, -1)); }},
      {"Vector4f", [] { roundTrip(Eigen::Vector4f(0.1f, 0.2f, 0.3f, 1)); }},
      {"RowVector3d", [] { roundTrip(Eigen::RowVector3d(1, 0.5, 0.25)); }},
      {"Matrix4d", [m] { roundTrip(m, Eigen::Matrix4d::Identity().eval()); }},
      {"Matrix3x4d", [m] { roundTrip(Eigen::Matrix<double, 3, 4>(m.topRows<3>())); }},
      {"VectorXd", [] { roundTrip(Eigen::VectorXd::LinSpaced(5, 0.1, 0.9).eval()); }},
      {"VectorXd empty", [] { roundTrip(Eigen::VectorXd(), Eigen::VectorXd::Ones(2).eval()); }},
      {"MatrixXd", [dyn] { roundTrip(dyn); }},
      {"vector<double>", [] { roundTrip(std::vector<double>{0.1, 1e-320, -7}); }},
      {"vector<int>", [] { roundTrip(std::vector<int>{-1, 0, 2147483647}, std::vector<int>{}); }},
      {"vector<bool>", [] { roundTrip(std::vector<bool>{true, false, true}); }},
      {"vector<string>", [] { roundTrip(std::vector<std::string>{"a b", "", "q\"u\\ote", "x;y"}); }},
      {"vector<Vector2d>", [] { roundTrip(std::vector<Eigen::Vector2d>{{0.1, 0}, {-3, 4e10}}); }},
      {"vector<Vector2d> empty", [] { roundTrip(std::vector<Eigen::Vector2d>{}); }},
      {"vector<Matrix4d>", [m] { roundTrip(std::vector<Eigen::Matrix4d>{m, Eigen::Matrix4d::Identity()}); }},
      {"Array3d", [] { roundTrip(Eigen::Array3d(0.5, -1, 2)); }},
      {"Path", [] { roundTrip(Filesystem::Path("/tmp/a b/c.xml")); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.kind);
    c.run();
  }
}

TEST(Properties, ParamLeavesVariableUntouchedWhenAbsentOrMalformed) {
  Log::ScopedCapture capture;
  Properties p("cfg");
  // Text that merely begins with a number is refused whole: reading the leading part would give 12
  // here and 1.5 for "ratio". "vec" has two numbers for three places, and must not fill the first
  // two.
  p.setParamText("count", std::string("12abc"));
  p.setParamText("ratio", std::string("1.5.2"));
  p.setParamText("vec", std::string("1 2"));
  // Blanks around a number are allowed, unlike trailing letters.
  p.setParamText("fine", std::string(" 42 "));
  int count = 7;
  double ratio = 2.0, missing = 3.0;
  Eigen::Vector3d vec(9, 9, 9);
  EXPECT_FALSE(p.param("count", count));
  EXPECT_FALSE(p.param("ratio", ratio));
  EXPECT_FALSE(p.param("vec", vec));
  EXPECT_FALSE(p.param("missing", missing));
  EXPECT_EQ(count, 7);
  EXPECT_EQ(ratio, 2.0);
  EXPECT_EQ(vec, Eigen::Vector3d(9, 9, 9));
  EXPECT_EQ(missing, 3.0);
  EXPECT_TRUE(capture->contains(Log::Warning, "Core.Properties", "'count'"));
  EXPECT_TRUE(capture->contains(Log::Warning, "Core.Properties", "'ratio'"));
  EXPECT_TRUE(capture->contains(Log::Warning, "Core.Properties", "'vec'"));
  // A missing key also returns false, but it is no mistake in the configuration and logs nothing.
  EXPECT_FALSE(capture->containsText("'missing'"));
  int fine = 0;
  EXPECT_TRUE(p.param("fine", fine));
  EXPECT_EQ(fine, 42);
  // Readers accept any precision.
  p.setParamText("short", std::string("0.1"));
  double s = 0;
  EXPECT_TRUE(p.param("short", s));
  // Exact comparison is right here: the text and the literal must both give the double nearest to
  // 0.1.
  EXPECT_EQ(s, 0.1);
}

TEST(Properties, KeysBlocksAndAttributesKeepTheirOrder) {
  Properties p("root");
  p.setParam("z", 1);
  p.setParam("a", 2);
  p.setParam("m", 3);
  p.setParam("a", 5);  // overwrite keeps the position
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_TRUE(p.removeParam("z"));
  EXPECT_FALSE(p.removeParam("z"));
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"a", "m"}));

  // addSubProperties appends a new block even when the name is taken, whereas subProperties
  // returns the first block of that name.
  Properties* t1 = p.addSubProperties("Term");
  p.addSubProperties("Other");
  Properties* t2 = p.addSubProperties("Term");
  t1->setParam("i", 1);
  t2->setParam("i", 2);
  EXPECT_EQ(p.subProperties("Term"), t1);
  EXPECT_EQ(p.subPropertiesAll("Term"), (std::vector<Properties*>{t1, t2}));
  EXPECT_EQ(p.subProperties("none"), nullptr);
  Properties* created = p.subProperties("none", true);
  ASSERT_NE(created, nullptr);
  // The create flag makes a block only when none of that name exists, so the second call returns
  // the same one. The count of 4 below is Term, Other, Term and none.
  EXPECT_EQ(p.subProperties("none", true), created);
  EXPECT_EQ(p.numSubProperties(), 4u);
  // Deleting by pointer removes this one "Term" and leaves its namesake, which then becomes the
  // first found. t1 must not be used after this.
  EXPECT_TRUE(p.deleteSubProperty(t1));
  EXPECT_EQ(p.subProperties("Term"), t2);
  EXPECT_TRUE(p.deleteSubProperty("none"));
  EXPECT_FALSE(p.deleteSubProperty("none"));

  p.setParamAttributes("m", "min: 1");
  // Quotes keep the commas inside one value. Each call merges by attribute name: "min" goes from 1
  // to 2 in its first place, and "read-only" and "values" follow it, which makes three.
  p.setParamAttributes("m", "read-only: true, values: 'None, Both, Only Top'");
  p.setParamAttributes("m", "min: 2");
  auto attrs = p.paramAttributes("m");
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0], (PropertiesDetail::Attribute{"min", "2"}));
  EXPECT_EQ(attrs[2], (PropertiesDetail::Attribute{"values", "None, Both, Only Top"}));
  t2->setAttributes({{"doNotDeleteIfEmpty", "1"}});

  Properties back;
  ASSERT_TRUE(PropertiesIO::fromXml(PropertiesIO::toXml(p), back));
  EXPECT_EQ(back, p);
  EXPECT_EQ(back.subProperties("Term")->attribute("doNotDeleteIfEmpty"), "1");
}

TEST(Properties, AttributeTextParsesQuotedValues) {
  auto a = PropertiesDetail::parseAttributeText("type: 'OpenFile', filter: 'Any files (*);;Raw Files (*.raw *.bin)'");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].value, "Any files (*);;Raw Files (*.raw *.bin)");
  // Writing the attributes as text and parsing them again must give the same list, quoted blanks
  // and semicolons included.
  EXPECT_EQ(PropertiesDetail::parseAttributeText(PropertiesDetail::attributeText(a)), a);
}

TEST(Properties, CopyFromMergesValuesAndBlocks) {
  Properties a("a"), b("b");
  a.setParam("x", 1);
  a.addSubProperties("Data")->setParam("k", 1);
  b.setParam("x", 2);
  b.setParam("y", 3);
  b.addSubProperties("Data")->setParam("j", 4);
  b.addSubProperties("Data");
  // Blocks of one name are paired in order: b's first "Data" merges into a's, which keeps k and
  // gains j, and b's second has no partner and is added. That makes two.
  a.copyFrom(b);
  // The merge takes values and blocks, not the name of the source.
  EXPECT_EQ(a.name(), "a");
  EXPECT_EQ(a.get<int>("x"), 2);
  EXPECT_EQ(a.get<int>("y"), 3);
  ASSERT_EQ(a.subPropertiesAll("Data").size(), 2u);
  EXPECT_EQ(a.subProperties("Data")->get<int>("k"), 1);
  EXPECT_EQ(a.subProperties("Data")->get<int>("j"), 4);
}

TEST(PropertiesIO, MalformedDocumentsFailAndLeaveTargetUntouched) {
  struct Case {
    char const* what;
    char const* xml;
  };
  std::vector<Case> cases = {
      {"truncated", "<properties name=\"r\"><param name=\"a\" value=\"1\"/>"},
      {"not xml", "hello"},
      {"empty", ""},
      {"wrong root", "<config/>"},
      {"param without name", "<properties><param value=\"1\"/></properties>"},
      {"bad type", "<properties><param name=\"a\" type=\"x\"/></properties>"},
      {"unknown element", "<properties><value/></properties>"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Log::ScopedCapture capture;
    Properties target("keep");
    // The target has a name and a key of its own, so a reader that cleared it or filled it halfway
    // before failing would be noticed.
    target.setParam("old", 1);
    Properties before = target;
    EXPECT_FALSE(PropertiesIO::fromXml(c.xml, target));
    EXPECT_EQ(target, before);
    EXPECT_TRUE(capture->contains(Log::Error, "Core.PropertiesIO", "XML text"));
    EXPECT_EQ(PropertiesIO::loadFromString(c.xml, 0), nullptr);
  }
}

// Names and values come from outside files: no message quotes a control character raw. A key or block name
// holding one cannot be any real key and is refused; a value that cannot be read is quoted escaped.
TEST(PropertiesIO, ControlCharactersAreNeverQuotedRaw) {
  // The character reference puts an escape character into the name while the XML text itself holds
  // none.
  for (char const* xml : {"<properties><param name=\"a&#x1b;[2J\" value=\"1\"/></properties>",
                          "<properties><properties name=\"b&#x1b;[2J\"/></properties>"}) {
    SCOPED_TRACE(xml);
    Log::ScopedCapture capture;
    EXPECT_EQ(PropertiesIO::loadFromString(xml, 0), nullptr);
    // The doubled backslash makes the test look for the four visible characters \x1b; the next
    // check looks for the control character itself.
    EXPECT_TRUE(capture->contains(Log::Error, "Core.PropertiesIO", "\\x1b[2J' holds a control character"));
    EXPECT_FALSE(capture->containsText("\x1b"));
  }
  Log::ScopedCapture capture;
  Properties p("cfg");
  // A hex escape in C++ runs on through every hex digit that follows. It ends here because "]" is
  // none; a letter from a to f in its place would become part of the number.
  p.setParamText("count", std::string("1\x1b]0;owned\x07"));
  int count = 7;
  EXPECT_FALSE(p.param("count", count));
  EXPECT_TRUE(capture->contains(Log::Warning, "Core.Properties", "'1\\x1b]0;owned\\x07' is not"));
  EXPECT_FALSE(capture->containsText("\x1b"));
}

// Blocks nested deeper than the reader's limit (20,000 levels crashed every reader once) are refused with an
// error naming the depth; the limit itself still reads.
TEST(PropertiesIO, NestingBeyondTheDepthLimitIsRefused) {
  // Builds blocks b0 to b(depth-1), one inside the other, with the key "leaf" in the innermost.
  auto nested = [](int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<properties name=\"b" + std::to_string(i) + "\">";
    xml += "<param name=\"leaf\" value=\"1\"/>";
    for (int i = 0; i < depth; ++i) xml += "</properties>";
    return xml;
  };
  Properties at256;
  ASSERT_TRUE(PropertiesIO::fromXml(nested(256), at256));
  Properties const* p = &at256;
  // The tree read is b0 itself, so the walk starts at b1 and takes 255 steps to b255.
  for (int i = 1; i < 256; ++i) p = p->subProperties("b" + std::to_string(i));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->get<int>("leaf"), 1);
  // 257 is the first depth over the limit.
  for (int depth : {257, 20000}) {
    SCOPED_TRACE(depth);
    Log::ScopedCapture capture;
    Properties target("keep");
    EXPECT_FALSE(PropertiesIO::fromXml(nested(depth), target));
    EXPECT_EQ(target.name(), "keep");
    EXPECT_TRUE(capture->contains(Log::Error, "Core.PropertiesIO", "nested deeper than 256 levels"));
  }
}

// A block of many keys reads each key once, in order; a repeated key merges its value (given once), default,
// type and attributes into the first, as setting them one after the other does.
TEST(PropertiesIO, ManyKeysAndRepeatedKeysRead) {
  std::string xml = "<properties name=\"r\">";
  int const n = 50000;
  // k7 is written without a value, so that the repeat below may give it one without being refused.
  for (int i = 0; i < n; ++i)
    xml += "<param name=\"k" + std::to_string(i) + "\"" + (i == 7 ? std::string() : " value=\"" + std::to_string(i) + "\"") + "/>";
  xml += "<param name=\"k7\" value=\"seven\" default=\"0\" type=\"2\"><attribute name=\"min\" value=\"1\"/></param>";
  // Of the repeats, the later type 4 replaces 2, the default "0" stays as this element gives none,
  // and the attributes min and max are both kept.
  xml += "<param name=\"k7\" type=\"4\"><attribute name=\"max\" value=\"9\"/></param>";
  xml += "</properties>";
  Properties p;
  ASSERT_TRUE(PropertiesIO::fromXml(xml, p));
  // The two repeats of k7 add no entries: 50000, not 50002.
  ASSERT_EQ(p.params().size(), std::size_t(n));
  EXPECT_EQ(p.params()[n - 1].name, "k" + std::to_string(n - 1));
  EXPECT_EQ(p.get<int>("k49999"), 49999);
  EXPECT_FALSE(p.paramText("k7").has_value());  // the second k7 has no value
  EXPECT_EQ(p.paramDefaultText("k7"), std::optional<std::string>("0"));
  EXPECT_EQ(p.paramType("k7"), 4);
  EXPECT_EQ(p.paramAttribute("k7", "min"), std::optional<std::string>("1"));
  EXPECT_EQ(p.paramAttribute("k7", "max"), std::optional<std::string>("9"));
  // A merge of such a block keeps every key once as well.
  Properties merged("m");
  merged.setParam("k3", std::string("old"));
  merged.copyFrom(p);
  // k3 was there before the merge and is overwritten in place, so the count is again n, not n + 1.
  EXPECT_EQ(merged.params().size(), std::size_t(n));
  EXPECT_EQ(merged.get<int>("k3"), 3);
}

// Two values of one key in a block ("dim" 8 and then 16) cannot be told apart as the author's choice: the
// document is refused naming key and block (the later value was taken silently); a repeat that only adds
// attributes still merges.
TEST(PropertiesIO, KeyGivenTwoValuesIsRefused) {
  struct Case {
    char const* what;
    std::string xml;
    bool loads;
  };
  // What counts is that a value is given, not what it is: an equal value and an empty one are
  // refused like a different one. A key without a value attribute leaves room for one later.
  std::vector<Case> const cases = {
      {"two values", "<param name=\"dim\" value=\"8\"/><param name=\"dim\" value=\"16\"/>", false},
      {"the same value twice", "<param name=\"dim\" value=\"8\"/><param name=\"dim\" value=\"8\"/>", false},
      {"an empty value and a value", "<param name=\"dim\" value=\"\"/><param name=\"dim\" value=\"8\"/>", false},
      {"a repeat with attributes only",
       "<param name=\"dim\" value=\"8\"/><param name=\"dim\"><attribute name=\"min\" value=\"1\"/></param>", true},
      {"a value after a key without one", "<param name=\"dim\"/><param name=\"dim\" value=\"8\"/>", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Properties p;
    Log::ScopedCapture capture;
    bool const loaded = PropertiesIO::fromXml("<properties name=\"SheppLogan\">" + c.xml + "</properties>", p, "phantom.xml");
    EXPECT_EQ(loaded, c.loads);
    if (!c.loads) {
      EXPECT_TRUE(capture->containsText("parameter 'dim' is given a value twice in block 'SheppLogan'"));
    }
  }
  // Nested blocks name their own block.
  Properties p;
  Log::ScopedCapture capture;
  // The repeat is in the inner block, so the message must name that block and not the root "r".
  EXPECT_FALSE(PropertiesIO::fromXml("<properties name=\"r\"><properties name=\"VolumeDescriptor\"><param name=\"shift\" "
                                     "value=\"1\"/><param name=\"shift\" value=\"2\"/></properties></properties>",
                                     p, "x.xml"));
  EXPECT_TRUE(capture->containsText("given a value twice in block 'VolumeDescriptor'"));
}

TEST(PropertiesIO, FileSaveLoadAndErrorsNameTheFile) {
  std::string dir = Filesystem::createTemporaryDirectory("props");
  ASSERT_FALSE(dir.empty());
  std::string path = Filesystem::joinPath(dir, "cfg.xml");
  Properties p("Algorithm");
  p.setParam("iterations", 10, 5);
  p.addSubProperties("Solver")->setParam("name", std::string("SART"));
  ASSERT_TRUE(PropertiesIO::save(p, path));
  auto loaded = PropertiesIO::load(path);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(*loaded, p);
  EXPECT_EQ(Filesystem::listFiles(dir).size(), 1u);  // no temporary left behind

  // The text stops inside an element, so the file can be opened but not parsed; the missing file
  // further down covers the other failure. Both messages must name the file.
  ASSERT_TRUE(Filesystem::writeFileAtomic(path, std::string_view("<properties><param name=\"a\"")));
  Log::ScopedCapture capture;
  Properties target = p;
  EXPECT_FALSE(PropertiesIO::load(path, target));
  EXPECT_EQ(target, p);
  EXPECT_TRUE(capture->contains(Log::Error, "Core.PropertiesIO", path));
  EXPECT_FALSE(PropertiesIO::load(Filesystem::joinPath(dir, "missing.xml"), target));
  EXPECT_TRUE(capture->contains(Log::Error, "Core.PropertiesIO", "missing.xml"));
  Filesystem::removeAll(dir);
}
