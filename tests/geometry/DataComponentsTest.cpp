/*
 * Exercises the data components that hold detector, source and display settings for an image set.
 * Values are compared, written to Properties and read back, and watched for change signals. Lookup
 * is checked for a component of the whole set and for ones bound to a single frame, and the
 * factory is asked for components by id, which needs the registration call first.
 */
#include <gtest/gtest.h>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataComponent.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryRegistration.h"
#include "geometry/SourceDataComponent.h"

#include <typeinfo>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace data_components_test {

// The frame count bounds the per-frame lookups: with two frames, indices 0 and 1 exist and 2 does
// not.
std::unique_ptr<SharedImageSet> setOf(int frames) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < frames; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2))));
  return set;
}

// Counts how often p signals while action runs. The slot writes to count by reference, so receiver
// is declared after count and destroyed before it; keep that order.
int emissions(ParameterBase& p, std::function<void()> const& action) {
  int count = 0;
  SignalReceiver receiver;
  p.signalValueChanged.connect(&receiver, [&] { ++count; });
  action();
  return count;
}

TEST(DataComponents, EqualityTable) {
  // The first two rows differ by the same 1e-13, yet only the pair near 1 is equal: the tolerance
  // scales with the size of the vectors, so next to zero it vanishes. The last row puts the
  // relative limit below 1e-11.
  struct {
    Eigen::Vector3d a, b;
    bool equal;
  } const sources[] = {
      {{0, 0, 0}, {1e-13, 0, 0}, false},
      {{1, 0, 0}, {1 + 1e-13, 0, 0}, true},
      {{0, 0, 0}, {0, 0, 0}, true},
      {{1, 0, 0}, {1 + 1e-11, 0, 0}, false},
  };
  for (auto const& c : sources) {
    SourceDataComponent x, y;
    x.locationSourceInDetectorSpace.setValue(c.a);
    y.locationSourceInDetectorSpace.setValue(c.b);
    EXPECT_EQ(x == y, c.equal) << c.a.transpose() << " / " << c.b.transpose();
    EXPECT_EQ(x.equals(y), c.equal);
  }
  DetectorDataComponent d1, d2;
  d1.persistentIndexAndRange.setValue({3, 10});
  d2.persistentIndexAndRange.setValue({3, 11});
  EXPECT_FALSE(d1 == d2);
  d2.persistentIndexAndRange.setValue({3, 10});
  EXPECT_TRUE(d1 == d2);

  DetectorPropertiesDataComponent p1, p2;
  p1.curvedOffsets.setValue({{1.0, 0.0}});
  // nextafter yields the closest double above 1.0, about 2.2e-16 away. The source location would
  // tolerate that, the offsets do not.
  p2.curvedOffsets.setValue({{std::nextafter(1.0, 2.0), 0.0}});
  EXPECT_FALSE(p1 == p2);  // last bit counts
  p2.curvedOffsets.setValue({{1.0, 0.0}});
  p2.radii.setValue(std::vector<float>{500.0f});
  EXPECT_TRUE(p1 == p2);  // radii are ignored
  p2.curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
  EXPECT_FALSE(p1 == p2);
}

TEST(DataComponents, DetectorPropertiesConfiguration) {
  DetectorPropertiesDataComponent p;
  EXPECT_EQ(p.curvature.value(), DetectorPropertiesDataComponent::FLAT);
  EXPECT_TRUE(p.curvedOffsets.value().empty());
  EXPECT_FALSE(p.radii.value().has_value());
  Properties props;
  p.configuration(&props);
  // The enum is stored as its number, so FLAT reads as 0, while the values attribute supplies the
  // names.
  EXPECT_EQ(props.paramText("curvature"), "0");
  EXPECT_EQ(props.paramDefaultText("curvature"), "0");
  EXPECT_EQ(props.paramType("curvature"), 8);
  EXPECT_EQ(props.paramAttribute("curvature", "values"), "FLAT, CYLINDRICAL, FANFLAT");
  EXPECT_TRUE(props.hasParam("curvedOffsets"));
  EXPECT_TRUE(props.paramDefaultText("curvedOffsets").has_value());
  EXPECT_TRUE(props.hasParam("radii"));
  // An unset optional is still listed as a parameter but has no default text, unlike the empty
  // offset list.
  EXPECT_FALSE(props.paramDefaultText("radii").has_value());

  DetectorPropertiesDataComponent q;
  q.curvature.setValue(DetectorPropertiesDataComponent::FANFLAT);
  q.curvedOffsets.setValue({{1.5, 0}, {-2.25, 0}});
  q.radii.setValue(std::vector<float>{700.0f, 710.0f});
  Properties written;
  q.configuration(&written);
  // r starts with defaults, so agreement with q has to come from the written properties. Equality
  // skips the radii, hence their separate check.
  DetectorPropertiesDataComponent r;
  r.configure(&written);
  EXPECT_TRUE(r == q);
  EXPECT_EQ(r.radii.value(), q.radii.value());
}

