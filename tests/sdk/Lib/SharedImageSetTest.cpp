/*
 * Tests the frame container and the data lists and mesh used beside it. A set keeps its focus,
 * selection, matrices, timestamps and per-frame components aligned with its frames, so adding or
 * removing a frame has to update all of them. The helpers fill each frame with its own index,
 * which lets a test recognise a frame by its pixel value after a move or a copy.
 */
#include "Lib/DataList.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Tessarin;

namespace {

// A depth above 1 makes the frame a volume, which is what the kind of a set depends on.
std::shared_ptr<SharedImage> frame(int w, int h, int d = 1, float value = 0.f) {
  auto img = TypedImage<float>::create(Eigen::Vector3i(w, h, d));
  img->fill(value);
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img)));
}

std::unique_ptr<SharedImageSet> setOf(int n, int depth = 1) {
  auto s = std::make_unique<SharedImageSet>();
  for (int i = 0; i < n; ++i) s->add(frame(4, 4, depth, static_cast<float>(i)));
  return s;
}

struct SignalCounter : SignalReceiver {
  int count = 0;
  // The callback captures this, so the counter has to stay at the same address while connected.
  void connectTo(Signal<>& s) {
    s.connect(this, [this] { ++count; });
  }
};

}  // namespace

TEST(SharedImageSet, FocusIsIndexMinusOneAndFollowsFrames) {
  auto set = setOf(4);
  EXPECT_EQ(set->get(-1), set->get(0));
  set->setFocus(2);
  EXPECT_EQ(set->get(-1), set->get(2));
  EXPECT_EQ(set->get(-1)->typedMem<float>()->at(0, 0), 2.f);
  // With four frames, index 4 is just past the end. Of the negative indices tried, -1 means the
  // focus and -2 gives null.
  EXPECT_EQ(set->get(4), nullptr);
  EXPECT_EQ(set->get(-2), nullptr);

  SharedImage* focused = set->get(-1);
  // The insertion moves the focused frame from index 2 to 3, and the focus index follows it.
  set->insert(0, frame(4, 4));
  EXPECT_EQ(set->get(-1), focused);  // the focus stays on its frame
  // Taking the front frame out again brings the focus back to 2, so the next removal hits the
  // focused frame itself.
  set->remove(0);
  set->remove(2);  // removing the focused frame moves the focus to the frame before it
  EXPECT_EQ(set->focus(), 1);
  set->setFocus(10);
  EXPECT_EQ(set->focus(), 2);  // clamped into the frame range
}

TEST(SharedImageSet, SelectionChangeSignalAndNonePolicy) {
  auto set = setOf(5);
  SignalCounter counter;
  counter.connectTo(set->signalSelectionChanged);

  EXPECT_EQ(set->selectedImages(Selection::EmptyIsAll).size(), 5u);
  EXPECT_TRUE(set->selectedImages(Selection::EmptyIsNone).empty());
  // No focus was set, so it is the first frame.
  EXPECT_EQ(set->selectedImages(Selection::EmptyIsFocus), std::vector<SharedImage*>{set->get(0)});

  set->setSelection(Selection({1, 3}));
  EXPECT_EQ(counter.count, 1);
  EXPECT_EQ(set->selectedImages(Selection::EmptyIsAll), (std::vector<SharedImage*>{set->get(1), set->get(3)}));
  // Moving the focus counts as a selection change although the selected indices stay the same.
  set->setFocus(4);
  EXPECT_EQ(counter.count, 2);

  {
    // The change inside the block takes effect but its signal is dropped, not delivered later: the
    // count is still 2 after the blocker has gone.
    SignalBlocker block(set->signalSelectionChanged);
    set->setSelection(Selection());
  }
  EXPECT_EQ(counter.count, 2);
  EXPECT_TRUE(set->selection().isNone());

  // Removing a selected frame updates the selection and reports it.
  set->setSelection(Selection({1, 3}));
  int const before = counter.count;
  // Frame 1 leaves the selection and frame 3 becomes frame 2, reported together by a single
  // signal.
  set->remove(1);
  EXPECT_EQ(set->selection().selectedIndices(), std::vector<int>{2});
  EXPECT_EQ(counter.count, before + 1);
}

TEST(SharedImageSet, KindModalityAndDataListLookup) {
  auto one2d = setOf(1);
  auto many2d = setOf(3);
  auto vol = setOf(1, 4);
  auto vols = setOf(2, 4);
  EXPECT_EQ(one2d->kind(), Data::IMAGE);
  EXPECT_EQ(many2d->kind(), Data::IMAGESET);
  EXPECT_EQ(vol->kind(), Data::VOLUME);
  EXPECT_EQ(vols->kind(), Data::VOLUMESET);

  many2d->setModality(Data::CT);
  // The override wins over the modality set before it, so this set is now found as XRAY and no
  // longer as CT.
  many2d->setModalityOverride(Data::XRAY);
  EXPECT_EQ(many2d->modality(), Data::XRAY);
  vol->setModality(Data::CT);
  Mesh mesh;

  // The list holds plain pointers and does not keep the data alive. Results come back in this
  // order.
  DataList list{&mesh, vol.get(), many2d.get(), one2d.get()};
  EXPECT_EQ(list.getImage(Data::IMAGESET, Data::XRAY), many2d.get());
  // Kind and modality must both match: the volume is CT and the XRAY set is not a volume.
  EXPECT_EQ(list.getImage(Data::VOLUME, Data::XRAY), nullptr);
  // Zero leaves the kind or modality open, so the CT volume is found here and all three image sets
  // below.
  EXPECT_EQ(list.getImage(0, Data::CT), vol.get());
  EXPECT_EQ(list.getImages(0, 0), (std::vector<SharedImageSet*>{vol.get(), many2d.get(), one2d.get()}));
  EXPECT_EQ(list.getSurfaces(), std::vector<Mesh*>{&mesh});
}

