/*
 * Components of several kinds are attached to image sets to pin down how a component list finds,
 * merges, copies and removes them. Exact lookups go by class, or by id where one class stands for
 * many components, and adding a match assigns into the component already there, so pointers to it
 * stay valid. Copies are independent and are told their new owner. The same lists also exist per
 * frame, and a process-wide factory builds components from their ids.
 */
#include "Lib/DataComponent.h"
#include "Lib/SharedImageSet.h"

#include "Core/Log.h"
#include "Core/Parameter.h"
#include "Core/Properties.h"

#include <gtest/gtest.h>

using namespace Tessarin;

namespace {

// Passes itself as the template argument, so the base can work with the concrete type; copy and
// comparison therefore have to be available here.
class OffsetComponent : public DataComponent<OffsetComponent> {
public:
  OffsetComponent() { registerParameter(&offset); }
  // A defaulted copy does not run the body of the default constructor, so the parameter is not
  // registered by that line again. The clone test checks that configuring a copy still changes the
  // copy's own value.
  OffsetComponent(OffsetComponent const&) = default;
  OffsetComponent& operator=(OffsetComponent const&) = default;
  std::string id() const override { return "Test.Offset"; }
  bool operator==(OffsetComponent const& o) const { return offset.value() == o.offset.value(); }
  Parameter<double> offset{"offset", 0.0};
};

// The second base opts in to being told which data object holds the component. The pointer is a
// plain back reference without ownership, and null until the component is attached.
class LabelComponent : public DataComponent<LabelComponent>, public DataComponentWithParentInterface {
public:
  std::string id() const override { return "Test.Label"; }
  bool operator==(LabelComponent const& o) const { return label == o.label; }
  void setParentData(Data const* d) override { parent = d; }
  std::string label;
  Data const* parent = nullptr;
};

// A derived class must not be found by an exact-type lookup of its base.
class DerivedOffsetComponent : public OffsetComponent {
public:
  std::string id() const override { return "Test.DerivedOffset"; }
  // The base template only knows OffsetComponent, so this class makes its own copy to keep the
  // derived type and id.
  std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<DerivedOffsetComponent>(*this); }
};

// Script-defined components share one class and differ by id.
class PyDataComponent : public DataComponent<PyDataComponent> {
public:
  explicit PyDataComponent(std::string id = "py") : m_id(std::move(id)) {}
  std::string id() const override { return m_id; }
  bool operator==(PyDataComponent const& o) const { return m_id == o.m_id && value == o.value; }
  // Copies the value but not the id. The id is what the list matches on, so assigning must not
  // change a component's identity.
  PyDataComponent& operator=(PyDataComponent const& o) {
    value = o.value;
    return *this;
  }
  PyDataComponent(PyDataComponent const&) = default;
  int value = 0;

private:
  std::string m_id;
};

}  // namespace

TEST(DataComponentList, GetOrCreateReturnsTheExistingComponent) {
  SharedImageSet set;
  DataComponentList& list = set.components();
  int changes = 0;
  // Counts changes to the list itself: creating a component counts once, while setting its value
  // or finding it again adds nothing.
  list.signalChanged.connect(nullptr, [&] { ++changes; });

  OffsetComponent& a = list.getOrCreate<OffsetComponent>();
  EXPECT_EQ(changes, 1);
  a.offset.setValue(2.5);
  OffsetComponent& b = list.getOrCreate<OffsetComponent>();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(changes, 1);

  list.add(std::make_unique<DerivedOffsetComponent>());
  EXPECT_EQ(list.size(), 2u);
  // The derived component is also an OffsetComponent, yet the exact lookup must still return the
  // first object.
  EXPECT_EQ(list.get<OffsetComponent>(), &a);
  EXPECT_TRUE(list.get<DerivedOffsetComponent>());
  EXPECT_EQ(list.getAll<OffsetComponent>().size(), 2u);  // kind lookups include subclasses
}

TEST(DataComponentList, AddMergesIntoTheExistingComponentOfTheSameClass) {
  SharedImageSet set;
  DataComponentList& list = set.components();
  OffsetComponent* first = list.add(std::make_unique<OffsetComponent>());
  int valueChanges = 0;
  first->offset.signalValueChanged.connect(nullptr, [&] { ++valueChanges; });

  auto second = std::make_unique<OffsetComponent>();
  second->offset.setValue(4.0);
  // The contents move into the existing component and the passed object is given up, so callers
  // must go on with the returned pointer, not the one they handed in.
  EXPECT_EQ(list.add(std::move(second)), first);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(first->offset.value(), 4.0);
  // Assigning equal contents still reports every parameter.
  list.add(std::make_unique<OffsetComponent>(*first));
  // The first merge took the offset from 0 to 4 and the second assigned 4 over 4; both are
  // counted.
  EXPECT_EQ(valueChanges, 2);
  EXPECT_EQ(list.add(std::unique_ptr<OffsetComponent>()), nullptr);

  // Script components match by id.
  auto* p1 = list.add(std::make_unique<PyDataComponent>("a"));
  auto pa = std::make_unique<PyDataComponent>("a");
  pa->value = 3;
  EXPECT_EQ(list.add(std::move(pa)), p1);
  EXPECT_EQ(p1->value, 3);
  EXPECT_NE(list.add(std::make_unique<PyDataComponent>("b")), p1);
  // One offset component plus the script components "a" and "b"; the second "a" was merged.
  EXPECT_EQ(list.size(), 3u);
}

