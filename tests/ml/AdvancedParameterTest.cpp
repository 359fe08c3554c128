// The configure rules of ML operation parameters, one table run for each of the eight value types: missing
// and optional keys, the "required" attribute, unparsable values, deprecated names (the key wins over a
// stale old name), the change signal and the error texts.
#include "ml/AdvancedParameter.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "ML/Operation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Tessarin::ML {
namespace {

// The plainest owner a parameter can have. The name handed to the base class ends up in the log
// category, so the log checks below look under "ML.ProbeOperation" and must change with it.
class ProbeOperation : public Operation {
public:
  ProbeOperation() : Operation("ProbeOperation") {}
};

// Per type: the default, two readable texts with their values (a differs from the default and from b),
// and a text that does not parse (none for text values: every text reads).
template <typename T>
struct Case;
template <>
struct Case<std::string> {
  static std::string def() { return ""; }
  static constexpr char const* aText = "abc";
  static std::string a() { return "abc"; }
  static constexpr char const* bText = "old name";
  static std::string b() { return "old name"; }
  static constexpr char const* bad = nullptr;
};
// Text b reads as false, which is also the default. The row that reads b through the deprecated
// name therefore expects a warning but no change signal for this type.
template <>
struct Case<bool> {
  static bool def() { return false; }
  static constexpr char const* aText = "true";
  static bool a() { return true; }
  static constexpr char const* bText = "0";
  static bool b() { return false; }
  static constexpr char const* bad = "maybe";
};
template <>
struct Case<int> {
  static int def() { return 3; }
  static constexpr char const* aText = "7";
  static int a() { return 7; }
  static constexpr char const* bText = "-2";
  static int b() { return -2; }
  static constexpr char const* bad = "seven";
};
template <>
struct Case<double> {
  static int def() { return 250; }  // an int default, held as 250.0
  static constexpr char const* aText = "0.5";
  static double a() { return 0.5; }
  static constexpr char const* bText = "-1e3";
  static double b() { return -1000.0; }
  static constexpr char const* bad = "abc";
};
template <>
struct Case<Eigen::Vector2d> {
  static Eigen::Vector2d def() { return {1, 2}; }
  static constexpr char const* aText = "3 4.5";
  static Eigen::Vector2d a() { return {3, 4.5}; }
  static constexpr char const* bText = "-5 6";
  static Eigen::Vector2d b() { return {-5, 6}; }
  static constexpr char const* bad = "x y";
};
template <>
struct Case<Eigen::Vector2i> {
  static Eigen::Vector2i def() { return {1, 2}; }
  static constexpr char const* aText = "3 4";
  static Eigen::Vector2i a() { return {3, 4}; }
  static constexpr char const* bText = "-5 6";
  static Eigen::Vector2i b() { return {-5, 6}; }
  static constexpr char const* bad = "1.5 x";
};
template <>
struct Case<Eigen::Vector3d> {
  static Eigen::Vector3d def() { return {1, 2, 3}; }
  static constexpr char const* aText = "4 5 6";
  static Eigen::Vector3d a() { return {4, 5, 6}; }
  static constexpr char const* bText = "7 8";  // two numbers: the third comes from the default
  static Eigen::Vector3d b() { return {7, 8, 3}; }
  static constexpr char const* bad = "a b c";
};
template <>
struct Case<std::vector<int>> {
  static std::vector<int> def() { return {1}; }
  static constexpr char const* aText = "1 2 3";
  static std::vector<int> a() { return {1, 2, 3}; }
  static constexpr char const* bText = "4";
  static std::vector<int> b() { return {4}; }
  static constexpr char const* bad = "1 two";
};

template <typename T>
class AdvancedParameterTypes : public ::testing::Test {
protected:
  using C = Case<T>;
  using P = AdvancedParameter<T>;
  ProbeOperation op;
  int changes = 0;

