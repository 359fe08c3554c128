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

// Set by the parent for its child. Its presence is what counts, not its value.
constexpr char const* kChildVariable = "TESSARIN_PYTHON_MAIN_ROAD";

bool inChild() { return Filesystem::getEnvironment(kChildVariable).has_value(); }

// readlink writes no terminating zero, so the string is built from the returned length. An error
// gives an empty path, and a path longer than 4095 bytes would be cut.
std::string selfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Builds a one-frame set from values in row order. T must be the element type behind the pixel
// type, and there may be at most width x height values, because memcpy checks neither.
template <typename T>
std::shared_ptr<SharedImageSet> makeSet(PixelType type, int width, int height, std::vector<T> const& values) {
  auto mem = MemImage::create(ImageDescriptor(type, width, height));
  std::memcpy(mem->data(), values.data(), values.size() * sizeof(T));
  return std::make_shared<SharedImageSet>(std::make_shared<SharedImage>(std::move(mem)));
}

// Copies the elements out, so the result stays as it was when Python later writes to the frame. T
// must match the frame's pixel type; an element count that cannot be given yields an empty vector.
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
  // The cast gives null for missing data and for other kinds of data alike. Throwing, rather than
  // returning some number, keeps a wrong kind of result from passing as a value.
  if (!set || set->size() != 1) throw std::runtime_error("not a one-frame image set");
  switch (set->get(0)->descriptor().pixelType()) {
    case PixelType::Double: return valuesOf<double>(*set, 0).at(0);
    case PixelType::Float: return valuesOf<float>(*set, 0).at(0);
    case PixelType::UByte: return valuesOf<unsigned char>(*set, 0).at(0);
    default: throw std::runtime_error("unexpected pixel type of a result");
  }
}

// The interpreter is started once for the whole suite and shared by its tests through static
// members. Names that one test defines with execute therefore remain for those that follow, and no
// test may shut the interpreter down.
class PythonMainRoad : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // In the parent nothing is set up and the pointers stay null, which tear-down and SetUp both
    // allow for.
    if (!inChild()) return;
    s_dir = Filesystem::createTemporaryDirectory("tessarin-python-main-road");
    // Kept on the heap because the variables must hold until the suite is torn down, beyond the
    // end of this function.
    s_env = new PythonTests::ScopedEnvironment;
    s_env->set("TESSARIN_SETTINGS_FILE", Filesystem::joinPath(s_dir, "settings.xml"));
    s_env->set("XDG_CONFIG_HOME", Filesystem::joinPath(s_dir, "config"));
    // An activated conda environment in the developer's shell would otherwise be a second
    // candidate beside VIRTUAL_ENV.
    s_env->unset("CONDA_PREFIX");
    s_venv = Filesystem::joinPath(s_dir, "venv");
    // The tests import numpy, which is not installed into the new environment; access to the
    // system's site packages makes it available.
    auto made = Platform::runProcess(PythonTests::kSystemPython, {"-m", "venv", "--system-site-packages", "--without-pip", s_venv});
    if (!made.started || made.exitCode != 0) {
      // The reason is kept here and reported by SetUp for each test.
      s_skip = "cannot make a virtual environment with " + PythonTests::kSystemPython;
      return;
    }
    s_env->set("VIRTUAL_ENV", s_venv);
    std::string const script = Filesystem::joinPath(s_dir, "startup.py");
    // Written and stored in the settings before the plug-in is initialized, since the script runs
    // as part of that start.
    Filesystem::writeFileAtomic(script, "startup_ran = 6\n");
    {
      PythonSettings settings;
      settings.startupScript.setValue(script);
    }

    // The start test looks for a debug record, so the log thresholds are opened before the capture
    // begins.
    Log::g_globalLevel = 0;
    Log::clearCategoryLevels();
    // Held by pointer so that the capture can end right after initialization. The records are
    // copied out first, because the tests read them much later.
    auto capture = std::make_unique<Log::ScopedCapture>();
    s_manager = new PluginManager;
    std::string const folder = Filesystem::getEnvironment("TESSARIN_PLUGIN_PATH").value_or("");
    s_manager->addLibrary(Filesystem::joinPath(folder, "libTessarinPython.so"));
    s_manager->initialize();
    s_records = (*capture)->records();
    capture.reset();
    // Null if the library did not load or the plug-in has another type. That is not reported here;
    // SetUp then fails each test with a message.
    s_plugin = dynamic_cast<PythonPlugin*>(s_manager->plugin("Tessarin.Python"));
    if (s_plugin) {
      s_controller = new ApplicationController;
      s_plugin->setApplicationController(*s_controller);
    }
  }
  static void TearDownTestSuite() {
    // The plug-ins are unloaded before the controller that was handed to one of them is deleted.
    // The environment is restored next, and the folder with the virtual environment goes last,
    // when the interpreter no longer uses it.
    if (s_manager) s_manager->unloadAll();
    delete s_manager;
    delete s_controller;
    delete s_env;
    // The path is empty in the parent, which made no folder.
    if (!s_dir.empty()) Filesystem::removeAll(s_dir);
  }
  void SetUp() override {
    // The order matters: in the parent the plug-in is null, and so it is after a failed
    // environment setup, so both cases must be skipped before the plug-in is asserted.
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
  // What was logged while the library was loaded and initialized, for the start test.
  static inline std::vector<Log::Record> s_records;
  // Borrowed from the plug-in and fetched anew for each test.
  PythonInterpreter* m_python = nullptr;
};

