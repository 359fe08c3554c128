/*
 * Checks the component that holds the cone-beam description of an image set: the legacy geometry,
 * the intensity settings and a list of keyed geometry generators, one of which may be selected. A
 * small generator defined here makes the effect of a selection easy to predict, since its offset
 * shows up in the detector matrix of every frame. Components without a parent set serve for keys,
 * configuration and copying; those added to a set also show how a selected generator writes to the
 * frames. The generator factory is shared by the whole process and must know the test generator
 * before a configuration can create one.
 */
#include <gtest/gtest.h>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/SourceDataComponent.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// A minimal generator kind: frame i's detector sits at x = offset * i, the source 1000 mm in front of it.
class LineGenerator : public GeometryGenerator {
public:
  LineGenerator() = default;
  LineGenerator(LineGenerator const&) = default;
  // Copying a metadata component needs a new generator of the same kind, which it can obtain
  // through this call without knowing the type.
  std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<LineGenerator>(*this); }
  // Has to match the name used for registration, because a configuration stores this id and looks
  // the kind up by it. Keys are formed from it too, as in LineGenerator-0.
  std::string id() const override { return "LineGenerator"; }
  Parameter<double> offset{"offset", 0.0, this};

protected:
  GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(SharedImageSet const&,
                                                                                  int frame) const override {
    GeometryUtils::FullGeometryRepresentation r;
    r.locationSourceInDetectorSpace = Eigen::Vector3d(0, 0, -1000);
    // Entry (0, 3) is the translation along x: an offset of 10 gives 0, 10 and 20 for frames 0 to
    // 2. The tests read this entry to see which offset reached the frames.
    r.matrixWorldToDetector(0, 3) = offset.value() * frame;
    r.persistentIndexAndRange = Eigen::Vector2i(99, 99);  // replaced by the frame's own pair
    return r;
  }
  bool isEqual(GeometryGenerator const& other) const override {
    // The cast is valid only for another LineGenerator, so the kinds must have been compared
    // before this is called.
    return offset.value() == static_cast<LineGenerator const&>(other).offset.value();
  }
};

// Several tests call this in one process, so the kind is registered on the first call and found on
// later ones. It is needed where configure() creates generators; adding a ready object works
// without it.
void registerLineGenerator() {
  if (!geometryGeneratorFactory().hasType("LineGenerator"))
    geometryGeneratorFactory().registerType<LineGenerator>(
        "LineGenerator", [](GeneratorSetArgument) { return std::make_unique<LineGenerator>(); });
}

std::unique_ptr<LineGenerator> line(double offset) {
  auto g = std::make_unique<LineGenerator>();
  g->offset.setValue(offset);
  return g;
}

// The tests look at the number of frames and the components attached to them, so tiny images are
// enough.
std::unique_ptr<SharedImageSet> setOf(int frames) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < frames; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2))));
  return set;
}

// A new component starts in legacy mode, in which addGenerator() refuses; this one accepts
// generators but has no parent set.
ConeBeamMetadata modern() {
  ConeBeamMetadata m;
  m.usingLegacyGeometry = false;
  return m;
}

}  // namespace

