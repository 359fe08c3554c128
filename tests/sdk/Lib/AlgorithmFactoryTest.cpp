/*
 * Three small algorithm classes and one registered through traits exercise the path from
 * registration to a usable object. A factory stores a descriptor for each type, asks the type
 * whether a data list suits it, and only then builds it, fills in its settings and records where
 * it came from. Later tests cover what follows on the object itself, namely actions and handing
 * over output, and lookup across factories through the registry. IO settings and the registry are
 * process-wide state, so the tests that touch them put them back before ending.
 */
#include "Lib/AlgorithmFactory.h"
#include "Lib/SharedImageSet.h"

#include "Core/Log.h"
#include "Core/Parameter.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tessarin;

namespace {

// Needs exactly one X-ray image set; throws on request to check the creator's guard.
class SetAlgorithm : public Algorithm {
public:
  // The body runs after all members are initialised, so factor already exists when its address is
  // registered. Registration under the key "factor" is what lets a preset reach the value.
  explicit SetAlgorithm(SharedImageSet* s) : input(s) { registerParameter(&factor); }
  // Serves both as a query and as a creator: a null out asks only whether the data fits. The size
  // check comes before the typed lookup, so two X-ray sets are refused just like none. A throw
  // leaves out unwritten, and the caller owns whatever is stored there.
  static bool createCompatible(DataList const& data, Algorithm** out) {
    if (data.size() != 1) return false;
    SharedImageSet* s = data.getImage(0, Data::XRAY);
    if (!s) return false;
    if (s->name() == "throw") throw std::runtime_error("bad input set");
    if (out) *out = new SetAlgorithm(s);
    return true;
  }
  void compute() override { m_status = Success; }
  SharedImageSet* input;
  Parameter<double> factor{"factor", 1.0};
};

// Accepts only an empty list, the opposite of SetAlgorithm, so a given data list can match at most
// one of the two.
class Generator : public Algorithm {
public:
  static bool createCompatible(DataList const& data, Algorithm** out) {
    if (!data.empty()) return false;
    if (out) *out = new Generator;
    return true;
  }
  void compute() override {
    auto s = std::make_unique<SharedImageSet>();
    s->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2))));
    m_output.add(std::move(s));
    m_status = Success;
  }
  // Moves the member out, so the caller becomes the owner and a second call has nothing left to
  // give.
  OwningDataList takeOutput() override { return std::move(m_output); }
  OwningDataList m_output;
};

class Loader : public IoAlgorithm {
public:
  Loader() : IoAlgorithm(Load, FileLocation) { registerParameter(&path); }
  static bool createCompatible(DataList const& data, Algorithm** out) {
    if (!data.empty()) return false;
    if (out) *out = new Loader;
    return true;
  }
  void compute() override {}
  // Extensions are listed in lower case without a dot; the canLoad checks further down expect
  // "x.NRRD" to match as well.
  std::vector<std::string> supportedFileExtensions() const override { return {"nrrd"}; }
  Parameter<std::string> path{"path", ""};
};

// A class without createCompatible, registered through its traits.
class Special : public Algorithm {
public:
  void compute() override {}
};

std::unique_ptr<SharedImageSet> xraySet(std::string name = "p") {
  auto s = std::make_unique<SharedImageSet>();
  s->setModality(Data::XRAY);
  s->setName(name);
  return s;
}

}  // namespace

// This specialisation has to be visible before anything uses the traits of Special, because an
// earlier use would instantiate the primary template instead. It lies outside the unnamed
// namespace since it must belong to the namespace of the template.
template <>
struct Tessarin::AlgorithmTraits<Special> {
  static bool compatible(DataList const& data) { return data.size() == 2; }
  static std::unique_ptr<Algorithm> create(DataList const& data) {
    // Incompatible data is reported as a null pointer, so create can be called without asking
    // compatible first.
    return compatible(data) ? std::make_unique<Special>() : nullptr;
  }
};

