// The plug-in as the host loads it (libTessarinPython.so through its entry points) with
// VIRTUAL_ENV pointing at a virtual environment of the system Python. An embedded interpreter can
// start once per process, so these tests run in a child process of this executable
// (PythonMainRoadProcess) and are skipped in the parent.
#include "PythonTestSupport.h"

#include "Core/Platform.h"
#include "Core/PluginManager.h"
#include "Lib/MemImage.h"
#include "Lib/Plugin/ApplicationController.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "python/PythonPlugin.h"
#include "python/PythonSettings.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace Tessarin {
namespace {

constexpr char const* kChildVariable = "TESSARIN_PYTHON_MAIN_ROAD";

bool inChild() { return Filesystem::getEnvironment(kChildVariable).has_value(); }

std::string selfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

template <typename T>
std::shared_ptr<SharedImageSet> makeSet(PixelType type, int width, int height, std::vector<T> const& values) {
  auto mem = MemImage::create(ImageDescriptor(type, width, height));
  std::memcpy(mem->data(), values.data(), values.size() * sizeof(T));
  return std::make_shared<SharedImageSet>(std::make_shared<SharedImage>(std::move(mem)));
}

template <typename T>
std::vector<T> valuesOf(SharedImageSet const& set, int frame) {
  MemImage const* mem = set.mem(frame);
  auto const n = mem->descriptor().elementCount().value_or(0);
  auto const* p = static_cast<T const*>(mem->data());
  return std::vector<T>(p, p + n);
}

// The one value of a result; results keep the type Python gave them (int and float as double).
double scalarOf(std::shared_ptr<Data> const& data) {
  auto set = std::dynamic_pointer_cast<SharedImageSet>(data);
  if (!set || set->size() != 1) throw std::runtime_error("not a one-frame image set");
  switch (set->get(0)->descriptor().pixelType()) {
    case PixelType::Double: return valuesOf<double>(*set, 0).at(0);
    case PixelType::Float: return valuesOf<float>(*set, 0).at(0);
    case PixelType::UByte: return valuesOf<unsigned char>(*set, 0).at(0);
    default: throw std::runtime_error("unexpected pixel type of a result");
  }
}

class PythonMainRoad : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!inChild()) return;
    s_dir = Filesystem::createTemporaryDirectory("tessarin-python-main-road");
    s_env = new PythonTests::ScopedEnvironment;
    s_env->set("TESSARIN_SETTINGS_FILE", Filesystem::joinPath(s_dir, "settings.xml"));
    s_env->set("XDG_CONFIG_HOME", Filesystem::joinPath(s_dir, "config"));
    s_env->unset("CONDA_PREFIX");
    s_venv = Filesystem::joinPath(s_dir, "venv");
    auto made = Platform::runProcess(PythonTests::kSystemPython, {"-m", "venv", "--system-site-packages", "--without-pip", s_venv});
    if (!made.started || made.exitCode != 0) {
      s_skip = "cannot make a virtual environment with " + PythonTests::kSystemPython;
      return;
    }
    s_env->set("VIRTUAL_ENV", s_venv);
    std::string const script = Filesystem::joinPath(s_dir, "startup.py");
    Filesystem::writeFileAtomic(script, "startup_ran = 6\n");
    {
      PythonSettings settings;
      settings.startupScript.setValue(script);
    }

    Log::g_globalLevel = 0;
    Log::clearCategoryLevels();
    auto capture = std::make_unique<Log::ScopedCapture>();
    s_manager = new PluginManager;
    std::string const folder = Filesystem::getEnvironment("TESSARIN_PLUGIN_PATH").value_or("");
    s_manager->addLibrary(Filesystem::joinPath(folder, "libTessarinPython.so"));
    s_manager->initialize();
    s_records = (*capture)->records();
    capture.reset();
    s_plugin = dynamic_cast<PythonPlugin*>(s_manager->plugin("Tessarin.Python"));
    if (s_plugin) {
      s_controller = new ApplicationController;
      s_plugin->setApplicationController(*s_controller);
    }
  }
  static void TearDownTestSuite() {
    if (s_manager) s_manager->unloadAll();
    delete s_manager;
    delete s_controller;
    delete s_env;
    if (!s_dir.empty()) Filesystem::removeAll(s_dir);
  }
  void SetUp() override {
    if (!inChild()) GTEST_SKIP() << "runs in the child process of PythonMainRoadProcess";
    if (!s_skip.empty()) TESSARIN_PYTHON_UNAVAILABLE(s_skip);
    ASSERT_TRUE(s_plugin) << "the Python plug-in was not loaded from $TESSARIN_PLUGIN_PATH";
    ASSERT_TRUE(s_plugin->isInterpreterRunning());
    m_python = s_plugin->interpreter();
    ASSERT_TRUE(m_python);
  }

  static inline std::string s_dir, s_venv, s_skip;
  static inline PythonTests::ScopedEnvironment* s_env = nullptr;
  static inline PluginManager* s_manager = nullptr;
  static inline ApplicationController* s_controller = nullptr;
  static inline PythonPlugin* s_plugin = nullptr;
  static inline std::vector<Log::Record> s_records;
  PythonInterpreter* m_python = nullptr;
};