TEST(SharedImageSet, PerFrameComponentsMatricesAndTimestampsFollowFrames) {
  auto set = setOf(3);
  EXPECT_EQ(set->elementwiseComponents().size(), 3);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(1, 3) = 7;
  // Set on the last of three frames, so after the first is removed both values must be found at
  // index 1.
  set->setMatrix(2, m);
  set->setTimestamp(2, 0.5);
  EXPECT_TRUE(set->hasTimestamps());
  set->remove(0);
  EXPECT_EQ(set->elementwiseComponents().size(), 2);
  EXPECT_EQ(set->getMatrix(1), m);
  EXPECT_EQ(set->timestamp(1), 0.5);
  // An index past the end gives zero instead of failing.
  EXPECT_EQ(set->timestamp(7), 0.0);
  EXPECT_TRUE(set->allEqual());
  // One frame of 5 x 4 among 4 x 4 frames is enough to make the set unequal.
  set->add(frame(5, 4));
  EXPECT_FALSE(set->allEqual());
}

TEST(SharedImageSet, CloneCopiesSharesOrLeavesOutFrames) {
  auto set = setOf(2);
  set->properties()->setParam("topDown", true);
  set->setName("proj");
  set->setModalityOverride(Data::XRAY);
  set->setSelection(Selection({1}, 1));
  set->setTimestamp(1, 3.0);

  // Without an argument the pixels are copied, so the later fill with 9 must not reach the clone,
  // which still holds 1.
  auto full = set->clone();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 2);
  EXPECT_NE(full->get(0), set->get(0));
  set->get(1)->typedMem<float>()->fill(9.f);
  EXPECT_EQ(full->get(1)->typedMem<float>()->at(0, 0), 1.f);
  EXPECT_EQ(full->selection(), set->selection());
  EXPECT_EQ(full->timestamp(1), 3.0);
  EXPECT_EQ(full->name(), "proj");
  EXPECT_EQ(full->modality(), Data::XRAY);
  EXPECT_TRUE(full->properties()->get<bool>("topDown"));
  EXPECT_EQ(full->elementwiseComponents().size(), 2);

  auto shared = set->clone(SharedImageSet::ShareImages);
  // Sharing keeps the very same image objects, so a pixel change through either set shows in both.
  EXPECT_EQ(shared->get(1), set->get(1));

  auto frameless = set->clone(SharedImageSet::NoImages);
  EXPECT_EQ(frameless->size(), 0);
  // The components belong to frames and go with them, while the properties of the set itself are
  // still copied.
  EXPECT_EQ(frameless->elementwiseComponents().size(), 0);
  EXPECT_TRUE(frameless->properties()->hasParam("topDown"));
}

TEST(SharedImageSet, DeletionSignalAndOwningListExtraction) {
  OwningDataList out;
  out.add(std::make_unique<Mesh>());
  out.add(setOf(1));
  // A null entry is ignored, which leaves the mesh and the image set.
  out.add(nullptr);
  EXPECT_EQ(out.size(), 2u);
  Data const* deleted = nullptr;
  // Extraction moves ownership out of the list, so the set lives until the reset below.
  std::unique_ptr<SharedImageSet> set = out.extractFirstImage();
  ASSERT_TRUE(set);
  set->signalDeleted.connect(nullptr, [&](Data const* d) { deleted = d; });
  // Taken before the reset, which empties the pointer. Afterwards the address is compared but not
  // dereferenced.
  Data const* address = set.get();
  set.reset();
  EXPECT_EQ(deleted, address);
  EXPECT_EQ(out.extractFirstImage(), nullptr);
  EXPECT_TRUE(out.extractFirst(Data::MESH));
  EXPECT_TRUE(out.empty());
}

TEST(Mesh, ManifoldTestBoundsAndNormals) {
  // A tetrahedron is closed; dropping a face opens it.
  std::vector<Eigen::Vector3d> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // The vertex order of each face makes its normal point outwards. For face 0, (0, 1, 0) x (1, 0,
  // 0) = (0, 0, -1), away from the fourth vertex.
  Mesh tet(v, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  EXPECT_EQ(tet.kind(), Data::MESH);
  EXPECT_TRUE(tet.isManifold());
  EXPECT_TRUE(tet.bounds().max().isApprox(Eigen::Vector3d(1, 1, 1)));
  EXPECT_TRUE(tet.faceNormal(0).isApprox(Eigen::Vector3d(0, 0, -1)));
  tet.computeVertexNormals();
  EXPECT_NEAR(tet.vertexNormals()[0].norm(), 1.0, 1e-12);
  // Without the slanted face, its three edges belong to one face each, so the surface has a
  // border.
  Mesh open(v, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}});
  EXPECT_FALSE(open.isManifold());
  // Index 7 lies beyond the four vertices, so both queries must reject the face without reading
  // that vertex.
  Mesh broken(v, {{0, 1, 7}});
  EXPECT_FALSE(broken.isValid());
  EXPECT_FALSE(broken.isManifold());
}