TEST(DataComponentList, ParentCopyAssignAndRemove) {
  SharedImageSet set;
  auto* label = set.components().add(std::make_unique<LabelComponent>());
  EXPECT_EQ(label->parent, &set);
  label->label = "x";
  set.components().getOrCreate<OffsetComponent>().offset.setValue(1.0);

  SharedImageSet other;
  other.components() = set.components();
  EXPECT_TRUE(other.components() == set.components());
  // Copying a list must point the copied component at its new holder; keeping the old pointer
  // would leave it dangling once the first set is gone.
  EXPECT_EQ(other.components().get<LabelComponent>()->parent, &other);
  other.components().get<OffsetComponent>()->offset.setValue(2.0);
  EXPECT_FALSE(other.components() == set.components());
  EXPECT_EQ(set.components().get<OffsetComponent>()->offset.value(), 1.0);

  // The second call finds nothing and says so, which shows that removal reports whether it did
  // anything.
  EXPECT_TRUE(set.components().remove<LabelComponent>());
  EXPECT_FALSE(set.components().remove<LabelComponent>());
  EXPECT_EQ(set.components().getById("Test.Offset"), set.components().get<OffsetComponent>());
}

TEST(DataComponent, CloneAssignAndEqualsRefuseOtherClasses) {
  OffsetComponent a;
  a.offset.setValue(3.0);
  auto b = a.clone();
  EXPECT_TRUE(*b == a);
  LabelComponent label;
  // Assigning from another class is refused and leaves the target as it was; the offset is still 3
  // below.
  EXPECT_FALSE(a.assign(label));
  EXPECT_FALSE(a.equals(label));
  EXPECT_EQ(a.offset.value(), 3.0);

  // The clone's parameter belongs to the clone: configure reaches it.
  Properties p;
  p.setParam("offset", 8.0);
  b->configure(&p);
  EXPECT_EQ(static_cast<OffsetComponent&>(*b).offset.value(), 8.0);
  EXPECT_EQ(a.offset.value(), 3.0);
}

TEST(ElementwiseComponents, OneListPerFrame) {
  SharedImageSet set;
  for (int i = 0; i < 3; ++i) set.add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2))));
  set.mutableComponents(1).getOrCreate<OffsetComponent>().offset.setValue(5.0);
  ElementwiseDataComponentList const& lists = set.elementwiseComponents();
  // Every frame has a list even though only frame 1 was given a component; the others are empty.
  EXPECT_EQ(lists.size(), 3);
  EXPECT_EQ(lists.element(0).size(), 0u);
  EXPECT_EQ(lists.element(1).get<OffsetComponent>()->offset.value(), 5.0);
  // Removing frame 0 moves frame 1 to index 0, and its components must move with it or they would
  // describe the wrong image.
  set.remove(0);
  EXPECT_EQ(set.elementwiseComponents().element(0).get<OffsetComponent>()->offset.value(), 5.0);
}

TEST(DataComponentFactory, CreatesByIdAndSkipsDuplicates) {
  DataComponentFactory& f = DataComponentFactory::get();
  ASSERT_TRUE(f.registerComponent("Test.Offset", [] { return std::make_unique<OffsetComponent>(); }));
  ASSERT_TRUE(f.registerComponent("Test.Label", [] { return std::make_unique<LabelComponent>(); }));
  {
    Log::ScopedCapture capture;
    // The refused creator would build a LabelComponent, so the cast further down proves that the
    // first creator stayed in place.
    EXPECT_FALSE(f.registerComponent("Test.Offset", [] { return std::make_unique<LabelComponent>(); }));
    EXPECT_TRUE(capture->contains(Log::Warning, "DataComponentFactory", "Test.Offset"));
    EXPECT_FALSE(f.create("Test.Nothing"));
  }
  auto c = f.create("Test.Offset");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id(), "Test.Offset");
  EXPECT_TRUE(dynamic_cast<OffsetComponent*>(c.get()));
  auto ids = f.ids();
  auto pos = [&](std::string const& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  // Ids come in registration order; sorted by name, "Test.Label" would stand first.
  EXPECT_LT(pos("Test.Offset"), pos("Test.Label"));
  // The factory is a singleton, so leftover entries would make a repeated registration in the same
  // process fail.
  f.unregisterComponent("Test.Offset");
  f.unregisterComponent("Test.Label");
  EXPECT_FALSE(f.has("Test.Offset"));
}