TEST(AlgorithmFactory, ListsInRegistrationOrderWithFullIdsAndIoFlags) {
  AlgorithmFactory f("CT", true);
  f.registerAlgorithm<SetAlgorithm>("SetAlgorithm", "CT;Advanced;Set Algorithm");
  f.registerAlgorithm<Loader>("Loader", "IO;CT;Loader");
  f.registerAlgorithm<Generator>("Generator", "Generator");
  f.registerAlgorithm<Generator>("generator", "CT;Lower");  // ids are case-sensitive
  ASSERT_EQ(f.descriptors().size(), 4u);
  std::vector<std::string> ids;
  for (auto const& d : f.descriptors()) ids.push_back(d.id);
  // A full id is the factory name, a dot and the registered name: "CT" and "Loader" give
  // "CT.Loader".
  EXPECT_EQ(ids, (std::vector<std::string>{"CT.SetAlgorithm", "CT.Loader", "CT.Generator", "CT.generator"}));
  EXPECT_TRUE(f.descriptors()[1].isIo);
  EXPECT_FALSE(f.descriptors()[0].isIo);
  // The display name is the last part of the semicolon-separated path; a path with a single part,
  // such as "Generator", is its own display name.
  EXPECT_EQ(f.descriptors()[0].displayName(), "Set Algorithm");
  EXPECT_EQ(f.descriptors()[2].displayName(), "Generator");
  EXPECT_EQ(f.ioAlgorithmDescriptors().size(), 1u);
  EXPECT_EQ(f.algorithmDescriptors().size(), 3u);
  EXPECT_EQ(f.registeredId<SetAlgorithm>(), "CT.SetAlgorithm");

  Log::ScopedCapture capture;
  // The name clashes although the class differs, so the id decides. The first entry has to survive
  // untouched, and Loader must keep the id from its earlier successful registration.
  f.registerAlgorithm<Loader>("SetAlgorithm", "Other");
  EXPECT_TRUE(capture->contains(Log::Warning, "AlgorithmFactory", "Algorithm already registered: CT.SetAlgorithm"));
  EXPECT_EQ(f.descriptors().size(), 4u);
  EXPECT_EQ(f.descriptors()[0].name, "CT;Advanced;Set Algorithm");
  EXPECT_EQ(f.registeredId<Loader>(), "CT.Loader");

  // With an empty factory name no prefix and no leading dot are added, so the given name is
  // already the full id.
  AlgorithmFactory unnamed("", true);
  unnamed.registerAlgorithm<Generator>("CT.Generator", "G");
  EXPECT_EQ(unnamed.descriptors()[0].id, "CT.Generator");
}

TEST(AlgorithmFactory, CompatibilityAndCreationFollowTheData) {
  AlgorithmFactory f("CT", true);
  f.registerAlgorithm<SetAlgorithm>("SetAlgorithm", "CT;Set Algorithm");
  f.registerAlgorithm<Generator>("Generator", "CT;Generator");
  f.registerAlgorithm<Special>("Special", "CT;Special");

  auto set = xraySet();
  DataList one{set.get()};
  DataList none;
  // One X-ray set suits only SetAlgorithm: Generator wants an empty list and Special wants two
  // entries.
  EXPECT_EQ(f.compatibleDescriptors(one).size(), 1u);
  EXPECT_EQ(f.compatibleDescriptors(none)[0]->id, "CT.Generator");

  std::unique_ptr<Algorithm> a = f.instantiateAlgorithm("CT.SetAlgorithm", one);
  ASSERT_TRUE(a);
  // The cast relies on the id having been registered for SetAlgorithm. The algorithm refers to the
  // caller's set rather than a copy, so the set must outlive it.
  EXPECT_EQ(static_cast<SetAlgorithm&>(*a).input, set.get());
  EXPECT_EQ(a->factoryInfo().id, "CT.SetAlgorithm");
  EXPECT_EQ(a->factoryInfo().name, "Set Algorithm");
  EXPECT_EQ(a->factoryInfo().data.size(), 1u);
  EXPECT_EQ(a->status(), Algorithm::Error);  // not yet computed
  a->compute();
  EXPECT_EQ(a->status(), Algorithm::Success);

  {
    // Unsuitable data and unknown ids are ordinary answers and must log nothing. The inner scope
    // ends this capture before the next one starts.
    Log::ScopedCapture capture;
    EXPECT_FALSE(f.instantiateAlgorithm("CT.SetAlgorithm", none));
    EXPECT_FALSE(f.instantiateAlgorithm("CT.Unknown", one));
    EXPECT_TRUE(capture->records().empty());
  }
  auto bad = xraySet("throw");
  DataList badList{bad.get()};
  Log::ScopedCapture capture;
  // The exception from createCompatible must not leave the factory: the caller gets null, and the
  // exception text ends up in the log after the algorithm's path.
  EXPECT_FALSE(f.instantiateAlgorithm("CT.SetAlgorithm", badList));
  EXPECT_TRUE(capture->contains(Log::Error, "", "Cannot create algorithm CT;Set Algorithm: bad input set"));

  auto other = xraySet();
  DataList two{set.get(), other.get()};
  EXPECT_TRUE(f.instantiateAlgorithm("CT.Special", two));
  EXPECT_FALSE(f.instantiateAlgorithm("CT.Special", one));
}