TEST(ConeBeamMetadata, DefaultConfigurationLayout) {
  ConeBeamMetadata m;
  Properties p;
  m.configuration(&p);
  // The order of the names is checked as well as their presence.
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"selectedGenerator", "generatorUsesSelection", "reconSize",
                                                      "intensityMode", "globalScaling", "i0", "folder",
                                                      "usingLegacyGeometry", "numGenerators"}));
  // No selection is written as a key without text, which differs from an empty name.
  EXPECT_FALSE(p.paramText("selectedGenerator").has_value());
  EXPECT_EQ(p.paramType("selectedGenerator"), 137);
  EXPECT_EQ(p.paramAttribute("selectedGenerator", "values"), "");
  EXPECT_EQ(p.get<bool>("generatorUsesSelection"), true);
  EXPECT_EQ(p.get<int>("intensityMode", -1), 1);
  EXPECT_EQ(p.get<double>("globalScaling"), 1.0);
  EXPECT_EQ(p.get<bool>("usingLegacyGeometry"), true);
  EXPECT_EQ(p.get<int>("numGenerators", -1), 0);
  EXPECT_EQ(p.paramAttribute("numGenerators", "hidden"), "true");
  ASSERT_NE(p.subProperties("Geometry"), nullptr);
  // At the default scaling of 1 the derived intensityScale is left out; it appears once the
  // scaling differs, as a later test shows.
  EXPECT_FALSE(p.subProperties("Geometry")->hasParam("intensityScale"));
  EXPECT_TRUE(p.subProperties("Geometry")->hasParam("sourceDetDistance"));
}

// A positive i0 selects Intensity, while zero and negative values select LineIntegral. The mode
// signals real changes only, so a second positive value stays silent.
TEST(ConeBeamMetadata, I0DrivesTheIntensityMode) {
  ConeBeamMetadata m;
  int emitted = 0;
  SignalReceiver receiver;
  m.p_intensityMode.signalValueChanged.connect(&receiver, [&] { ++emitted; });
  m.p_i0.setValue(5.0);
  EXPECT_EQ(m.p_intensityMode.value(), ConeBeamMetadata::Intensity);
  EXPECT_EQ(emitted, 1);
  m.p_i0.setValue(7.0);  // mode unchanged: no signal
  EXPECT_EQ(emitted, 1);
  m.p_i0.setValue(-1.0);
  EXPECT_EQ(m.p_intensityMode.value(), ConeBeamMetadata::LineIntegral);
  m.p_i0.setValue(5.0);
  m.p_i0.setValue(0.0);
  EXPECT_EQ(m.p_intensityMode.value(), ConeBeamMetadata::LineIntegral);
  // A copy keeps the link.
  ConeBeamMetadata copy(m);
  // The copied link must act on the copy's own mode: m, whose i0 was last set to 0, has to stay at
  // LineIntegral.
  copy.p_i0.setValue(3.0);
  EXPECT_EQ(copy.p_intensityMode.value(), ConeBeamMetadata::Intensity);
  EXPECT_EQ(m.p_intensityMode.value(), ConeBeamMetadata::LineIntegral);
}

TEST(ConeBeamMetadata, GlobalScalingAndIntensityScale) {
  ConeBeamMetadata m;
  m.p_globalScaling.setValue(2.0);
  Properties p;
  m.configuration(&p);
  // The two values are tied by intensityScale = 0.5 / globalScaling, so 2 becomes 0.25.
  EXPECT_EQ(p.subProperties("Geometry")->get<double>("intensityScale"), 0.25);
  struct {
    double intensityScale, globalScaling;
  } const cases[] = {{0.25, 2.0}, {0.5, 1.0}, {0.0, 1.5}};
  for (auto c : cases) {
    Properties q;
    q.addSubProperties("Geometry")->setParam("intensityScale", c.intensityScale);
    ConeBeamMetadata r;
    // A start value that neither valid case produces, so a scaling left untouched can be told from
    // one that was set.
    r.p_globalScaling.setValue(1.5);
    Log::ScopedCapture log;
    r.configure(&q);
    EXPECT_EQ(r.p_globalScaling.value(), c.intensityScale == 0.0 ? 1.5 : c.globalScaling);
    EXPECT_EQ(log->contains(Log::Error, "CT.ConeBeamMetadata", "intensityScale"), c.intensityScale == 0.0);
  }
  // A zero scaling has no finite intensity scale: reported, not written.
  ConeBeamMetadata zero;
  zero.p_globalScaling.setValue(0.0);
  Properties z;
  Log::ScopedCapture log;
  zero.configuration(&z);
  EXPECT_FALSE(z.subProperties("Geometry")->hasParam("intensityScale"));
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamMetadata", "globalScaling"));
}