TEST(PythonMainRoadProcess, PassesInAChildProcess) {
  if (inChild()) GTEST_SKIP() << "this is the child";
  if (!Filesystem::exists(PythonTests::kSystemPython)) TESSARIN_PYTHON_UNAVAILABLE("no " << PythonTests::kSystemPython);
  PythonTests::ScopedEnvironment env;
  env.set(kChildVariable, "1");
  // The dot in the filter keeps this test, whose suite name merely begins the same way, out of the
  // child's run, so the child does not start a child of its own.
  auto run = Platform::runProcess(selfPath(), {"--gtest_filter=PythonMainRoad.*"});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Skipped tests leave the exit code at 0. Without this check a child that skipped its whole
  // suite would count as passed.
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
  // RTLD_NOLOAD returns a handle just for a library that is already in the process, so null means
  // the manager's path is not the one loaded. The handle adds a reference, which dlclose gives
  // back without unloading the plug-in.
  ASSERT_NE(library, nullptr);
  // dlsym returns the address of a symbol. The descriptor is a pointer variable, so its address is
  // dereferenced once to reach the text, whereas the id is a function to be called.
  auto const* descriptor = static_cast<char const* const*>(dlsym(library, "tessarinPluginDescriptor"));
  auto pluginId = reinterpret_cast<char const* (*)()>(dlsym(library, "tessarinPluginId"));
  ASSERT_TRUE(descriptor && pluginId);
  EXPECT_STREQ(*descriptor, "__TESSARIN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=");
  EXPECT_STREQ(pluginId(), PythonPlugin::id());
  dlclose(library);
  EXPECT_EQ(s_plugin->author(), "Tessarin GmbH");
  EXPECT_EQ(s_plugin->description(), "Enables Python bindings for the TessarinLib");

  bool loaded = false;
  // The start must be quiet: a warning or worse from the Python category fails the test, with the
  // message as the reason.
  for (auto const& r : s_records) {
    if (r.category == "Python" && r.level >= Log::Warning) ADD_FAILURE() << r.message;
    if (r.category == "Python" && r.level == Log::Debug && r.message == "Loaded Python 3.11") loaded = true;
  }
  EXPECT_TRUE(loaded);
  EXPECT_EQ(m_python->version(), "3.11");
  // rfind with position 0 can match at the very beginning and nowhere else, so this tests for a
  // prefix.
  EXPECT_EQ(s_plugin->state().rfind("interpreter: Python 3.11 (", 0), 0u) << s_plugin->state();

  // sys.prefix is the environment's folder when Python runs in a virtual environment. The
  // comparison is stored by execute and read back by evaluate, where True arrives as 1.
  m_python->execute("import sys, numpy\nin_venv = sys.prefix == " + std::string("r'") + s_venv + "'");
  PythonInterpreter::Variables none;
  auto result = m_python->evaluate("in_venv", none);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(scalarOf(result[0]), 1.0);
}