  // Builds the parameter on op under the key "k" and connects the counter afterwards, so whatever
  // happens during construction is not counted. The parameter gets a raw pointer to op and the
  // callback holds this, so the parameter must not outlive the fixture.
  std::unique_ptr<P> make(ParamRequired required, std::string deprecated = "") {
    auto p = std::make_unique<P>("k", C::def(), &op, required, std::move(deprecated));
    p->signalValueChanged.connect(nullptr, [this] { ++changes; });
    return p;
  }
  static T def() { return T(C::def()); }
  // What configure threw, or nothing.
  static std::optional<std::string> configureError(P& p, Properties const* props) {
    try {
      p.configure(props);
    } catch (ParamException const& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }
};

using ValueTypes = ::testing::Types<std::string, bool, int, double, Eigen::Vector2d, Eigen::Vector2i, Eigen::Vector3d,
                                    std::vector<int>>;
TYPED_TEST_SUITE(AdvancedParameterTypes, ValueTypes);

// Each row gets its own parameter, log capture and properties, then is judged on four outcomes:
// the thrown text, the logged text, the value and the number of change signals. A failed ASSERT
// leaves the test, so later rows of that type are not run.
TYPED_TEST(AdvancedParameterTypes, ConfigureTable) {
  using C = typename TestFixture::C;
  struct Row {
    char const* what;
    ParamRequired required;
    // Written in the order given. The rows with both names put "old" first, so a configure that
    // simply took the first match would be caught.
    std::vector<std::pair<std::string, char const*>> keys;  // key -> text (null: not written)
    char const* requiredAttribute;                          // on "k", null for none
    std::optional<TypeParam> want;                          // none: the default stays
    char const* error;                                      // expected text, null for none
    char const* warning;                                    // expected warning text, null for none
  };
  // These strings have to stay alive as long as the rows, which store bare c_str() pointers into
  // them. The error texts are compared whole, so a change of wording in the parameter class must
  // be repeated here.
  std::string const missing = "Missing required configure parameter 'k'";
  std::string const unparsable = "Parameter 'k' could not be parsed, please check the syntax";
  std::string const deprecated = "Using deprecated parameter 'old'. Please use: 'k' instead.";
  std::vector<Row> rows = {
      {"required and present", ParamRequired::Yes, {{"k", C::aText}}, nullptr, C::a(), nullptr, nullptr},
      {"required and absent", ParamRequired::Yes, {}, nullptr, std::nullopt, missing.c_str(), nullptr},
      {"optional and absent", ParamRequired::No, {}, nullptr, std::nullopt, nullptr, nullptr},
      {"attribute required=false on an absent key", ParamRequired::Yes, {{"k", nullptr}}, "false", std::nullopt,
       nullptr, nullptr},
      {"attribute required=False stays required", ParamRequired::Yes, {{"k", nullptr}}, "False", std::nullopt,
       missing.c_str(), nullptr},
      {"attribute required=true makes an optional key required", ParamRequired::No, {{"k", nullptr}}, "true",
       std::nullopt, missing.c_str(), nullptr},
      {"only the deprecated name", ParamRequired::Yes, {{"old", C::bText}}, nullptr, C::b(), nullptr,
       deprecated.c_str()},
      {"the key wins over a stale deprecated name", ParamRequired::Yes, {{"old", C::bText}, {"k", C::aText}}, nullptr,
       C::a(), nullptr, nullptr},
  };
  // The guard does more than save useless rows: a null text in keys means an entry without a
  // value, so a type without a bad text would run a different case under the name "unparsable".
  if (C::bad) {
    rows.push_back({"unparsable and optional", ParamRequired::No, {{"k", C::bad}}, nullptr, std::nullopt,
                    unparsable.c_str(), nullptr});
    rows.push_back({"unparsable and required", ParamRequired::Yes, {{"k", C::bad}}, nullptr, std::nullopt,
                    unparsable.c_str(), nullptr});
    // A deprecated text that does not parse counts as no value at all: the error names the missing
    // key "k", not a syntax problem, and no deprecation warning is expected.
    rows.push_back({"unparsable deprecated name, key absent", ParamRequired::Yes, {{"old", C::bad}}, nullptr,
                    std::nullopt, missing.c_str(), nullptr});
    // The fallback applies to an absent key, not to a broken one. With int, "old" holds -2 and "k"
    // holds "seven": the call throws and the value stays 3.
    rows.push_back({"unparsable key beside a readable deprecated name", ParamRequired::Yes,
                    {{"old", C::bText}, {"k", C::bad}}, nullptr, std::nullopt, unparsable.c_str(), nullptr});
  }
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    Log::ScopedCapture capture;
    auto p = this->make(row.required, "old");
    Properties props;
    // A null text is an entry without a value, as <param name="k" required="false"/> reads.
    for (auto const& [key, text] : row.keys)
      props.setParamText(key, text ? std::optional<std::string>(text) : std::nullopt);
    if (row.requiredAttribute)
      props.setParamAttributes("k", Properties::Attributes{{"required", row.requiredAttribute}});
    this->changes = 0;
    auto error = TestFixture::configureError(*p, &props);
    if (row.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, row.error);
      EXPECT_TRUE(capture->contains(Log::Error, "ML.ProbeOperation", row.error));
    } else {
      // The streamed *error is evaluated only when the expectation fails, which is exactly when it
      // holds a text.
      EXPECT_FALSE(error.has_value()) << *error;
    }
    TypeParam const want = row.want ? *row.want : TestFixture::def();
    EXPECT_TRUE(p->value() == want);
    // The expected count follows from the value, not from whether a key was read. For int, "-2"
    // against the default 3 gives 1; for bool, "0" against false gives 0.
    EXPECT_EQ(this->changes, want == TestFixture::def() ? 0 : 1) << "the signal fires on a change only";
    // Rows without a warning are checked for silence too, so the row where the key wins also shows
    // that an ignored "old" is not reported.
    if (row.warning) EXPECT_TRUE(capture->contains(Log::Warning, "ML.ProbeOperation", row.warning));
    else EXPECT_FALSE(capture->containsText("deprecated"));
  }
}

