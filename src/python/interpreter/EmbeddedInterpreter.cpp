// The per-version interpreter plug-in: embeds the CPython it is compiled against and implements
// PythonInterpreter over its C API. Built as python/TessarinPythonInterpreter3.<minor>.so; it does
// not link libpython, whose symbols come from the runtime library that libTessarinPython has
// loaded globally before it opens this plug-in. Image sets reach Python as objects of the built-in
// module "tessarin" (TessarinModule.h) that share the caller's sets; numeric results come back as new sets.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/InterruptHook.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "python/PythonInterpreter.h"
#include "python/interpreter/TessarinModule.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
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

def image_out(value):
    """(dtype, shape, C-contiguous array) of a numeric value, or None when it is not numeric."""
    import numpy
    try:
        a = numpy.asarray(value)
    except Exception:
        return None
    if a.dtype.kind not in 'biuf':
        return None
    if a.ndim > 4:
        raise ValueError('an image has at most 4 axes (slices, height, width, channels), got %d' % a.ndim)
    if a.dtype.kind == 'b':
        a = a.astype('uint8')
    elif a.dtype.name not in _KNOWN:
        a = a.astype('float64')
    return (a.dtype.name, a.shape, numpy.ascontiguousarray(a))

class HostStream:
    """sys.stdout and sys.stderr: the script's text goes through the host's own streams, which escape terminal
    control, instead of straight to file descriptors 1 and 2. write and flush are the host's built-in functions:
    no Python code runs when the interpreter flushes its streams at its end."""
    encoding = 'utf-8'
    errors = 'backslashreplace'
    closed = False

    def __init__(self, write, flush, name, fd):
        self.write, self.flush, self.name, self._fd = write, flush, name, fd

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def fileno(self):
        return self._fd

    def isatty(self):
        import os
        return os.isatty(self._fd)

    def writable(self):
        return True

    def readable(self):
        return False

    def seekable(self):
        return False

def route_output(write_out, flush_out, write_err, flush_err):
    import sys
    sys.stdout = HostStream(write_out, flush_out, '<stdout>', 1)
    sys.stderr = HostStream(write_err, flush_err, '<stderr>', 2)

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

// What HostStream writes with: a str through the process's stdout or stderr (self is 1 or 2); its length back.
PyObject* hostWrite(PyObject* self, PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text)->tp_name);
    return nullptr;
  }
  Py_ssize_t const length = PyUnicode_GetLength(text);
  PyRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return nullptr;
  std::FILE* stream = PyLong_AsLong(self) == 1 ? stdout : stderr;
  Py_BEGIN_ALLOW_THREADS
  std::fwrite(data, 1, static_cast<std::size_t>(size), stream);
  Py_END_ALLOW_THREADS
  return PyLong_FromSsize_t(length);
}