TEST_F(PythonMainRoad, TheStartupScriptRan) {
  PythonInterpreter::Variables none;
  // The script from the suite's set-up assigned 6. Reading it here also shows that the script
  // shares its names with evaluate.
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
  // None and text have no image form; they give an empty list and no exception.
  EXPECT_TRUE(m_python->evaluate("None", none).empty());
  EXPECT_TRUE(m_python->evaluate("'text'", none).empty());

  // Another thread takes the interpreter lock for its call.
  double fromThread = 0;
  // The join would never return if the main thread kept the interpreter lock between its calls.
  // The result is read after the join, so it needs no further synchronization.
  std::thread worker([&] { fromThread = scalarOf(m_python->evaluate("x + 1", none).at(0)); });
  worker.join();
  EXPECT_EQ(fromThread, 43.0);
}

// An image set is a tessarin.SharedImageSet over the caller's set: frames are numpy arrays over the frame's own
// memory, so Python's writes land in place, without a copy.
TEST_F(PythonMainRoad, ImageSetsAreSharedNotCopied) {
  // Width 3, height 2: the array is indexed [row, column].
  auto a = makeSet<float>(PixelType::Float, 3, 2, {0, 1, 2, 3, 4, 5});
  auto b = makeSet<unsigned char>(PixelType::UByte, 1, 1, {0});
  // Remembered to show later that Python wrote into this very buffer and did not swap it for
  // another.
  void const* const frameMemory = a->mem(0)->data();
  // A null entry reaches Python as None, which the last element of the tuple below checks.
  PythonInterpreter::Variables variables{{"a", a}, {"b", b}, {"none", nullptr}};

  // A tuple comes back as one result per element: the length, two from the shape, the pixel, and
  // three comparisons make 7. The shape is (2, 3), rows first, and element [1, 0] is value number
  // 1 * 3 + 0, which is 3.
  auto shape = m_python->evaluate(
      "(len(a),) + a[0].shape + (a[0][1, 0], str(a[0].dtype) == 'float32', "
      "type(a).__module__ == 'tessarin' and type(a).__name__ == 'SharedImageSet', none is None)",
      variables);
  ASSERT_EQ(shape.size(), 7u);
  EXPECT_EQ(scalarOf(shape[0]), 1.0);
  EXPECT_EQ(scalarOf(shape[1]), 2.0);
  EXPECT_EQ(scalarOf(shape[2]), 3.0);
  EXPECT_EQ(scalarOf(shape[3]), 3.0);
  EXPECT_EQ(scalarOf(shape[4]), 1.0);
  EXPECT_EQ(scalarOf(shape[5]), 1.0);
  EXPECT_EQ(scalarOf(shape[6]), 1.0);

  // The function doubles the frame through the view, so the sum it then takes over the set is 0 +
  // 2 + 4 + 6 + 8 + 10 = 30, and 30.5 goes into the one byte of b. It returns whether the array
  // borrows its memory.
  m_python->execute(
      "import numpy as np\n"
      "def f(a, b):\n"
      "    view = a[0]\n"
      "    view *= 2\n"
      "    b[0] = np.asarray(a).sum() + 0.5\n"
      "    return view.base is not None and not view.flags.owndata\n");
  auto shared = m_python->evaluate("f(a, b)", variables);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(scalarOf(shared[0]), 1.0);
  EXPECT_EQ(valuesOf<float>(*a, 0), (std::vector<float>{0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(a->mem(0)->data(), frameMemory);  // written in place
  EXPECT_EQ(valuesOf<unsigned char>(*b, 0), std::vector<unsigned char>{31});  // 30.5 rounds away from zero

  // A set handed back is the caller's set itself; one Python makes is a new set.
  auto back = m_python->evaluate("(a, __import__('tessarin').SharedImageSet())", variables);
  ASSERT_EQ(back.size(), 2u);
  // Compares the pointers, so a set with equal contents would not be enough.
  EXPECT_EQ(back[0], a);
  auto made = std::dynamic_pointer_cast<SharedImageSet>(back[1]);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 0);
}

// assign_array leaves one image of the array's values and type in the array's element order, also over a set
// of several frames; append adds one; a frame given another shape becomes a new image at its place.
TEST_F(PythonMainRoad, AssignArrayAppendAndFrameWrites) {
  auto empty = std::make_shared<SharedImageSet>();
  auto frames = makeSet<unsigned char>(PixelType::UByte, 2, 2, {0, 1, 2, 3});
  auto second = MemImage::create(ImageDescriptor(PixelType::UByte, 2, 2));
  std::memcpy(second->data(), std::vector<unsigned char>{4, 5, 6, 7}.data(), 4);
  frames->add(std::make_shared<SharedImage>(std::move(second)));
  auto spectrum = std::make_shared<SharedImageSet>();
  auto several = makeSet<float>(PixelType::Float, 2, 1, {1, 2});
  // A second frame, so that assign_array has something to remove.
  several->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 1))));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // A pose other than the identity, since the identity could not be told from the default of a new
  // image.
  pose(0, 3) = 7;
  several->get(0)->setMatrixToWorld(pose);
  PythonInterpreter::Variables variables{{"e", empty}, {"s", frames}, {"w", spectrum}, {"m", several}};

  // The first frame of s becomes -0.5, 99.5, 199.5, 299.5 in its own shape and so is converted to
  // bytes in place. The array for the last frame has another shape, so that frame takes over the
  // array's type as well. For w, the transpose {3, 4}, {1, 1.5} is flattened row by row to 3, 4,
  // 1, 1.5.
  m_python->execute(
      "import numpy as np\n"
      "def g(e, s, w, m):\n"
      "    e.append(np.arange(6, dtype='float32').reshape(2, 3))\n"
      "    s[0] = s[0] * 100.0 - 0.5\n"
      "    s[-1] = np.arange(3, dtype='int16')\n"
      "    w.assign_array(np.array([[3.0, 1.0], [4.0, 1.5]], dtype=np.float64).T.reshape([1, -1, 1]).astype(np.float32))\n"
      "    m.assign_array(np.array([9, 8, 7], dtype='uint16'))\n");
  m_python->evaluate("g(e, s, w, m)", variables);

  ASSERT_EQ(empty->size(), 1);
  auto const& d = empty->get(0)->descriptor();
  EXPECT_EQ(d.pixelType(), PixelType::Float);
  EXPECT_EQ(d.width(), 3);
  EXPECT_EQ(d.height(), 2);
  EXPECT_EQ(valuesOf<float>(*empty, 0), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // -0.5 rounds away from zero to -1 and saturates at 0; 299.5 saturates at 255. The last frame is remade.
  ASSERT_EQ(frames->size(), 2);
  EXPECT_EQ(valuesOf<unsigned char>(*frames, 0), (std::vector<unsigned char>{0, 100, 200, 255}));
  EXPECT_EQ(frames->get(1)->descriptor().pixelType(), PixelType::Short);
  EXPECT_EQ(valuesOf<short>(*frames, 1), (std::vector<short>{0, 1, 2}));
  // The spectrum script's form: a 1 x N x 1 float32 array, in the array's (transposed) element order.
  ASSERT_EQ(spectrum->size(), 1);
  EXPECT_EQ(spectrum->get(0)->descriptor().pixelType(), PixelType::Float);
  // The middle axis of the 1 x 4 x 1 array is the rows.
  EXPECT_EQ(spectrum->get(0)->descriptor().height(), 4);
  EXPECT_EQ(valuesOf<float>(*spectrum, 0), (std::vector<float>{3, 4, 1, 1.5}));
  ASSERT_EQ(several->size(), 1);
  EXPECT_EQ(valuesOf<unsigned short>(*several, 0), (std::vector<unsigned short>{9, 8, 7}));
  // The image left by assign_array takes the pose of the first frame.
  EXPECT_EQ(several->get(0)->matrixToWorld(), pose);
}