TEST(PythonMainRoadProcess, PassesInAChildProcess) {
  if (inChild()) GTEST_SKIP() << "this is the child";
  if (!Filesystem::exists(PythonTests::kSystemPython)) TESSARIN_PYTHON_UNAVAILABLE("no " << PythonTests::kSystemPython);
  PythonTests::ScopedEnvironment env;
  env.set(kChildVariable, "1");
  auto run = Platform::runProcess(selfPath(), {"--gtest_filter=PythonMainRoad.*"});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

TEST_F(PythonMainRoad, StartsThroughTheEntryPointsInTheVirtualEnvironment) {
  auto entries = s_manager->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "Tessarin.Python");
  EXPECT_EQ(entries[0].initResult, 0);
  EXPECT_EQ(entries[0].status, PluginManager::Status::Loaded);
  // The entry points as the host reads them.
  void* library = dlopen(entries[0].path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto const* descriptor = static_cast<char const* const*>(dlsym(library, "tessarinPluginDescriptor"));
  auto pluginId = reinterpret_cast<char const* (*)()>(dlsym(library, "tessarinPluginId"));
  ASSERT_TRUE(descriptor && pluginId);
  EXPECT_STREQ(*descriptor, "__TESSARIN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=");
  EXPECT_STREQ(pluginId(), PythonPlugin::id());
  dlclose(library);
  EXPECT_EQ(s_plugin->author(), "Tessarin GmbH");
  EXPECT_EQ(s_plugin->description(), "Enables Python bindings for the TessarinLib");

  bool loaded = false;
  for (auto const& r : s_records) {
    if (r.category == "Python" && r.level >= Log::Warning) ADD_FAILURE() << r.message;
    if (r.category == "Python" && r.level == Log::Debug && r.message == "Loaded Python 3.11") loaded = true;
  }
  EXPECT_TRUE(loaded);
  EXPECT_EQ(m_python->version(), "3.11");
  EXPECT_EQ(s_plugin->state().rfind("interpreter: Python 3.11 (", 0), 0u) << s_plugin->state();

  m_python->execute("import sys, numpy\nin_venv = sys.prefix == " + std::string("r'") + s_venv + "'");
  PythonInterpreter::Variables none;
  auto result = m_python->evaluate("in_venv", none);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(scalarOf(result[0]), 1.0);
}

TEST_F(PythonMainRoad, TheStartupScriptRan) {
  PythonInterpreter::Variables none;
  auto result = m_python->evaluate("startup_ran", none);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(scalarOf(result[0]), 6.0);
}

TEST_F(PythonMainRoad, ExecuteDefinesWhatEvaluateReads) {
  m_python->execute("x = 6*7");
  PythonInterpreter::Variables none;
  auto result = m_python->evaluate("x", none);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(scalarOf(result[0]), 42.0);
  EXPECT_TRUE(m_python->evaluate("None", none).empty());
  EXPECT_TRUE(m_python->evaluate("'text'", none).empty());

  // Another thread takes the interpreter lock for its call.
  double fromThread = 0;
  std::thread worker([&] { fromThread = scalarOf(m_python->evaluate("x + 1", none).at(0)); });
  worker.join();
  EXPECT_EQ(fromThread, 43.0);
}

TEST_F(PythonMainRoad, ImageSetsGoInAsArraysAndComeBackChanged) {
  // Width 3, height 2: the array is indexed [row, column].
  auto a = makeSet<float>(PixelType::Float, 3, 2, {0, 1, 2, 3, 4, 5});
  auto b = makeSet<unsigned char>(PixelType::UByte, 1, 1, {0});
  PythonInterpreter::Variables variables{{"a", a}, {"b", b}};

  auto shape = m_python->evaluate("a.shape + (a[1, 0], str(a.dtype) == 'float32')", variables);
  ASSERT_EQ(shape.size(), 4u);
  EXPECT_EQ(scalarOf(shape[0]), 2.0);
  EXPECT_EQ(scalarOf(shape[1]), 3.0);
  EXPECT_EQ(scalarOf(shape[2]), 3.0);
  EXPECT_EQ(scalarOf(shape[3]), 1.0);

  m_python->execute("def f(a, b):\n    a *= 2\n    b[...] = a.sum()\n");
  EXPECT_TRUE(m_python->evaluate("f(a, b)", variables).empty());
  EXPECT_EQ(valuesOf<float>(*a, 0), (std::vector<float>{0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(valuesOf<unsigned char>(*b, 0), std::vector<unsigned char>{30});
  EXPECT_EQ(a->get(0)->descriptor().width(), 3);
}

TEST_F(PythonMainRoad, ListsRebuildFramesAndIntegerFramesSaturate) {
  auto empty = std::make_shared<SharedImageSet>();
  auto frames = makeSet<unsigned char>(PixelType::UByte, 2, 2, {0, 1, 2, 3});
  auto second = MemImage::create(ImageDescriptor(PixelType::UByte, 2, 2));
  std::memcpy(second->data(), std::vector<unsigned char>{4, 5, 6, 7}.data(), 4);
  frames->add(std::make_shared<SharedImage>(std::move(second)));
  PythonInterpreter::Variables variables{{"e", empty}, {"s", frames}};

  m_python->execute(
      "import numpy as np\n"
      "def g(e, s):\n"
      "    e.append(np.arange(6, dtype='float32').reshape(2, 3))\n"
      "    s[0] = s[0] * 100.0 - 0.5\n");
  m_python->evaluate("g(e, s)", variables);
  ASSERT_EQ(empty->size(), 1);
  auto const& d = empty->get(0)->descriptor();
  EXPECT_EQ(d.pixelType(), PixelType::Float);
  EXPECT_EQ(d.width(), 3);
  EXPECT_EQ(d.height(), 2);
  EXPECT_EQ(valuesOf<float>(*empty, 0), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // -0.5 rounds away from zero to -1 and saturates at 0; 299.5 saturates at 255.
  ASSERT_EQ(frames->size(), 2);
  EXPECT_EQ(valuesOf<unsigned char>(*frames, 0), (std::vector<unsigned char>{0, 100, 200, 255}));
  EXPECT_EQ(valuesOf<unsigned char>(*frames, 1), (std::vector<unsigned char>{4, 5, 6, 7}));
}

// A value that does not come back as an image (five axes) fails the call, and nothing Python changed is
// handed back: not the frame before it in the same set, not another variable.
TEST_F(PythonMainRoad, AFailedReadBackChangesNoVariable) {
  auto s = makeSet<float>(PixelType::Float, 2, 1, {1, 2});
  auto second = MemImage::create(ImageDescriptor(PixelType::Float, 2, 1));
  std::memcpy(second->data(), std::vector<float>{3, 4}.data(), 8);
  s->add(std::make_shared<SharedImage>(std::move(second)));
  auto a = makeSet<float>(PixelType::Float, 2, 1, {5, 6});
  PythonInterpreter::Variables variables{{"s", s}, {"a", a}};
  m_python->execute(
      "import numpy as np\n"
      "def spoil(s, a):\n"
      "    a *= 2\n"
      "    s[0] = s[0] * 10\n"
      "    s[1] = np.zeros((1, 1, 1, 1, 1))\n");
  EXPECT_THROW(m_python->evaluate("spoil(s, a)", variables), std::runtime_error);
  EXPECT_EQ(valuesOf<float>(*s, 0), (std::vector<float>{1, 2}));
  EXPECT_EQ(valuesOf<float>(*s, 1), (std::vector<float>{3, 4}));
  EXPECT_EQ(valuesOf<float>(*a, 0), (std::vector<float>{5, 6}));
}

// A frame whose shape or type Python changes is a new frame, but it keeps the old frame's pose, spacing and
// time stamp; a list of another length keeps them for the frames it still has.
TEST_F(PythonMainRoad, RemadeFramesKeepPoseSpacingAndTimestamps) {
  auto placed = [](std::shared_ptr<SharedImageSet> set, int frame, double shift) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(shift, -2 * shift, 3);
    set->get(frame)->setMatrixToWorld(pose);
    set->mem(frame)->setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
    set->setTimestamp(frame, 10.0 * (frame + 1));
  };
  auto one = makeSet<float>(PixelType::Float, 3, 2, {0, 1, 2, 3, 4, 5});
  placed(one, 0, 7);
  auto two = makeSet<float>(PixelType::Float, 2, 2, {0, 1, 2, 3});
  two->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2))));
  placed(two, 0, 1);
  placed(two, 1, 2);
  Eigen::Matrix4d const pose0 = one->get(0)->matrixToWorld(), pose1 = two->get(1)->matrixToWorld();
  PythonInterpreter::Variables variables{{"one", one}, {"two", two}};
  m_python->execute("def grow(two):\n    two.append(two[1] * 0)\n");
  m_python->evaluate("(one := one.astype('float64')[:, :2], grow(two))", variables);

  ASSERT_EQ(one->size(), 1);
  EXPECT_EQ(one->get(0)->descriptor().pixelType(), PixelType::Double);
  EXPECT_EQ(one->get(0)->descriptor().width(), 2);
  EXPECT_EQ(one->get(0)->matrixToWorld(), pose0);
  EXPECT_EQ(one->get(0)->descriptor().spacing(), Eigen::Vector3d(0.5, 0.25, 2.0));
  EXPECT_EQ(one->timestamp(0), 10.0);

  ASSERT_EQ(two->size(), 3);
  EXPECT_EQ(two->get(1)->matrixToWorld(), pose1);
  EXPECT_EQ(two->get(2)->matrixToWorld(), pose1);  // beyond the old frames: the last one's place
  EXPECT_EQ(two->get(1)->descriptor().spacing(), Eigen::Vector3d(0.5, 0.25, 2.0));
  EXPECT_EQ(two->timestamp(0), 10.0);
  EXPECT_EQ(two->timestamp(1), 20.0);
}

