// The per-version interpreter plug-in: embeds the CPython it is compiled against and implements
// PythonInterpreter over its C API. Built as python/TessarinPythonInterpreter3.<minor>.so; it does
// not link libpython, whose symbols come from the runtime library that libTessarinPython has
// loaded globally before it opens this plug-in. Image sets cross as copies of their stored values
// (numpy arrays in, numpy-convertible values back), so Python never holds a pointer into a frame.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "python/PythonInterpreter.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Tessarin {
namespace {

#define TESSARIN_STR2(x) #x
#define TESSARIN_STR(x) TESSARIN_STR2(x)

// Conversions between frames and numpy, run in a private namespace. numpy is imported on first
// use, so an interpreter without numpy still runs code that passes no image sets.
constexpr char const* kHelpers = R"PY(
_KNOWN = ('int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'float32', 'float64', 'float16')

def image_in(view, dtype, shape):
    import numpy
    return numpy.frombuffer(view, dtype=dtype).reshape(shape).copy()

def _store(a, dtype):
    # Integer frames take rounded (half away from zero), saturated values; NaN stores as 0.
    import numpy
    target = numpy.dtype(dtype)
    if target.kind in 'iu' and a.dtype.kind == 'f':
        info = numpy.iinfo(target)
        a = numpy.nan_to_num(a.astype('float64'), nan=0.0, posinf=info.max, neginf=info.min)
        a = numpy.clip(numpy.sign(a) * numpy.floor(numpy.abs(a) + 0.5), info.min, info.max)
    elif target.kind in 'iu' and a.dtype.kind in 'iub':
        info = numpy.iinfo(target)
        a = numpy.clip(a.astype('int64') if a.dtype.kind != 'u' else a, info.min, info.max)
    return numpy.ascontiguousarray(a, dtype=target)

def image_out(value, dtype=None, count=-1):
    """(dtype, shape, C-contiguous array) of a numeric value, or None when it is not numeric."""
    import numpy
    try:
        a = numpy.asarray(value)
    except Exception:
        return None
    if a.dtype.kind not in 'biuf':
        return None
    if dtype is not None and a.size == count:
        return (dtype, a.shape, _store(a, dtype))
    if a.ndim > 4:
        raise ValueError('an image has at most 4 axes (slices, height, width, channels), got %d' % a.ndim)
    if a.dtype.kind == 'b':
        a = a.astype('uint8')
    elif a.dtype.name not in _KNOWN:
        a = a.astype('float64')
    return (a.dtype.name, a.shape, numpy.ascontiguousarray(a))

def format_error(kind, value, tb):
    import traceback
    return ''.join(traceback.format_exception(kind, value, tb)).strip()
)PY";

struct PyRef {
  PyObject* p = nullptr;
  PyRef() = default;
  explicit PyRef(PyObject* o) : p(o) {}
  PyRef(PyRef const&) = delete;
  PyRef& operator=(PyRef const&) = delete;
  PyRef(PyRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~PyRef() { Py_XDECREF(p); }
  PyObject* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

class GilGuard {
public:
  GilGuard() : m_state(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(m_state); }
  GilGuard(GilGuard const&) = delete;
  GilGuard& operator=(GilGuard const&) = delete;

private:
  PyGILState_STATE m_state;
};

struct DtypeOf {
  PixelType type;
  char const* name;
};
constexpr DtypeOf kDtypes[] = {
    {PixelType::Byte, "int8"},     {PixelType::UByte, "uint8"},   {PixelType::Short, "int16"},
    {PixelType::UShort, "uint16"}, {PixelType::Int, "int32"},     {PixelType::UInt, "uint32"},
    {PixelType::Float, "float32"}, {PixelType::Double, "float64"}, {PixelType::HalfFloat, "float16"},
};

char const* dtypeName(PixelType type) {
  for (auto const& d : kDtypes)
    if (d.type == type) return d.name;
  return nullptr;
}

std::optional<PixelType> pixelTypeOf(std::string const& name) {
  for (auto const& d : kDtypes)
    if (name == d.name) return d.type;
  return std::nullopt;
}

class EmbeddedInterpreter : public PythonInterpreter {
public:
  class PythonSession : public Session {
  public:
    explicit PythonSession(PyThreadState* state) : m_state(state) {}
    ~PythonSession() override {
      PyEval_RestoreThread(m_state);
      Py_FinalizeEx();
    }

  private:
    PyThreadState* m_state;
  };

  EmbeddedInterpreter(std::string libraryPath, std::string pluginFolder, std::wstring executable, std::string venv)
      : m_libraryPath(std::move(libraryPath)),
        m_pluginFolder(std::move(pluginFolder)),
        m_executable(std::move(executable)),
        m_virtualEnv(std::move(venv)) {}

  ~EmbeddedInterpreter() override {
    if (m_prepared) PyConfig_Clear(&m_config);
    if (m_started && Py_IsInitialized()) {
      GilGuard gil;
      Py_CLEAR(m_helpers);
    }
  }

  std::string version() const override { return TESSARIN_STR(PY_MAJOR_VERSION) "." TESSARIN_STR(PY_MINOR_VERSION); }

  void prepare() override {
    if (m_prepared) return;
    PyConfig_InitPythonConfig(&m_config);
    m_prepared = true;
    m_config.install_signal_handlers = 0;  // signals stay the host's
    m_config.parse_argv = 0;
    if (!m_executable.empty()) {
      // The prefix, and with it a virtual environment's site-packages, follow from the executable.
      check(PyConfig_SetString(&m_config, &m_config.program_name, m_executable.c_str()));
      check(PyConfig_SetString(&m_config, &m_config.executable, m_executable.c_str()));
    }
  }

  std::unique_ptr<Session> initialize() override {
    if (m_started) throw std::runtime_error("The Python interpreter is already initialized");
    prepare();
    PyStatus status = Py_InitializeFromConfig(&m_config);
    PyConfig_Clear(&m_config);
    m_prepared = false;
    check(status);
    m_started = true;
    m_helpers = PyDict_New();
    PyDict_SetItemString(m_helpers, "__builtins__", PyEval_GetBuiltins());
    PyRef done(PyRun_String(kHelpers, Py_file_input, m_helpers, m_helpers));
    if (!done) {
      PyErr_Print();
      PyThreadState* state = PyEval_SaveThread();
      PythonSession end(state);
      throw std::runtime_error("The Python interpreter could not set up its helpers");
    }
    PyRef sys(PyImport_ImportModule("sys"));
    if (sys) {
      PyRef prefix(PyObject_GetAttrString(sys.get(), "prefix"));
      if (prefix && PyUnicode_Check(prefix.get())) m_prefix = PyUnicode_AsUTF8(prefix.get());
    }
    PyErr_Clear();
    return std::make_unique<PythonSession>(PyEval_SaveThread());
  }

  void setApplicationController(ApplicationController& controller) override { m_controller = &controller; }

  void execute(std::string const& code) override {
    GilGuard gil;
    requireStarted();
    PyRef result(PyRun_String(code.c_str(), Py_file_input, mainNamespace(), mainNamespace()));
    if (!result) throwPythonError();
  }

  void runScriptFile(std::string const& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open Python script " + path);
    std::stringstream text;
    text << in.rdbuf();
    GilGuard gil;
    requireStarted();
    PyObject* globals = mainNamespace();
    PyRef file(PyUnicode_DecodeFSDefault(path.c_str()));
    PyDict_SetItemString(globals, "__file__", file.get());
    PyRef code(Py_CompileString(text.str().c_str(), path.c_str(), Py_file_input));
    PyRef result(code ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
    if (!result) {
      std::string const message = pythonErrorText();
      PyDict_DelItemString(globals, "__file__");
      PyErr_Clear();
      throw std::runtime_error(message);
    }
    PyDict_DelItemString(globals, "__file__");
    PyErr_Clear();
  }

  std::vector<std::shared_ptr<Data>> evaluate(std::string const& expression, Variables& variables) override {
    GilGuard gil;
    requireStarted();
    PyRef locals(PyDict_New());
    for (auto const& [name, data] : variables) {
      PyRef value = toPython(data.get());
      if (!value) throwPythonError();
      PyDict_SetItemString(locals.get(), name.c_str(), value.get());
    }
    PyRef code(Py_CompileString(expression.c_str(), "<expression>", Py_eval_input));
    PyRef result(code ? PyEval_EvalCode(code.get(), mainNamespace(), locals.get()) : nullptr);
    if (!result) throwPythonError();

    // Every set is converted before any is changed: a value that does not convert (an error is thrown) leaves
    // all of them as they were.
    std::vector<ReadBack> readBacks;
    for (auto const& [name, data] : variables) {
      auto* set = dynamic_cast<SharedImageSet*>(data.get());
      PyObject* value = PyDict_GetItemString(locals.get(), name.c_str());  // borrowed
      if (set && value) readBacks.push_back(planReadBack(*set, value));
    }
    for (ReadBack& r : readBacks) apply(r);

    std::vector<std::shared_ptr<Data>> out;
    if (result.get() == Py_None) return out;
    if (PyTuple_Check(result.get()) || PyList_Check(result.get())) {
      PyRef items(PySequence_Fast(result.get(), "a sequence"));
      Py_ssize_t const n = PySequence_Fast_GET_SIZE(items.get());
      for (Py_ssize_t i = 0; i < n; ++i)
        if (auto image = toImage(PySequence_Fast_GET_ITEM(items.get(), i), nullptr))
          out.push_back(std::make_shared<SharedImageSet>(std::move(image)));
    } else if (auto image = toImage(result.get(), nullptr)) {
      out.push_back(std::make_shared<SharedImageSet>(std::move(image)));
    }
    return out;
  }

private:
  static void check(PyStatus const& status) {
    if (PyStatus_Exception(status))
      throw std::runtime_error(std::string("Python could not be started: ") +
                               (status.err_msg ? status.err_msg : "unknown error") +
                               (status.func ? std::string(" (") + status.func + ")" : std::string()));
  }

  void requireStarted() const {
    if (!m_started) throw std::runtime_error("The Python interpreter is not initialized");
  }

  static PyObject* mainNamespace() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

  // The pending Python error as text (traceback included); clears it.
  std::string pythonErrorText() const {
    PyObject *kind = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&kind, &value, &tb);
    PyErr_NormalizeException(&kind, &value, &tb);
    std::string text = "unknown Python error";
    if (kind) {
      PyObject* format = PyDict_GetItemString(m_helpers, "format_error");
      PyRef formatted(format ? PyObject_CallFunctionObjArgs(format, kind, value ? value : Py_None, tb ? tb : Py_None,
                                                            nullptr)
                             : nullptr);
      if (formatted && PyUnicode_Check(formatted.get())) {
        text = PyUnicode_AsUTF8(formatted.get());
      } else {
        PyErr_Clear();
        PyRef s(PyObject_Str(value ? value : kind));
        if (s && PyUnicode_Check(s.get())) text = PyUnicode_AsUTF8(s.get());
      }
    }
    Py_XDECREF(kind);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    return text;
  }

  [[noreturn]] void throwPythonError() const { throw std::runtime_error(pythonErrorText()); }

  PyObject* helper(char const* name) const { return PyDict_GetItemString(m_helpers, name); }

  // A frame as a numpy array of its stored values.
  PyRef frameToArray(SharedImage& image) const {
    MemImage* mem = image.mem();
    ImageDescriptor const& d = image.descriptor();
    char const* dtype = dtypeName(d.pixelType());
    auto bytes = d.byteSize();
    if (!mem || !dtype || !bytes) {
      PyErr_SetString(PyExc_ValueError, "an image set frame has no pixels of a known type");
      return PyRef();
    }
    // A read-only view of the frame, copied once by numpy and released before the call returns.
    PyRef data(PyMemoryView_FromMemory(static_cast<char*>(mem->data()), static_cast<Py_ssize_t>(*bytes), PyBUF_READ));
    PyRef shape(PyList_New(0));
    if (d.slices() > 1) PyList_Append(shape.get(), PyRef(PyLong_FromLong(d.slices())).get());
    PyList_Append(shape.get(), PyRef(PyLong_FromLong(d.height())).get());
    PyList_Append(shape.get(), PyRef(PyLong_FromLong(d.width())).get());
    if (d.channels() > 1) PyList_Append(shape.get(), PyRef(PyLong_FromLong(d.channels())).get());
    PyRef shapeTuple(PyList_AsTuple(shape.get()));
    PyRef dtypeText(PyUnicode_FromString(dtype));
    PyRef array(PyObject_CallFunctionObjArgs(helper("image_in"), data.get(), dtypeText.get(), shapeTuple.get(), nullptr));
    PyRef released(PyObject_CallMethod(data.get(), "release", nullptr));
    if (!released) PyErr_Clear();
    return array;
  }

  PyRef toPython(Data* data) const {
    auto* set = dynamic_cast<SharedImageSet*>(data);
    if (!set) return PyRef(Py_NewRef(Py_None));
    if (set->size() == 1) return frameToArray(*set->get(0));
    PyRef list(PyList_New(0));
    for (int i = 0; i < set->size(); ++i) {
      PyRef frame = frameToArray(*set->get(i));
      if (!frame) return PyRef();
      PyList_Append(list.get(), frame.get());
    }
    return list;
  }

  // A new image of a numeric value; when `into` has as many values of the same type, null and the values in
  // `inPlace` instead, for the caller to copy into the frame. Null for a value that is not numeric; a Python
  // error is thrown.
  std::shared_ptr<SharedImage> toImage(PyObject* value, SharedImage* into,
                                       std::unique_ptr<MemImage>* inPlace = nullptr) const {
    if (into && !dtypeName(into->descriptor().pixelType())) into = nullptr;
    PyRef dtype(PyUnicode_FromString(into ? dtypeName(into->descriptor().pixelType()) : ""));
    auto count = into ? into->descriptor().elementCount() : std::nullopt;
    PyRef converted(PyObject_CallFunctionObjArgs(helper("image_out"), value, into ? dtype.get() : Py_None,
                                                 PyRef(PyLong_FromLongLong(count ? static_cast<long long>(*count) : -1)).get(),
                                                 nullptr));
    if (!converted) throwPythonError();
    if (converted.get() == Py_None) return nullptr;
    char const* typeName = PyUnicode_AsUTF8(PyTuple_GetItem(converted.get(), 0));
    PyObject* shape = PyTuple_GetItem(converted.get(), 1);
    Py_buffer buffer;
    if (!typeName || PyObject_GetBuffer(PyTuple_GetItem(converted.get(), 2), &buffer, PyBUF_C_CONTIGUOUS) != 0)
      throwPythonError();
    struct BufferRelease {
      Py_buffer* b;
      ~BufferRelease() { PyBuffer_Release(b); }
    } release{&buffer};
    char const* raw = static_cast<char const*>(buffer.buf);
    Py_ssize_t const size = buffer.len;

    if (into && inPlace && std::strcmp(typeName, dtypeName(into->descriptor().pixelType())) == 0 &&
        static_cast<std::size_t>(size) == into->descriptor().byteSize().value_or(0) && into->mem()) {
      PyErr_Clear();
      auto values = MemImage::create(into->descriptor());
      if (!values) throw std::runtime_error("No memory for an image set that came back from Python");
      std::memcpy(values->data(), raw, static_cast<std::size_t>(size));
      *inPlace = std::move(values);
      return nullptr;
    }
    PyErr_Clear();
    auto type = pixelTypeOf(typeName);
    Py_ssize_t const ndim = PyTuple_Size(shape);
    long dims[4] = {1, 1, 1, 1};  // slices, height, width, channels
    static constexpr int kAxes[5][4] = {{-1, -1, -1, -1}, {2, -1, -1, -1}, {1, 2, -1, -1}, {0, 1, 2, -1}, {0, 1, 2, 3}};
    for (Py_ssize_t i = 0; i < ndim && ndim <= 4; ++i) dims[kAxes[ndim][i]] = PyLong_AsLong(PyTuple_GetItem(shape, i));
    if (!type || ndim > 4) throw std::runtime_error("An image set came back with values of an unsupported type");
    ImageDescriptor descriptor(*type, static_cast<int>(dims[2]), static_cast<int>(dims[1]), static_cast<int>(dims[0]),
                               static_cast<int>(dims[3]));
    auto mem = MemImage::create(descriptor);
    if (!mem || static_cast<std::size_t>(size) != descriptor.byteSize().value_or(0))
      throw std::runtime_error("An image set came back with a shape that makes no image");
    if (size) std::memcpy(mem->data(), raw, static_cast<std::size_t>(size));
    return std::make_shared<SharedImage>(std::move(mem));
  }

  // What Python left in a variable, converted but not yet handed to its set.
  struct ReadBack {
    SharedImageSet* set = nullptr;
    struct Frame {
      int index;
      std::unique_ptr<MemImage> values;         ///< same type and size: copied into the frame
      std::shared_ptr<SharedImage> replacement;  ///< shape or type changed: a new frame
    };
    std::vector<Frame> frames;
    bool rebuild = false;  ///< a list of another length: the set gets these frames
    std::vector<std::shared_ptr<SharedImage>> newFrames;
  };

  ReadBack planReadBack(SharedImageSet& set, PyObject* value) const {
    ReadBack plan;
    plan.set = &set;
    auto frame = [&](PyObject* item, int index) {
      std::unique_ptr<MemImage> values;
      auto image = toImage(item, set.get(index), &values);
      if (image || values) plan.frames.push_back({index, std::move(values), std::move(image)});
    };
    bool const asList = set.size() != 1;
    if (!asList && !PyList_Check(value)) {
      frame(value, 0);
      return plan;
    }
    if (!PyList_Check(value)) return plan;
    Py_ssize_t const n = PyList_Size(value);
    if (n == set.size()) {
      for (Py_ssize_t i = 0; i < n; ++i) frame(PyList_GetItem(value, i), static_cast<int>(i));
      return plan;
    }
    plan.rebuild = true;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (auto image = toImage(PyList_GetItem(value, i), nullptr)) plan.newFrames.push_back(std::move(image));
    return plan;
  }

  // A frame Python made anew keeps the place of the frame it stands for: pose and spacing.
  static void keepPlacement(SharedImage& image, SharedImage const& from) {
    image.setMatrixToWorld(from.matrixToWorld());
    if (MemImage* mem = image.mem()) mem->setSpacing(from.descriptor().spacing(), from.descriptor().isMetric());
  }

  static void apply(ReadBack& plan) {
    SharedImageSet& set = *plan.set;
    if (plan.rebuild) {
      // Frame i keeps the place and time stamp of the old frame i (the last one's place beyond them).
      std::vector<std::shared_ptr<SharedImage>> old;
      std::vector<double> times;
      for (int i = 0; i < set.size(); ++i) {
        old.push_back(set.getShared(i));
        times.push_back(set.timestamp(i));
      }
      bool const timed = set.hasTimestamps();
      set.clear();
      for (std::size_t i = 0; i < plan.newFrames.size(); ++i) {
        if (!old.empty()) keepPlacement(*plan.newFrames[i], *old[std::min(i, old.size() - 1)]);
        set.add(plan.newFrames[i]);
        if (timed && i < times.size()) set.setTimestamp(static_cast<int>(i), times[i]);
      }
      return;
    }
    for (auto& f : plan.frames) {
      SharedImage* target = set.get(f.index);
      if (f.values) {
        std::memcpy(target->mem()->data(), f.values->data(), f.values->byteSize());
        target->setDirtyMem();
      } else if (f.replacement) {
        keepPlacement(*f.replacement, *target);
        set.replace(f.index, f.replacement);  // components and time stamp stay with the index
      }
    }
  }

  std::string m_libraryPath;
  std::string m_pluginFolder;
  std::wstring m_executable;
  std::string m_virtualEnv;
  std::string m_prefix;
  PyConfig m_config{};
  bool m_prepared = false;
  bool m_started = false;
  PyObject* m_helpers = nullptr;
  ApplicationController* m_controller = nullptr;
};

}  // namespace
}  // namespace Tessarin

extern "C" __attribute__((visibility("default"))) Tessarin::PythonInterpreter* createPythonInterpreter(
    char const* libraryPath, char const* pluginFolder, wchar_t const* executable, char const* virtualEnv) {
  return new Tessarin::EmbeddedInterpreter(libraryPath ? libraryPath : "", pluginFolder ? pluginFolder : "",
                                           executable ? executable : L"", virtualEnv ? virtualEnv : "");
}