// A new key takes the lowest free number for its kind, but its entry goes to the end of the list.
// After 1 is removed from 0, 1, 2, the next generator is called 1 again and the order becomes 0,
// 2, 1.
TEST(ConeBeamMetadata, KeysAreAllocatedAndReused) {
  registerLineGenerator();
  ConeBeamMetadata m = modern();
  EXPECT_EQ(m.addGenerator(line(1), false), "LineGenerator-0");
  EXPECT_EQ(m.addGenerator(line(2), false), "LineGenerator-1");
  EXPECT_EQ(m.addGenerator(line(3), false), "LineGenerator-2");
  // The choices offered for the selection follow the list of keys; with no generators left the
  // parameter becomes read-only.
  EXPECT_EQ(m.p_selectedGenerator.attribute("values"), "LineGenerator-0,LineGenerator-1,LineGenerator-2");
  EXPECT_EQ(m.p_selectedGenerator.attribute("read-only"), "false");
  m.removeGenerator("LineGenerator-1");
  EXPECT_EQ(m.addGenerator(line(4), false), "LineGenerator-1");
  EXPECT_EQ(m.generatorKeys(), (std::vector<std::string>{"LineGenerator-0", "LineGenerator-2", "LineGenerator-1"}));
  {
    Log::ScopedCapture log;
    m.removeGenerator("nothing");
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamMetadata", "Generator with key nothing not found."));
  }
  m.clearGenerators();
  EXPECT_EQ(m.p_selectedGenerator.attribute("read-only"), "true");
  EXPECT_EQ(m.p_selectedGenerator.attribute("values"), "");
}

// An empty key is the sign of refusal, and the list must then be as it was before the call.
TEST(ConeBeamMetadata, AddingIsRefusedWithoutModernGeometryOrParent) {
  ConeBeamMetadata legacy;
  Log::ScopedCapture log;
  EXPECT_EQ(legacy.addGenerator(line(1), false), "");
  EXPECT_TRUE(log->containsText("Cannot add a geometry generator"));
  EXPECT_EQ(legacy.numGenerators(), 0);
  ConeBeamMetadata m = modern();
  EXPECT_EQ(m.addGenerator(nullptr, false), "");
  // Selecting needs a parent set; the refused generator is not left in the list.
  EXPECT_EQ(m.addGenerator(line(1), true), "");
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamMetadata", "Parent data is not a SharedImageSet or is null."));
  EXPECT_EQ(m.numGenerators(), 0);
  // Passing false as third argument also needs a parent set, even without selecting, whereas the
  // two-argument form used above works without one.
  EXPECT_EQ(m.addGenerator(line(1), false, false), "");
  EXPECT_EQ(m.numGenerators(), 0);
}

TEST(ConeBeamMetadata, SelectingAppliesTheGeometryToTheFrames) {
  auto set = setOf(3);
  // Gives the frames their index and range in advance. The generator reports (99, 99), so finding
  // (i, 3) afterwards proves that the frames' own pairs were kept.
  for (int i = 0; i < 3; ++i)
    DetectorDataComponent::getOrCreate(*set, i).persistentIndexAndRange.setValue({i, 3});
  // The set owns the component from here on; the returned pointer is valid as long as the set
  // keeps it.
  auto* m = set->components().add(std::make_unique<ConeBeamMetadata>());
  ASSERT_EQ(ConeBeamMetadata::get(*set), m);
  EXPECT_EQ(m->parentSet(), set.get());
  // Has to come before addGenerator(), which refuses in legacy mode.
  m->usingLegacyGeometry = false;
  int changes = 0;
  SignalReceiver receiver;
  m->signalParametersChanged.connect(&receiver, [&] { ++changes; });
  std::string const key = m->addGenerator(line(10), true, false);
  EXPECT_EQ(key, "LineGenerator-0");
  EXPECT_EQ(changes, 1);  // one notification for the whole call
  EXPECT_EQ(m->p_selectedGenerator.value(), key);
  ASSERT_NE(m->selectedGenerator(), nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(DetectorDataComponent::get(*set, i)->matrixWorldToDetector.value()(0, 3), 10.0 * i);
    EXPECT_EQ(DetectorDataComponent::get(*set, i)->persistentIndexAndRange.value(), Eigen::Vector2i(i, 3));
    // The test created detector components only, so the source components were added when the
    // generator was applied.
    EXPECT_EQ(SourceDataComponent::get(*set, i)->locationSourceInDetectorSpace.value(), Eigen::Vector3d(0, 0, -1000));
  }
  m->removeGenerator(key);
  // Removing the selected generator also clears the selection, which would otherwise name a key
  // that no longer exists.
  EXPECT_FALSE(m->p_selectedGenerator.value().has_value());
  EXPECT_EQ(m->selectedGenerator(), nullptr);
}