// What cannot be an image fails the call as a Python error naming the fault, and leaves the frame it was meant
// for as it was.
TEST_F(PythonMainRoad, WhatMakesNoImageIsAPythonError) {
  auto s = makeSet<float>(PixelType::Float, 2, 1, {1, 2});
  PythonInterpreter::Variables variables{{"s", s}};
  // Returns the text of the error. The fallback contains none of the expected words, so a call
  // that succeeds fails its case.
  auto message = [&](std::string const& expression) -> std::string {
    try {
      m_python->evaluate(expression, variables);
    } catch (std::runtime_error const& e) {
      return e.what();
    }
    return "no exception";
  };
  // evaluate takes an expression and an assignment is a statement, so the item assignment is
  // wrapped in a function.
  m_python->execute("import numpy as np\ndef put(s, i, v):\n    s[i] = v\n");
  struct Case {
    char const* expression;
    char const* error;
  };
  // Too many axes, text, no elements, complex numbers, an index one past the single frame, and an
  // index that is no number.
  Case const cases[] = {
      {"s.assign_array(np.zeros((1, 1, 1, 1, 1)))", "at most 4 axes"},
      {"s.assign_array(np.array(['a', 'b']))", "TypeError"},
      {"s.assign_array(np.zeros((0, 3)))", "at least one value"},
      {"s.append(np.zeros(3, dtype=complex))", "TypeError"},
      {"put(s, 1, 5)", "IndexError"},
      {"s['0']", "TypeError"},
  };
  for (auto const& c : cases)
    EXPECT_NE(message(c.expression).find(c.error), std::string::npos) << c.expression << ": " << message(c.expression);
  // Checked once after all cases: neither the failed append nor the failed assignments may leave a
  // trace.
  ASSERT_EQ(s->size(), 1);
  EXPECT_EQ(valuesOf<float>(*s, 0), (std::vector<float>{1, 2}));
}