TEST_F(PythonMainRoad, PythonErrorsArriveAsRuntimeErrors) {
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (std::runtime_error const& e) {
      return e.what();
    }
    return "no exception";
  };
  PythonInterpreter::Variables none;
  EXPECT_NE(message([&] { m_python->execute("1/0"); }).find("ZeroDivisionError"), std::string::npos);
  EXPECT_NE(message([&] { m_python->evaluate("undefined_name", none); }).find("NameError"), std::string::npos);
  EXPECT_NE(message([&] { m_python->evaluate("def", none); }).find("SyntaxError"), std::string::npos);
  EXPECT_NE(message([&] { m_python->runScriptFile(s_dir + "/missing.py"); }).find("missing.py"), std::string::npos);
  // The interpreter is still usable afterwards.
  EXPECT_EQ(scalarOf(m_python->evaluate("1 + 1", none).at(0)), 2.0);
}

TEST_F(PythonMainRoad, ASecondPluginObjectDoesNotStartAnotherInterpreter) {
  Log::ScopedCapture capture;
  PythonPlugin second;
  EXPECT_EQ(second.init(), 2);
  EXPECT_FALSE(second.isInterpreterRunning());
  EXPECT_TRUE(capture->contains(0, "Python", "Not loading TessarinPython since interpreter is already initialized."));
}

}  // namespace
}  // namespace Tessarin