PyObject* hostFlush(PyObject* self, PyObject*) {
  std::FILE* stream = PyLong_AsLong(self) == 1 ? stdout : stderr;
  Py_BEGIN_ALLOW_THREADS
  std::fflush(stream);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_hostWrite{"write", hostWrite, METH_O, nullptr};
PyMethodDef g_hostFlush{"flush", hostFlush, METH_NOARGS, nullptr};

/// The script's sys.stdout and sys.stderr write through the host's streams. Python's own ones go straight to the
/// file descriptors, past whatever the host does to its output.
void routeOutput(PyObject* helpers) {
  PyRef out(PyLong_FromLong(1)), err(PyLong_FromLong(2));
  if (!out || !err) return PyErr_Clear();
  PyRef writeOut(PyCFunction_New(&g_hostWrite, out.get())), flushOut(PyCFunction_New(&g_hostFlush, out.get()));
  PyRef writeErr(PyCFunction_New(&g_hostWrite, err.get())), flushErr(PyCFunction_New(&g_hostFlush, err.get()));
  PyObject* route = PyDict_GetItemString(helpers, "route_output");
  PyRef done(route && writeOut && flushOut && writeErr && flushErr
                 ? PyObject_CallFunctionObjArgs(route, writeOut.get(), flushOut.get(), writeErr.get(), flushErr.get(),
                                                nullptr)
                 : nullptr);
  if (!done) PyErr_Clear();  // Python's own streams stay: the output is not lost
}

/// The host's first stop signal raises KeyboardInterrupt in the Python code running on the main thread, so that
/// a script blocked in a sleep or a wait ends too. Async-signal-safe.
void interruptPython() {
#if PY_VERSION_HEX >= 0x030A0000
  PyErr_SetInterruptEx(SIGINT);
#else
  PyErr_SetInterrupt();
#endif
}

/// Python's own SIGINT handler is set (the one that raises KeyboardInterrupt), the process's stays the host's:
/// Python then acts on the interruption the host's handler asks for, and on no signal of its own.
void catchInterrupts() {
  struct sigaction host {};
  if (::sigaction(SIGINT, nullptr, &host) != 0) return;
  PyRef space(PyDict_New());
  if (!space) return PyErr_Clear();
  PyDict_SetItemString(space.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef done(PyRun_String("import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n", Py_file_input,
                          space.get(), space.get()));
  ::sigaction(SIGINT, &host, nullptr);
  if (!done) {
    PyErr_Clear();  // not the main thread: no interruption, as before
    return;
  }
  setInterruptHook(&interruptPython);
}

class EmbeddedInterpreter : public PythonInterpreter {
public:
  class PythonSession : public Session {
  public:
    explicit PythonSession(PyThreadState* state) : m_state(state) {}
    ~PythonSession() override {
      clearInterruptHook(&interruptPython);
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
    registerTessarinModule();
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
    catchInterrupts();
    routeOutput(m_helpers);
    PyRef sys(PyImport_ImportModule("sys"));
    if (sys) {
      PyRef prefix(PyObject_GetAttrString(sys.get(), "prefix"));
      // A path: back to the file system's bytes, a name that is not UTF-8 included.
      PyRef bytes(prefix && PyUnicode_Check(prefix.get()) ? PyUnicode_EncodeFSDefault(prefix.get()) : nullptr);
      if (bytes && PyBytes_Check(bytes.get())) m_prefix = PyBytes_AsString(bytes.get());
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
      // An image set is shared, not copied: what Python does to it is done to the caller's set.
      auto set = std::dynamic_pointer_cast<SharedImageSet>(data);
      PyRef value(set ? wrapImageSet(std::move(set)) : Py_NewRef(Py_None));
      if (!value) throwPythonError();
      PyDict_SetItemString(locals.get(), name.c_str(), value.get());
    }
    PyRef code(Py_CompileString(expression.c_str(), "<expression>", Py_eval_input));
    PyRef result(code ? PyEval_EvalCode(code.get(), mainNamespace(), locals.get()) : nullptr);
    if (!result) throwPythonError();

    std::vector<std::shared_ptr<Data>> out;
    auto collect = [&](PyObject* item) {
      if (auto set = unwrapImageSet(item)) out.push_back(std::move(set));
      else if (auto image = toImage(item)) out.push_back(std::make_shared<SharedImageSet>(std::move(image)));
    };
    if (result.get() == Py_None) return out;
    if (PyTuple_Check(result.get()) || PyList_Check(result.get())) {
      PyRef items(PySequence_Fast(result.get(), "a sequence"));
      Py_ssize_t const n = PySequence_Fast_GET_SIZE(items.get());
      for (Py_ssize_t i = 0; i < n; ++i) collect(PySequence_Fast_GET_ITEM(items.get(), i));
    } else {
      collect(result.get());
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

  // UTF-8 of a str; what UTF-8 cannot hold (a lone surrogate, as surrogateescape makes of a file name that is
  // not UTF-8) becomes a backslash escape. nullopt only when even that fails; no Python error is left pending.
  static std::optional<std::string> escapedUtf8(PyObject* text) {
    PyRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0 || !data) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  }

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
        if (auto utf8 = escapedUtf8(formatted.get())) text = *utf8;
      } else {
        PyErr_Clear();
        PyRef s(PyObject_Str(value ? value : kind));
        if (s && PyUnicode_Check(s.get()))
          if (auto utf8 = escapedUtf8(s.get())) text = *utf8;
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

  // A new image of a numeric value; null for a value that is not numeric. A Python error is thrown.
  std::shared_ptr<SharedImage> toImage(PyObject* value) const {
    PyRef converted(PyObject_CallFunctionObjArgs(helper("image_out"), value, nullptr));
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
    auto type = pixelTypeOf(typeName);
    Py_ssize_t const ndim = PyTuple_Size(shape);
    long dims[4] = {1, 1, 1, 1};  // slices, height, width, channels
    static constexpr int kAxes[5][4] = {{-1, -1, -1, -1}, {2, -1, -1, -1}, {1, 2, -1, -1}, {0, 1, 2, -1}, {0, 1, 2, 3}};
    for (Py_ssize_t i = 0; i < ndim && ndim <= 4; ++i) dims[kAxes[ndim][i]] = PyLong_AsLong(PyTuple_GetItem(shape, i));
    if (!type || ndim > 4) throw std::runtime_error("A value came back from Python in an unsupported type");
    ImageDescriptor descriptor(*type, static_cast<int>(dims[2]), static_cast<int>(dims[1]), static_cast<int>(dims[0]),
                               static_cast<int>(dims[3]));
    auto mem = MemImage::create(descriptor);
    if (!mem || static_cast<std::size_t>(size) != descriptor.byteSize().value_or(0))
      throw std::runtime_error("A value came back from Python in a shape that makes no image");
    if (size) std::memcpy(mem->data(), raw, static_cast<std::size_t>(size));
    return std::make_shared<SharedImage>(std::move(mem));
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