// A frame Python makes anew keeps the place of the frame it stands for: pose, spacing and time stamp.
TEST_F(PythonMainRoad, RemadeFramesKeepPoseSpacingAndTimestamps) {
  auto two = makeSet<float>(PixelType::Float, 2, 2, {0, 1, 2, 3});
  two->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2))));
  // The frames get different poses and time stamps, so values taken from the wrong frame would
  // show: frame 1 has the translation (2, -2, 3) and the time 20.
  for (int frame = 0; frame < 2; ++frame) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(frame + 1, -2.0 * frame, 3);
    two->get(frame)->setMatrixToWorld(pose);
    two->mem(frame)->setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
    two->setTimestamp(frame, 10.0 * (frame + 1));
  }
  // A copy taken beforehand, because the call below replaces the image it is read from.
  Eigen::Matrix4d const pose1 = two->get(1)->matrixToWorld();
  PythonInterpreter::Variables variables{{"two", two}};
  // Both the type and the width change, so the values cannot be written into the old frame and a
  // new image has to be made.
  m_python->execute("def remake(two):\n    two[1] = two[1].astype('float64')[:, :1]\n");
  m_python->evaluate("remake(two)", variables);

  ASSERT_EQ(two->size(), 2);
  EXPECT_EQ(two->get(1)->descriptor().pixelType(), PixelType::Double);
  EXPECT_EQ(two->get(1)->descriptor().width(), 1);
  EXPECT_EQ(two->get(1)->matrixToWorld(), pose1);
  EXPECT_EQ(two->get(1)->descriptor().spacing(), Eigen::Vector3d(0.5, 0.25, 2.0));
  EXPECT_EQ(two->timestamp(1), 20.0);
}

TEST_F(PythonMainRoad, PythonErrorsArriveAsRuntimeErrors) {
  // Takes a callable, so that execute, evaluate and runScriptFile can be checked alike. Exceptions
  // other than runtime_error are not caught and fail the test.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (std::runtime_error const& e) {
      return e.what();
    }
    return "no exception";
  };
  PythonInterpreter::Variables none;
  // These cover an error while running, an unknown name, text that does not parse, and a script
  // file that cannot be found, whose name must appear in the message.
  EXPECT_NE(message([&] { m_python->execute("1/0"); }).find("ZeroDivisionError"), std::string::npos);
  EXPECT_NE(message([&] { m_python->evaluate("undefined_name", none); }).find("NameError"), std::string::npos);
  EXPECT_NE(message([&] { m_python->evaluate("def", none); }).find("SyntaxError"), std::string::npos);
  EXPECT_NE(message([&] { m_python->runScriptFile(s_dir + "/missing.py"); }).find("missing.py"), std::string::npos);
  // The interpreter is still usable afterwards.
  EXPECT_EQ(scalarOf(m_python->evaluate("1 + 1", none).at(0)), 2.0);
}

TEST_F(PythonMainRoad, ASecondPluginObjectDoesNotStartAnotherInterpreter) {
  Log::ScopedCapture capture;
  // Constructed directly, without the plug-in manager, in the process where the suite's plug-in
  // already runs the interpreter.
  PythonPlugin second;
  // The return value 2 sets this refusal apart from the 0 of the plug-in that did start, and the
  // log gives the reason.
  EXPECT_EQ(second.init(), 2);
  EXPECT_FALSE(second.isInterpreterRunning());
  EXPECT_TRUE(capture->contains(0, "Python", "Not loading TessarinPython since interpreter is already initialized."));
}

}  // namespace
}  // namespace Tessarin