TEST(ConeBeamMetadata, WriteReadRoundTripGivesAnEqualComponent) {
  registerLineGenerator();
  ConeBeamMetadata m = modern();
  m.addGenerator(line(1.25), false);
  m.addGenerator(line(2.5), false);
  m.addGenerator(line(5), false);
  // Leaves the keys 0 and 2. Reading must take the keys from the block names, since numbering
  // afresh would give 0 and 1 and the selection would point to nothing.
  m.removeGenerator("LineGenerator-1");  // a gap in the numbering
  m.p_selectedGenerator.setValue(std::string("LineGenerator-2"));
  m.p_reconSize.setValue(123.5);
  m.p_i0.setValue(4000.0);
  // Thirds test that doubles are written with enough digits to come back exactly.
  m.p_globalScaling.setValue(1.0 / 3.0);
  m.p_folder.setValue("/data/scan 1");
  m.geometry().sourceDetDistance = 1100.0 / 3.0;
  Properties p;
  m.configuration(&p);
  // Each generator is written to a block named after its key, with the id that tells the factory
  // which kind to create.
  EXPECT_EQ(p.subProperties("LineGenerator-2")->get<std::string>("id"), "LineGenerator");
  EXPECT_EQ(p.subProperties("LineGenerator-2")->attribute("doNotDeleteIfEmpty"), "1");

  ConeBeamMetadata r;
  // The reader is a default component in legacy mode, so the mode has to come from the tree as
  // well.
  r.configure(&p);
  EXPECT_TRUE(r == m);
  EXPECT_EQ(r.generatorKeys(), m.generatorKeys());
  EXPECT_EQ(r.geometry().sourceDetDistance, m.geometry().sourceDetDistance);
  EXPECT_EQ(r.p_globalScaling.value(), m.p_globalScaling.value());
  ASSERT_NE(r.selectedGenerator(), nullptr);
  EXPECT_EQ(static_cast<LineGenerator const&>(**r.selectedGenerator()).offset.value(), 5.0);
  m.p_folder.setValue("elsewhere");
  // One differing parameter is enough to make two components unequal.
  EXPECT_FALSE(r == m);
}