// A null tree is not the same as a tree without the key: the first is ignored, while an empty
// Properties makes a required parameter throw.
TYPED_TEST(AdvancedParameterTypes, NullPropertiesChangeNothingEvenWhenRequired) {
  auto p = this->make(ParamRequired::Yes);
  EXPECT_FALSE(TestFixture::configureError(*p, nullptr).has_value());
  EXPECT_TRUE(p->value() == TestFixture::def());
  EXPECT_EQ(this->changes, 0);
}

TYPED_TEST(AdvancedParameterTypes, TheSameValueAgainDoesNotSignal) {
  using C = typename TestFixture::C;
  auto p = this->make(ParamRequired::Yes);
  Properties props;
  props.setParamText("k", std::string(C::aText));
  p->configure(&props);
  // Text a differs from the default, so the first call signals once; the second finds the value
  // already held and must stay silent.
  p->configure(&props);
  EXPECT_EQ(this->changes, 1);
}

TYPED_TEST(AdvancedParameterTypes, RegistersOnItsOperationAndWritesValueAndDefault) {
  using C = typename TestFixture::C;
  auto p = this->make(ParamRequired::No);
  ASSERT_EQ(this->op.parameters().size(), 1u);
  EXPECT_EQ(this->op.parameters().front(), p.get());
  Properties written = this->op.configuration();
  // Eigen vectors keep undefined contents after {}, so both reads are ASSERTs: the comparisons
  // below mean nothing unless they succeed.
  TypeParam v{}, d{};
  ASSERT_TRUE(written.param("k", v));
  ASSERT_TRUE(written.paramDefault("k", d));
  EXPECT_TRUE(v == TestFixture::def());
  EXPECT_TRUE(d == TestFixture::def());
  // The written tree configures a fresh operation to the same value.
  Properties props;
  props.setParamText("k", std::string(C::aText));
  p->configure(&props);
  ProbeOperation other;
  typename TestFixture::P q("k", C::def(), &other, ParamRequired::Yes);
  q.configure(&props);
  // Written while p is still alive: the tree comes from the registered parameters, and p.reset()
  // below takes the last one off the list. q hangs on other and is not part of it.
  Properties again = this->op.configuration();
  q.configure(&again);
  EXPECT_TRUE(q.value() == p->value());
  p.reset();
  EXPECT_TRUE(this->op.parameters().empty()) << "a destroyed parameter leaves its operation's list";
}

TEST(AdvancedParameter, WithoutOperationNothingIsLoggedAndTheErrorIsStillThrown) {
  Log::ScopedCapture capture;
  AdvancedParameter<int> p("k", 1, nullptr, ParamRequired::Yes, "old");
  Properties props;
  EXPECT_THROW(p.configure(&props), ParamException);
  EXPECT_TRUE(capture->records().empty());
  props.setParam("old", 5);
  p.configure(&props);
  EXPECT_EQ(p.value(), 5);
  // The deprecation warning is logged even without an operation, under a general category in place
  // of an operation's name. The check for an empty log therefore stands before this configure.
  EXPECT_TRUE(capture->contains(Log::Warning, "ML.AdvancedParameter", "Using deprecated parameter 'old'"));
}

TEST(AdvancedParameter, DoubleFromIntAndVectorFromScalarText) {
  ProbeOperation op;
  AdvancedParameter<double> reconSize("reconSize", 250, &op, ParamRequired::No);
  EXPECT_EQ(reconSize.value(), 250.0);
  AdvancedParameter<Eigen::Vector3d> offset("offsetRot", Eigen::Vector3d::Constant(1.0), &op, ParamRequired::No);
  Properties props;
  // One number fills all three components, giving (2, 2, 2) rather than (2, 1, 1). That differs
  // from two numbers, where the missing third is taken from the default, as "7 8" gives (7, 8, 3)
  // above.
  props.setParamText("offsetRot", std::string("2"));
  op.configure(props);
  EXPECT_EQ(offset.value(), Eigen::Vector3d(2, 2, 2));
}

TEST(AdvancedParameter, IntListConfigurationRecordsValueAndDefault) {
  ProbeOperation op;
  AdvancedParameter<std::vector<int>> list("labels", std::vector<int>{1}, &op, ParamRequired::No);
  Properties written = op.configuration();
  EXPECT_EQ(written.paramText("labels"), std::optional<std::string>("1"));
  EXPECT_EQ(written.paramDefaultText("labels"), std::optional<std::string>("1"));
}

TEST(OperationError, TextStartsWithTheOperationName) {
  class SimulateCBCTOperation : public Operation {
  public:
    SimulateCBCTOperation() : Operation("SimulateCBCTOperation") {}
  } op;
  try {
    op.throwOperationError("Failed to resample image");
    FAIL() << "no exception";
  } catch (OperationException const& e) {
    // The bracketed prefix is "ML." plus the name given to the constructor, the same form as the
    // log categories above.
    EXPECT_STREQ(e.what(), "[ML.SimulateCBCTOperation] Failed to resample image");
  }
}

}  // namespace
}  // namespace Tessarin::ML
