/*
 * Checks how parameters hold values, signal changes, and pass through Properties and XML. Small
 * Configurable types own the parameters; a change travels from the parameter to its owner, and
 * through a SubProperty to the outer owner, while Counter objects count the signals. Much of the
 * rest guards the owner's list of parameter pointers, which has to stay correct and in order when
 * owners or parameters are copied, moved or destroyed. Counters are connected after the setup
 * steps, so they count just the change under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "Core/Configurable.h"
#include "Core/Log.h"
#include "Core/Parameter.h"
#include "Core/PropertiesIO.h"

using namespace Tessarin;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Curvature { Flat = 0, Cylindrical = 1, FanFlat = 2 };

// Each member passes this to the already constructed base and so registers itself in declaration
// order. The tests rely on that order: curvature is at index 0 and matrix at index 3.
struct Detector : Configurable {
  Parameter<Curvature> curvature{"curvature", Curvature::Flat, this};
  Parameter<std::vector<Eigen::Vector2d>> offsets{"curvedOffsets", {}, this};
  Parameter<std::optional<std::vector<float>>> radii{"radii", std::nullopt, this};
  Parameter<Eigen::Matrix4d> matrix{"matrixWorldToDetector", Eigen::Matrix4d::Identity(), this};
  Detector() {
    // Removes the default altogether, so a written configuration has no default text for radii.
    // That differs from offsets, whose empty list is written as an empty default text.
    radii.clearDefault();
    curvature.setParamType(PropertiesDetail::Enum);
    curvature.setAttribute("values", "FLAT, CYLINDRICAL, FANFLAT");
  }
};

// Registration order differs from member order on purpose.
struct Reordered : Configurable {
  // No owner is passed here, so the constructor body alone decides the order: a first, then b.
  Parameter<int> b{"b", 2};
  Parameter<int> a{"a", 1};
  Reordered() {
    registerParameter(&a);
    registerParameter(&b);
  }
};

// Counts emissions while it lives (as a receiver, so its connection ends with it).
struct Counter : SignalReceiver {
  int n = 0;
  template <typename S>
  explicit Counter(S& signal) {
    signal.connect(this, [this] { ++n; });
  }
};

// Returns how many signals one setValue call causes. The counter connects after construction, so
// the initial value is not counted.
template <typename T>
int emissionsOfSetValue(T initial, T next) {
  Parameter<T> p("p", initial);
  Counter count(p.signalValueChanged);
  p.setValue(next);
  return count.n;
}

}  // namespace

TEST(Parameter, SetValueEmitsOnlyOnARealChange) {
  struct Case {
    char const* what;
    int emissions;
    int expected;
  };
  // The Eigen cases below name their template type, because an expression such as Ones(2, 2) would
  // otherwise be deduced as an Eigen expression type instead of a matrix.
  Eigen::Vector3d v(1, 2, 3), vNaN(1, kNaN, 3);
  // Equality is exact, with no tolerance: 1.5000000000000002 is the next double after 1.5 and
  // counts as a change. NaN differs from itself, so it counts too, even inside a vector or list.
  // The 2x2 and 4x1 matrices both hold four ones, so the shape has to be compared as well as the
  // elements.
  std::vector<Case> cases = {
      {"same double", emissionsOfSetValue(1.5, 1.5), 0},
      {"other double", emissionsOfSetValue(1.5, 1.5000000000000002), 1},
      {"NaN to NaN", emissionsOfSetValue(kNaN, kNaN), 1},
      {"same vector", emissionsOfSetValue<Eigen::Vector3d>(v, v), 0},
      {"vector last bit", emissionsOfSetValue<Eigen::Vector3d>(v, Eigen::Vector3d(1, 2, std::nextafter(3.0, 4.0))), 1},
      {"vector NaN element", emissionsOfSetValue<Eigen::Vector3d>(vNaN, vNaN), 1},
      {"same dynamic matrix", emissionsOfSetValue<Eigen::MatrixXd>(Eigen::MatrixXd::Ones(2, 2), Eigen::MatrixXd::Ones(2, 2)), 0},
      {"dynamic matrix shape", emissionsOfSetValue<Eigen::MatrixXd>(Eigen::MatrixXd::Ones(2, 2), Eigen::MatrixXd::Ones(4, 1)), 1},
      {"same list", emissionsOfSetValue(std::vector<double>{1, 2}, std::vector<double>{1, 2}), 0},
      {"list length", emissionsOfSetValue(std::vector<double>{1, 2}, std::vector<double>{1, 2, 3}), 1},
      {"list NaN", emissionsOfSetValue(std::vector<double>{kNaN}, std::vector<double>{kNaN}), 1},
      {"absent to absent", emissionsOfSetValue(std::optional<std::string>(), std::optional<std::string>()), 0},
      {"absent to empty", emissionsOfSetValue(std::optional<std::string>(), std::optional<std::string>("")), 1},
      {"same optional", emissionsOfSetValue(std::optional<std::string>("x"), std::optional<std::string>("x")), 0},
      {"same enum", emissionsOfSetValue(Curvature::Flat, Curvature::Flat), 0},
      {"other enum", emissionsOfSetValue(Curvature::Flat, Curvature::FanFlat), 1},
  };
  for (auto const& c : cases) EXPECT_EQ(c.emissions, c.expected) << c.what;
}

TEST(Parameter, ConfigureWithSameValuesEmitsNothingAndOwnerReemitsOnce) {
  Detector d;
  d.curvature.setValue(Curvature::Cylindrical);
  d.offsets.setValue({{0.5, 0}, {1.5, 0}});
  Properties p;
  d.configuration(&p);

  Detector same;
  same.curvature.setValue(Curvature::Cylindrical);
  same.offsets.setValue({{0.5, 0}, {1.5, 0}});
  Counter owner(same.signalParametersChanged), curvature(same.curvature.signalValueChanged);
  same.configure(&p);
  EXPECT_EQ(owner.n, 0);
  EXPECT_EQ(curvature.n, 0);

  // One of the four stored values now differs, so the owner must signal once for the whole read,
  // not once per parameter.
  p.setParam("curvature", 2);
  same.configure(&p);
  EXPECT_EQ(curvature.n, 1);
  EXPECT_EQ(owner.n, 1);
  EXPECT_EQ(same.curvature.value(), Curvature::FanFlat);

  // A NaN element is read again as a change every time.
  Parameter<double> x("x", 0.0);
  Counter cx(x.signalValueChanged);
  Properties nan;
  nan.setParam("x", kNaN);
  // The first read goes from 0.0 to NaN and the second compares NaN with NaN, which is unequal,
  // hence two signals.
  x.configure(&nan);
  x.configure(&nan);
  EXPECT_EQ(cx.n, 2);
}

TEST(Parameter, DeprecatedNamesAreReadInOrderWithWarning) {
  Parameter<int> p("subsetSize", 1);
  p.addDeprecatedName("subSetSize");
  p.addDeprecatedName("oldest");
  {
    Log::ScopedCapture capture;
    Properties only;
    // The name added last is stored first and with another value. The result 5 shows that the
    // order of the addDeprecatedName calls decides, not the order in the Properties.
    only.setParam("oldest", 3);
    only.setParam("subSetSize", 5);
    Counter count(p.signalValueChanged);
    p.configure(&only);
    EXPECT_EQ(p.value(), 5);
    EXPECT_EQ(count.n, 1);
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Log::Warning);
    EXPECT_EQ(records[0].category, "Core.Parameter");
    EXPECT_EQ(records[0].message, "Using deprecated parameter name 'subSetSize'. Please use: 'subsetSize' instead.");
  }
  {
    Log::ScopedCapture capture;
    Properties both;
    // When the current name is present it wins, and the old name is passed over without a warning.
    both.setParam("subSetSize", 7);
    both.setParam("subsetSize", 9);
    p.configure(&both);
    EXPECT_EQ(p.value(), 9);
    EXPECT_TRUE(capture->records().empty());
  }
  {
    Log::ScopedCapture capture;
    // With neither name present the parameter keeps the 9 from the block above; it does not fall
    // back to its default 1.
    Properties none;
    Counter count(p.signalValueChanged);
    p.configure(&none);
    EXPECT_EQ(p.value(), 9);
    EXPECT_EQ(count.n, 0);
    EXPECT_TRUE(capture->records().empty());
  }
}

TEST(Parameter, ConfigurationWritesDefaultTypeAndAttributes) {
  Detector d;
  Properties p;
  d.configuration(&p);
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"curvature", "curvedOffsets", "radii", "matrixWorldToDetector"}));
  EXPECT_EQ(p.paramText("curvature"), "0");
  EXPECT_EQ(p.paramDefaultText("curvature"), "0");
  EXPECT_EQ(p.paramType("curvature"), 8);
  EXPECT_EQ(p.paramAttribute("curvature", "values"), "FLAT, CYLINDRICAL, FANFLAT");
  EXPECT_EQ(p.paramDefaultText("curvedOffsets"), "");
  // The text is split into name and value pairs, and setRange adds min and max beside them, which
  // makes the four attributes expected below.
  d.matrix.addAttributes("hidden: true, read-only: true");
  d.matrix.setRange(1, 10);
  Properties q;
  d.matrix.configuration(&q);
  EXPECT_EQ(q.paramAttributeMap("matrixWorldToDetector"),
            (std::map<std::string, std::string>{{"hidden", "true"}, {"max", "10"}, {"min", "1"}, {"read-only", "true"}}));
  // Drops the extra attributes before the round trip, since the fresh Detector e does not have
  // them.
  d.matrix.setAttributes({});
  // An absent optional still gets an entry by name, but one without text, so it can be told from
  // an empty list.
  EXPECT_TRUE(p.hasParam("radii"));
  EXPECT_FALSE(p.paramText("radii"));
  EXPECT_FALSE(p.paramDefaultText("radii"));

  // Through the XML text and back into a fresh object gives the same configuration.
  d.radii.setValue(std::vector<float>{100.5f, 200.25f});
  // 0.1 has no exact binary form, so the XML text needs enough digits to give back the same
  // double.
  d.matrix.modify([](Eigen::Matrix4d& m) { m(0, 3) = 0.1; });
  Properties written;
  d.configuration(&written);
  auto back = PropertiesIO::loadFromString(PropertiesIO::toXml(written));
  ASSERT_NE(back, nullptr);
  Detector e;
  e.configure(back.get());
  Properties rewritten;
  e.configuration(&rewritten);
  EXPECT_EQ(rewritten, written);
  EXPECT_EQ(e.radii.value()->at(1), 200.25f);
}

TEST(Parameter, CopyAttachesToTheCopiedOwnerAndEmits) {
  Detector d;
  d.curvature.setValue(Curvature::FanFlat);
  d.curvature.addDeprecatedName("curve");
  // The copy's list must point at the copy's own members. Pointers taken over from d would make
  // changes and reads act on the wrong object.
  Detector copy(d);
  ASSERT_EQ(copy.parameters().size(), 4u);
  EXPECT_EQ(copy.parameters()[0], &copy.curvature);
  EXPECT_EQ(copy.parameters()[3], &copy.matrix);
  EXPECT_EQ(copy.curvature.parent(), &copy);
  EXPECT_EQ(copy.curvature.value(), Curvature::FanFlat);
  EXPECT_EQ(copy.curvature.deprecatedNames(), d.curvature.deprecatedNames());
  EXPECT_EQ(copy.curvature.paramType(), 8);
  EXPECT_EQ(d.parameters()[0], &d.curvature);  // the source keeps its own

  Reordered r;
  Reordered rc(r);
  ASSERT_EQ(rc.parameters().size(), 2u);
  // The copy keeps registration order, so a comes first although b is the first member to be
  // copied.
  EXPECT_EQ(rc.parameters()[0], &rc.a);
  EXPECT_EQ(rc.parameters()[1], &rc.b);

  // A stand-alone copy of a registered parameter belongs to nobody.
  Parameter<int> loose(r.a);
  EXPECT_EQ(loose.parent(), nullptr);
  EXPECT_EQ(r.parameters().size(), 2u);

  // Assignment always emits, even when nothing changes.
  Detector target;
  target.curvature.setValue(Curvature::FanFlat);
  Counter count(target.curvature.signalValueChanged);
  target.curvature = d.curvature;
  EXPECT_EQ(count.n, 1);
}

TEST(Parameter, DestroyedParameterLeavesItsOwner) {
  Configurable owner;
  auto p = std::make_unique<Parameter<int>>("x", 1, &owner);
  Parameter<int> y("y", 2, &owner);
  EXPECT_EQ(owner.parameters().size(), 2u);
  // Destroying the parameter takes it off the owner's list, which would otherwise keep a dangling
  // pointer.
  p.reset();
  ASSERT_EQ(owner.parameters().size(), 1u);
  EXPECT_EQ(owner.parameter("y"), &y);
  EXPECT_EQ(owner.parameter("x"), nullptr);
}

namespace {
struct Inner : Configurable {
  Parameter<double> scale{"scale", 1.0, this};
  Parameter<std::string> label{"label", "", this};
  std::unique_ptr<Inner> clone() const { return std::make_unique<Inner>(*this); }
};
// Holds a nested block in two ways: setup has a value from the start, while input begins as a null
// pointer and has to be given an object before use.
struct Outer : Configurable {
  SubProperty<Inner> setup{"transformationSetup", Inner(), this};
  SubProperty<std::unique_ptr<Inner>> input{"generator", this};
};
}  // namespace

TEST(SubProperty, NestedChangeIsReemittedOnce) {
  Outer o;
  Counter sub(o.setup.signalValueChanged), owner(o.signalParametersChanged);
  // The change passes from scale to its Inner, then to the setup block, then to Outer, with one
  // signal at each step.
  o.setup->scale.setValue(2.0);
  EXPECT_EQ(sub.n, 1);
  EXPECT_EQ(owner.n, 1);
  o.setup->scale.setValue(2.0);
  EXPECT_EQ(sub.n, 1);

  o.input.setValue(std::make_unique<Inner>());
  // Giving input its object may signal by itself, so the count is taken here and the label change
  // must add exactly one.
  int afterSet = owner.n;
  o.input->label.setValue("x");
  EXPECT_EQ(owner.n, afterSet + 1);
}

TEST(SubProperty, PointerBlockIsWrittenMarkedOrRemoved) {
  Outer o;
  o.input.setAttribute("collapsible", "false");
  Properties p;
  // Plants an old block under the name of the null pointer. Writing the configuration has to
  // remove it, or a later read would find settings of an object that is gone.
  p.addSubProperties("generator")->setParam("stale", 1);
  o.configuration(&p);
  EXPECT_EQ(p.subProperties("generator"), nullptr);
  ASSERT_NE(p.subProperties("transformationSetup"), nullptr);
  EXPECT_EQ(p.subProperties("transformationSetup")->get<double>("scale"), 1.0);

  o.input.setValue(std::make_unique<Inner>());
  o.input->scale.setValue(4.0);
  o.configuration(&p);
  Properties const* g = p.subProperties("generator");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->attribute("doNotDeleteIfEmpty"), "1");
  EXPECT_EQ(g->attribute("collapsible"), "false");
  EXPECT_EQ(g->get<double>("scale"), 4.0);

  Outer fresh;
  fresh.configure(&p);  // no input generator yet: its block is not read
  EXPECT_EQ(fresh.input.value(), nullptr);
  // With an object in place, the same Properties are read again and the block now reaches it:
  // scale goes from 1.0 to 4.0.
  fresh.input.setValue(std::make_unique<Inner>());
  fresh.configure(&p);
  EXPECT_EQ(fresh.input->scale.value(), 4.0);
}

TEST(SubProperty, CopyClonesTheValue) {
  Outer o;
  o.setup->label.setValue("a");
  o.input.setValue(std::make_unique<Inner>());
  o.input->scale.setValue(3.0);
  Outer c(o);
  ASSERT_EQ(c.parameters().size(), 2u);
  EXPECT_EQ(c.parameters()[0], &c.setup);
  EXPECT_EQ(c.setup->label.value(), "a");
  // Two and not four: the copied Inner lists its own parameters and none of the source's.
  EXPECT_EQ(c.setup->parameters().size(), 2u);
  EXPECT_EQ(c.setup->scale.parent(), c.setup.configurable());
  ASSERT_NE(c.input.value(), nullptr);
  // A different address with the same scale shows a deep copy, so the two owners do not share one
  // Inner.
  EXPECT_NE(c.input.value().get(), o.input.value().get());
  EXPECT_EQ(c.input->scale.value(), 3.0);
  Counter owner(c.signalParametersChanged);
  c.setup->scale.setValue(9.0);
  EXPECT_EQ(owner.n, 1);
  EXPECT_EQ(o.setup->scale.value(), 1.0);
}

TEST(Parameter, ParametersMovedInsideAGrowingListStayRegisteredInOrder) {
  Configurable owner;
  Parameter<int> first("first", 0, &owner);
  // No space is reserved, so growth moves the elements to new addresses. Each move has to replace
  // the old pointer in the owner's list at the same position; appending it again would break the
  // order.
  std::vector<Parameter<double>> list;
  for (int i = 0; i < 20; ++i) {
    list.emplace_back("controlPoint-" + std::to_string(i), i * 0.5);
    owner.registerParameter(&list.back());
  }
  ASSERT_EQ(owner.parameters().size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(owner.parameters()[i + 1], &list[i]) << i;
  Counter count(owner.signalParametersChanged);
  list[7].setValue(100.0);
  EXPECT_EQ(count.n, 1);
  Properties p;
  owner.configuration(&p);
  EXPECT_EQ(p.paramNames().size(), 21u);
  // The parameter named first takes index 0, so controlPoint-7 is found at 7 + 1 = 8.
  EXPECT_EQ(p.paramNames()[8], "controlPoint-7");
  list.clear();
  EXPECT_EQ(owner.parameters().size(), 1u);
}

TEST(Parameter, MovedOwnerKeepsItsParameterList) {
  Detector d;
  d.curvature.setValue(Curvature::Cylindrical);
  Detector moved(std::move(d));
  ASSERT_EQ(moved.parameters().size(), 4u);
  EXPECT_EQ(moved.parameters()[0], &moved.curvature);
  EXPECT_EQ(moved.curvature.value(), Curvature::Cylindrical);
  // The moved-from object stays a complete owner, with a list that still points at its own four
  // members.
  EXPECT_EQ(d.parameters().size(), 4u);
  EXPECT_EQ(d.parameters()[0], &d.curvature);
}

TEST(SubProperty, BlocksMovedInsideAGrowingListStayRegisteredAndConnected) {
  Configurable owner;
  // Here growth moves whole blocks, so besides the owner's list the link from each inner parameter
  // to its block has to follow.
  std::vector<SubProperty<Inner>> stored;
  for (int i = 0; i < 10; ++i) {
    stored.emplace_back("storedGeometry-" + std::to_string(i), Inner());
    owner.registerParameter(&stored.back());
  }
  ASSERT_EQ(owner.parameters().size(), 10u);
  EXPECT_EQ(owner.parameters()[3], &stored[3]);
  EXPECT_EQ(stored[3]->parameters().size(), 2u);
  EXPECT_EQ(stored[3]->scale.parent(), stored[3].configurable());
  Counter count(owner.signalParametersChanged);
  stored[3]->scale.setValue(5.0);
  // A connection lost in a move would give 0 here, and one kept twice would give 2.
  EXPECT_EQ(count.n, 1);
  Properties p;
  owner.configuration(&p);
  EXPECT_EQ(p.numSubProperties(), 10u);
  EXPECT_EQ(p.subProperties("storedGeometry-3")->get<double>("scale"), 5.0);
}