TEST(ConeBeamMetadata, GeneratorBlocksAndCounts) {
  registerLineGenerator();
  Properties p;
  p.addSubProperties("Generator")->setParam("id", std::string("LineGenerator"));  // exactly "Generator" counts
  p.addSubProperties("Geometry");                                                 // never a generator block
  p.addSubProperties("Generatr");                                                 // too short
  {
    // One block counts as a generator but two are announced. On such a mismatch the list is left
    // alone instead of being partly filled.
    p.setParam("numGenerators", 2);
    ConeBeamMetadata m;
    m.configure(&p);
    EXPECT_EQ(m.numGenerators(), 0);  // count mismatch: list untouched
  }
  {
    p.setParam("numGenerators", -3);
    ConeBeamMetadata m;
    Log::ScopedCapture log;
    m.configure(&p);
    EXPECT_EQ(m.numGenerators(), 0);
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamMetadata", "negative"));
  }
  p.setParam("numGenerators", 1);
  ConeBeamMetadata m;
  m.configure(&p);
  // The block name becomes the key unchanged, even without a number.
  EXPECT_EQ(m.generatorKeys(), std::vector<std::string>{"Generator"});
  ASSERT_TRUE(m.p_generator("Generator")->value());

  // A kept entry is configured from its block; a renamed one is replaced by the block's kind.
  ConeBeamMetadata two = modern();
  two.addGenerator(line(1), false);
  two.addGenerator(line(2), false);
  // Remembered to show that an entry whose key is still in the tree is updated in place, so
  // pointers to it stay valid.
  auto* first = two.p_generator("LineGenerator-0");
  Properties q;
  Properties* b0 = q.addSubProperties("LineGenerator-0");
  b0->setParam("id", std::string("LineGenerator"));
  b0->setParam("offset", 7.0);
  // Takes the second place with a key other than LineGenerator-1, so that entry is replaced, not
  // configured.
  Properties* b1 = q.addSubProperties("OtherGenerator-0");
  b1->setParam("id", std::string("NoSuchKind"));
  q.setParam("numGenerators", 2);
  Log::ScopedCapture log;
  two.configure(&q);
  EXPECT_EQ(two.p_generator("LineGenerator-0"), first);
  EXPECT_EQ(static_cast<LineGenerator const&>(**first).offset.value(), 7.0);
  EXPECT_EQ(two.generatorKeys(), (std::vector<std::string>{"LineGenerator-0", "OtherGenerator-0"}));
  EXPECT_FALSE(two.p_generator("OtherGenerator-0")->value());  // unknown kind: entry without generator
  EXPECT_TRUE(log->contains(Log::Error, "CT.Factory", "NoSuchKind is not a registered type."));
}

// The old block name is still read when there is no Geometry block. The error line reports the
// outdated name; the values are taken over all the same.
TEST(ConeBeamMetadata, Recon3DParsStandsInForGeometry) {
  Properties p;
  p.addSubProperties("Recon3DPars")->setParam("sourceDetDistance", 900.0);
  ConeBeamMetadata m;
  Log::ScopedCapture log;
  m.configure(&p);
  EXPECT_EQ(m.geometry().sourceDetDistance, 900.0);
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamMetadata", "Recon3DPars is deprecated"));
}

TEST(ConeBeamMetadata, CopyingKeepsGeneratorsKeysAndSelection) {
  registerLineGenerator();
  ConeBeamMetadata m = modern();
  m.addGenerator(line(1), false);
  m.addGenerator(line(2), false);
  m.addGenerator(line(3), false);
  // The remaining keys 1 and 2 no longer match their positions, so a copy that numbered its
  // generators afresh would differ.
  m.removeGenerator("LineGenerator-0");
  m.p_selectedGenerator.setValue(std::string("LineGenerator-2"));
  m.usingLegacyGeometry = true;  // the copy must not drop generators in legacy mode
  ConeBeamMetadata copy(m);
  EXPECT_EQ(copy.generatorKeys(), m.generatorKeys());
  ASSERT_NE(copy.selectedGenerator(), nullptr);
  // Each component owns its generators, so the copy must hold a clone and not the same object.
  EXPECT_NE(copy.selectedGenerator()->value().get(), m.selectedGenerator()->value().get());
  EXPECT_TRUE(copy == m);
  ConeBeamMetadata assigned;
  assigned = m;
  EXPECT_TRUE(assigned == m);
  EXPECT_EQ(assigned.p_selectedGenerator.attribute("values"), "LineGenerator-1,LineGenerator-2");
  // The same guarantees through the base interface, which copies and compares without knowing the
  // type.
  auto cloned = m.clone();
  EXPECT_TRUE(cloned->equals(m));
}