TEST(AlgorithmFactory, GlobalSettingsComeBeforePresets) {
  // Global settings are looked up by full id, so the key here has to equal factory name plus
  // registered name. They are set before instantiation because the new loader is expected to come
  // up with them.
  IoAlgorithm::globalSettings().subProperties("CT.Loader", true)->setParam("path", std::string("global.nrrd"));
  AlgorithmFactory f("CT", true);
  f.registerAlgorithm<Loader>("Loader", "IO;CT;Loader");
  Properties preset;
  preset.setParam("factor", 3.0);
  // The same class can be registered with a preset; the instance then starts with factor 3 instead
  // of the default 1.
  f.registerAlgorithm<SetAlgorithm>("Preset", "CT;Preset", 0, preset);

  auto loader = f.instantiateAlgorithm("CT.Loader", DataList());
  ASSERT_TRUE(loader);
  EXPECT_EQ(static_cast<Loader&>(*loader).path.value(), "global.nrrd");
  EXPECT_TRUE(static_cast<Loader&>(*loader).canLoad("x.NRRD"));
  EXPECT_FALSE(static_cast<Loader&>(*loader).canLoad("x.mhd"));
  EXPECT_TRUE(f.instantiateIoAlgorithm("CT.Loader", DataList()));
  EXPECT_FALSE(f.instantiateIoAlgorithm("CT.Preset", DataList()));

  auto set = xraySet();
  auto preseted = f.instantiateAlgorithm("CT.Preset", DataList{set.get()});
  ASSERT_TRUE(preseted);
  EXPECT_EQ(static_cast<SetAlgorithm&>(*preseted).factor.value(), 3.0);
  // The settings outlive this test, so they are replaced by an empty set to keep "global.nrrd" out
  // of other loaders.
  IoAlgorithm::globalSettings() = Properties("IoAlgorithmSettings");
}

TEST(Algorithm, ActionsAndOutputsAreHandedOnce) {
  Generator g;
  int calls = 0;
  g.registerAction("apply", "Apply", [&] {
    ++calls;
    return Algorithm::Success;
  });
  // The return type is spelled out because a body that only throws would be deduced as returning
  // void. The exception must come back as an Error status.
  g.registerAction("fail", "Fail", []() -> Algorithm::Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(g.runAction("apply"), Algorithm::Success);
  EXPECT_EQ(calls, 1);
  Log::ScopedCapture capture;
  EXPECT_EQ(g.runAction("fail"), Algorithm::Error);
  EXPECT_EQ(g.runAction("missing"), Algorithm::Error);
  EXPECT_TRUE(capture->contains(Log::Error, "Algorithm", "missing"));
  // Registering a known id again adds no entry: "apply" and "fail" remain the only two.
  g.registerAction("apply", "Again", [] { return Algorithm::Error; });
  EXPECT_EQ(g.actions().size(), 2u);

  g.compute();
  OwningDataList out = g.takeOutput();
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(g.takeOutput().empty());
}

TEST(FactoryRegistry, InstantiatesFromTheFactoryThatKnowsTheId) {
  FactoryRegistry& r = FactoryRegistry::get();
  auto f = std::make_unique<AlgorithmFactory>("Test", true);
  f->registerAlgorithm<Generator>("Generator", "Test;Generator");
  // The plain pointer is taken before ownership moves to the registry. It serves for comparison
  // and as the key for removal, and is not used after that.
  AlgorithmFactory* raw = f.get();
  r.addAlgorithmFactory(std::move(f));
  EXPECT_EQ(r.algorithmFactory("Test"), raw);
  EXPECT_TRUE(r.algorithmDescriptor("Test.Generator"));
  EXPECT_TRUE(r.instantiateAlgorithm("Test.Generator", DataList()));
  EXPECT_FALSE(r.instantiateAlgorithm("Test.Nothing", DataList()));
  // The registry is shared by the whole process, so the factory is taken out again; its ids must
  // stop resolving at once.
  EXPECT_TRUE(r.removeAlgorithmFactory(raw));
  EXPECT_FALSE(r.algorithmDescriptor("Test.Generator"));
}