TEST(DataComponents, SignalsOnAssignAndConfigure) {
  DetectorDataComponent a, b;
  // Assignment emits for every parameter, also when nothing changes.
  EXPECT_EQ(emissions(a.matrixWorldToDetector, [&] { a = b; }), 1);
  EXPECT_EQ(emissions(a.persistentIndexAndRange, [&] { a = b; }), 1);
  Properties props;
  // a was just assigned from b, so these properties hold the values a already has.
  b.configuration(&props);
  // Configuring with the same values emits nothing.
  EXPECT_EQ(emissions(a.matrixWorldToDetector, [&] { a.configure(&props); }), 0);
  EXPECT_EQ(emissions(a.persistentIndexAndRange, [&] { a.configure(&props); }), 0);
}

TEST(DataComponents, ListLookupAndMerge) {
  auto set = setOf(2);
  EXPECT_EQ(DetectorPropertiesDataComponent::get(*set), nullptr);
  auto& created = DetectorPropertiesDataComponent::getOrCreate(*set);
  EXPECT_EQ(&DetectorPropertiesDataComponent::getOrCreate(*set), &created);
  auto second = std::make_unique<DetectorPropertiesDataComponent>();
  second->curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
  // The set keeps one component of this type. Adding another merges its values into the present
  // one and returns that, so the reference created stays valid and now reads CYLINDRICAL.
  EXPECT_EQ(set->components().add(std::move(second)), &created);
  EXPECT_EQ(set->components().size(), 1u);
  EXPECT_EQ(created.curvature.value(), DetectorPropertiesDataComponent::CYLINDRICAL);

  EXPECT_EQ(SourceDataComponent::get(*set, 1), nullptr);
  // The component belongs to frame 1 alone: frame 0 stays empty, and an index outside the two
  // frames gives null.
  SourceDataComponent::getOrCreate(*set, 1).locationSourceInDetectorSpace.setValue({1, 2, 3});
  SharedImageSet const& constSet = *set;
  ASSERT_NE(SourceDataComponent::get(constSet, 1), nullptr);
  EXPECT_EQ(SourceDataComponent::get(constSet, 1)->locationSourceInDetectorSpace.value(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(SourceDataComponent::get(constSet, 0), nullptr);
  EXPECT_EQ(SourceDataComponent::get(constSet, 2), nullptr);
  EXPECT_EQ(DetectorDataComponent::get(*set, -1), nullptr);
  DetectorDataComponent::getOrCreate(*set, 0);
  EXPECT_NE(DetectorDataComponent::get(constSet, 0), nullptr);
}

TEST(DataComponents, RegistrationCreatesEveryComponentById) {
  registerGeometryDataComponents();
  struct {
    char const* id;
    std::type_info const& type;
  } const table[] = {
      {"ConeBeamMetadata", typeid(ConeBeamMetadata)},
      {"CT.Detector", typeid(DetectorDataComponent)},
      {"CT.Source", typeid(SourceDataComponent)},
      {"DetectorPropertiesDataComponent", typeid(DetectorPropertiesDataComponent)},
      {"ConeBeamDisplayOptions", typeid(ConeBeamDisplayOptions)},
  };
  for (auto const& row : table) {
    auto c = DataComponentFactory::get().create(row.id);
    // Has to stop the test on null, because typeid of the dereferenced pointer follows; for a
    // polymorphic class that is the dynamic type.
    ASSERT_TRUE(c) << row.id;
    EXPECT_EQ(typeid(*c), row.type) << row.id;
    EXPECT_EQ(c->id(), row.id);
  }
  ConeBeamDisplayOptions options;
  EXPECT_EQ(options.renderMode3d.value(), ConeBeamDisplayOptions::Image);
  EXPECT_TRUE(options.renderSource.value());
  EXPECT_EQ(options.sliceOpacity.value(), 1.0);
}

}  // namespace data_components_test