// Equality also covers the frames of the parent sets: a different number of frames, or a parent on
// one side only, makes two components unequal.
TEST(ConeBeamMetadata, EqualityComparesFramesOfBothParents) {
  auto three = setOf(3), two = setOf(2);
  auto* a = three->components().add(std::make_unique<ConeBeamMetadata>());
  auto* b = two->components().add(std::make_unique<ConeBeamMetadata>());
  EXPECT_FALSE(*a == *b);  // different frame counts, compared without reading past the shorter set
  ConeBeamMetadata orphan;
  EXPECT_FALSE(*a == orphan);
  auto other = setOf(3);
  auto* c = other->components().add(std::make_unique<ConeBeamMetadata>());
  // Gives both sides the same complete scan, so equality is expected until angleRange alone is
  // changed from 200 to 201.
  a->geometry().sourceDetDistance = c->geometry().sourceDetDistance = 1000;
  a->geometry().sourcePatDistance = c->geometry().sourcePatDistance = 700;
  a->geometry().detSizeX = c->geometry().detSizeX = 300;
  a->geometry().detSizeY = c->geometry().detSizeY = 300;
  a->geometry().angleRange = c->geometry().angleRange = 200;
  EXPECT_TRUE(*a == *c);
  c->geometry().angleRange = 201;
  EXPECT_FALSE(*a == *c);
}

// Putting a kept copy back into a live set (how a cancelled compute is undone) keeps the generator objects
// that others hold and listen to, takes their values over bit for bit, and leaves the selected one driving the
// frames; generators of other keys or kinds are replaced as by a copy.
TEST(ConeBeamMetadata, AssigningTheSameGeneratorsKeepsTheObjectsOfALiveSet) {
  registerLineGenerator();
  auto set = setOf(3);
  auto* m = set->components().add(std::make_unique<ConeBeamMetadata>());
  m->usingLegacyGeometry = false;
  std::string const key = m->addGenerator(line(1.0 / 3.0), true, false);
  auto* generator = dynamic_cast<LineGenerator*>(m->selectedGenerator()->value().get());
  ASSERT_TRUE(generator);
  // Keeps the state with offset 1/3; the changes that follow are made to the live component.
  std::unique_ptr<DataComponentBase> const kept = m->clone();
  // The selected generator is live: a new offset reaches the frames at once, giving frame 2 the
  // value 7 * 2 = 14.
  generator->offset.setValue(7.0);
  m->p_i0.setValue(12.0);
  EXPECT_EQ(DetectorDataComponent::get(*set, 2)->matrixWorldToDetector.value()(0, 3), 14.0);

  ASSERT_TRUE(m->assign(*kept));
  EXPECT_EQ(m->selectedGenerator()->value().get(), generator) << "the same generator object";
  // Holders of this pointer rely on the object surviving, so the old offset must be written into
  // it and not arrive with a new generator.
  EXPECT_EQ(generator->offset.value(), 1.0 / 3.0);
  EXPECT_EQ(m->p_i0.value(), 0.0);
  EXPECT_EQ(m->p_selectedGenerator.value(), key);
  // The frames have to follow the restored offset: 1/3 * 2 = 2/3, compared exactly because
  // doubling does not round.
  EXPECT_EQ(DetectorDataComponent::get(*set, 2)->matrixWorldToDetector.value()(0, 3), 2.0 / 3.0);
  generator->offset.setValue(2.0);
  EXPECT_EQ(DetectorDataComponent::get(*set, 2)->matrixWorldToDetector.value()(0, 3), 4.0) << "it still drives the frames";

  // Has no generators, so the keys do not match and the list is replaced. The generator pointer
  // from above must not be used after this.
  ConeBeamMetadata other = modern();
  ASSERT_TRUE(m->assign(other));
  EXPECT_EQ(m->numGenerators(), 0) << "other generators: replaced as by a copy";
}
