// What a compute wrote in place goes back into the same objects: pixels and poses into the frames the set
// held (whoever holds them sees the old values again), frames it replaced, added or removed back to the old
// list, and components (the set's and each frame's) into the component objects that were there.
#include "Lib/InPlaceCopy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Lib/DataComponent.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

using namespace Tessarin;

namespace in_place_copy_test {

class Weight : public DataComponent<Weight> {
public:
  std::string id() const override { return "Test.InPlace.Weight"; }
  bool operator==(Weight const& o) const { return value == o.value; }
  double value = 0;
};

class Tag : public DataComponent<Tag> {
public:
  std::string id() const override { return "Test.InPlace.Tag"; }
  bool operator==(Tag const& o) const { return text == o.text; }
  std::string text;
};

std::shared_ptr<SharedImage> frame(float first) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(3, 2, 1), 1);
  for (std::size_t i = 0; i < 6; ++i) (*mem)[i] = first + float(i) / 3.0f;
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

std::string pixels(SharedImage const& image) {
  MemImage const* m = image.mem();
  return std::string(static_cast<char const*>(m->data()), m->byteSize());
}

TEST(InPlaceCopy, PutsFramesAndComponentsBackIntoTheSameObjects) {
  SharedImageSet set;
  for (int i = 0; i < 3; ++i) set.add(frame(float(i)));
  set.components().add(std::make_unique<Weight>())->value = 1.0 / 3.0;
  set.mutableComponents(1).add(std::make_unique<Tag>())->text = "frame 1";
  std::vector<std::shared_ptr<SharedImage>> frames;
  std::vector<std::string> before;
  for (int i = 0; i < 3; ++i) frames.push_back(set.getShared(i)), before.push_back(pixels(*set.get(i)));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(0, 3) = 0.1;
  set.get(2)->setMatrixToWorld(pose);
  Weight* weight = set.components().get<Weight>();
  Tag* tag = set.mutableComponents(1).get<Tag>();

  InPlaceCopy kept;
  ASSERT_TRUE(kept.keep({{&set, nullptr, &set}, {&set}}));
  // A compute that writes everything it can.
  static_cast<float*>(set.get(0)->mem()->data())[4] = -7.0f;
  set.get(0)->setMatrixToWorld(pose);
  set.replace(1, frame(9.0f));
  set.remove(2);
  set.add(frame(5.0f));
  set.add(frame(6.0f));
  weight->value = 2.0;
  set.components().add(std::make_unique<Tag>())->text = "added";
  tag->text = "changed";
  set.mutableComponents(0).add(std::make_unique<Weight>());

  kept.putBack();
  EXPECT_TRUE(kept.empty());
  ASSERT_EQ(set.size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(set.getShared(i), frames[std::size_t(i)]) << "the same frame object";
    EXPECT_EQ(pixels(*set.get(i)), before[std::size_t(i)]);
  }
  EXPECT_TRUE(set.get(0)->matrixToWorld().isIdentity(0.0));
  EXPECT_EQ(set.get(2)->matrixToWorld(), pose);
  EXPECT_EQ(set.components().get<Weight>(), weight) << "the same component object";
  EXPECT_EQ(weight->value, 1.0 / 3.0);
  EXPECT_EQ(set.components().get<Tag>(), nullptr) << "what the compute added is gone";
  EXPECT_EQ(set.mutableComponents(1).get<Tag>(), tag);
  EXPECT_EQ(tag->text, "frame 1");
  EXPECT_EQ(set.mutableComponents(0).get<Weight>(), nullptr);

  // What it removed comes back.
  ASSERT_TRUE(kept.keep({{}, {&set}}));
  set.components().remove<Weight>();
  kept.putBack();
  ASSERT_TRUE(set.components().get<Weight>());
  EXPECT_EQ(set.components().get<Weight>()->value, 1.0 / 3.0);
}

}  // namespace in_place_copy_test
