/*
 * Locates a Python environment, loads its runtime library into the process and starts the
 * interpreter object that a version-matched plug-in creates. init shields the host from exceptions
 * around start, which takes the environment from VIRTUAL_ENV or else from the settings, turns an
 * executable into its library path and reads the version from that library. A mark in the settings
 * and a note file beside them carry the outcome of a start over to the next process, so a crashed
 * environment is dropped while a merely stopped start is tried again. setApplicationController
 * comes after init and does nothing without an interpreter.
 */
#include "python/PythonPlugin.h"

#include "Core/GlobalSettings.h"
#include "Core/Log.h"
#include "Core/Platform.h"
#include "Core/ScopeGuard.h"
#include "Core/String.h"
#include "Widgets/SettingsMigration.h"
#include "python/PythonSettings.h"
#include "python/PythonSettingsPage.h"
#include "python/Repository_PythonPluginResources.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <regex>
#include <stdexcept>

namespace Tessarin {

namespace {
constexpr char const* kCategory = "Python";

void logPython(int level, std::string const& message) {
  if (Log::enabled(level, kCategory)) Log::log(level, kCategory, message, {}, -1);
}

// The helper script's output: one line, the path of the runtime library.
std::string askForRuntimeLibrary(std::string const& executable) {
  auto script = Repository_PythonPluginResources().query("Tools/find_libpython.py");
  if (!script) throw std::runtime_error("the built-in helper script Tools/find_libpython.py cannot be read");
  // Handed over as an argument, so no file another user could swap is ever run.
  auto const run = Platform::runProcess(executable, {"-c", script->toString()});
  if (!run.started) throw std::runtime_error("the Python executable could not be started");
  if (run.exitCode != 0)
    throw std::runtime_error("the Python executable could not name its runtime library (exit status " +
                             std::to_string(run.exitCode) + ")");
  // Trimming drops the line end that closes the output, so a line break found further down means a
  // second line was printed.
  std::string const path = String::trim(run.output);
  if (path.empty()) throw std::runtime_error("the Python executable named no runtime library");
  if (path.find('\n') != std::string::npos)
    throw std::runtime_error("the Python executable printed more than a library path: " + path);
  return path;
}

// Marks a start-up in progress in the settings, with the id of this process; a start that does not return
// leaves the mark for the next start.
void setCrashMark(bool value) {
  PythonSettings settings;
  settings.lastInitializationCrashed.setValue(value);
  // An id of 0 stands for no process; start tests for marked > 0 before it looks for a note.
  settings.initializingProcess.setValue(value ? static_cast<int>(::getpid()) : 0);
}

// Whether another process of this id runs now (one of another user counts too).
bool processRuns(int pid) { return pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM); }

// A start that does not return was either a crash inside the interpreter or the process being killed from
// outside (SIGKILL, a power cut): only a crash says the environment is broken. While the interpreter starts, a
// fatal signal writes the process id into a note beside the settings file; a mark without that note is a
// start that was stopped, not a crash.
std::string crashNotePath() { return GlobalSettings::filePath() + ".python-start-crashed"; }

// Filled in before the handlers are installed, because a signal handler may neither allocate
// memory nor format text.
char g_notePath[4096];
char g_noteText[32];
std::size_t g_noteLength = 0;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};

// Writes the prepared process id to the note, then lets the process die of the same signal.
void onFatalSignal(int signal) {
  // Only async-signal-safe calls: the process is going down.
  int const fd = ::open(g_notePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // A failed write is ignored, since nothing could be done about it at this point.
    [[maybe_unused]] auto n = ::write(fd, g_noteText, g_noteLength);
    ::close(fd);
  }
  // The default action must be back before the signal is raised again. The signal stays blocked
  // while its handler runs, so the raised one is delivered on return and ends the process with its
  // usual status.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);
}

/// While alive, a fatal signal leaves the crash note before the process dies.
class CrashNote {
public:
  // Prepares the path and the text first and installs the handlers last, so a signal never meets
  // half-filled buffers.
  CrashNote() {
    std::string const path = crashNotePath();
    // The path must fit together with its terminating null. If it does not, no handler is
    // installed and the destructor restores nothing.
    if (path.size() >= sizeof g_notePath) return;
    std::memcpy(g_notePath, path.c_str(), path.size() + 1);
    int const n = std::snprintf(g_noteText, sizeof g_noteText, "%d\n", static_cast<int>(::getpid()));
    g_noteLength = n > 0 ? std::size_t(n) : 0;
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // The handlers found here are kept at the same index as their signal, which is how the
    // destructor puts each one back.
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &m_previous[i]);
    m_installed = true;
  }
  ~CrashNote() {
    if (!m_installed) return;
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &m_previous[i], nullptr);
  }
  // A copy would restore the handlers a second time, at the end of its own life.
  CrashNote(CrashNote const&) = delete;
  CrashNote& operator=(CrashNote const&) = delete;

  /// Whether process `pid` left a note, which is removed.
  static bool takeNoteOf(int pid) {
    // Reads the first line and compares its number: "4711\n" matches pid 4711. The note is removed
    // even when it names another process, and a missing or empty note gives false.
    std::string const path = crashNotePath();
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      char buffer[32] = {};
      text = std::fgets(buffer, sizeof buffer, f) ? buffer : "";
      std::fclose(f);
      std::remove(path.c_str());
    }
    return !text.empty() && std::atoi(text.c_str()) == pid;
  }

private:
  struct sigaction m_previous[std::size(kFatalSignals)] {};
  bool m_installed = false;
};
}  // namespace

PythonPlugin::PythonPlugin() = default;

// The session has to end before its interpreter goes, and the interpreter before the runtime
// library it works with.
PythonPlugin::~PythonPlugin() {
  m_session.reset();
  m_interpreter.reset();
  m_runtime.reset();
}

char const* PythonPlugin::id() { return "Tessarin.Python"; }
std::string PythonPlugin::author() const { return "Tessarin GmbH"; }
std::string PythonPlugin::description() const { return "Enables Python bindings for the TessarinLib"; }

// The pointer doubles as the running flag, so the failure paths of start and init reset it rather
// than leave an interpreter that was not initialised.
bool PythonPlugin::isInterpreterRunning() const { return m_interpreter != nullptr; }
PythonInterpreter* PythonPlugin::interpreter() const { return m_interpreter.get(); }
// The mutex is recursive: a thread that already holds the interpreter, for example in a script
// that calls back into the application, can take it again without blocking itself.
std::unique_lock<std::recursive_mutex> PythonPlugin::lockInterpreter() const {
  return std::unique_lock<std::recursive_mutex>(m_interpreterMutex);
}
void PythonPlugin::adoptInterpreter(std::unique_ptr<PythonInterpreter> interpreter) {
  auto lock = lockInterpreter();
  // Ends the old session first, because the assignment below destroys the interpreter it belongs
  // to.
  m_session.reset();
  m_interpreter = std::move(interpreter);
}

std::string PythonPlugin::state() const {
  if (!m_interpreter) return "interpreter: not running";
  return "interpreter: Python " + m_version + " (" + m_pythonPath.string() + ")";
}

// Returns what start returns, 0 when the interpreter runs; an exception is logged and becomes 2.
int PythonPlugin::init() {
  // Nothing may leave the plug-in towards the host.
  try {
    return start();
  } catch (std::exception const& e) {
    logPython(Log::Error, std::string("Python start-up failed: ") + e.what());
  } catch (...) {
    logPython(Log::Error, "Python start-up failed with an unknown error");
  }
  // Reached by exceptions that start does not handle itself, which catches std::runtime_error
  // around loading and initialising. The session again goes before the interpreter.
  m_session.reset();
  m_interpreter.reset();
  return 2;
}

int PythonPlugin::start() {
  // Comes before every return below, so the settings page exists for correcting the environment
  // even when Python cannot start.
  registerPythonSettingsPage();

  {
    // RTLD_DEFAULT searches the symbols already loaded into this process. It is no handle of our
    // own, so it is released rather than closed.
    Platform::DynamicLib process(RTLD_DEFAULT, "", false);
    process.release();
    using IsInitialized = int (*)();
    // Finding the symbol only shows that a Python library is loaded; the call tells whether it has
    // been initialised. This is the case when the host is itself a Python process.
    if (auto isInitialized = process.findSymbolAs<IsInitialized>("Py_IsInitialized"); isInitialized && isInitialized()) {
      logPython(0, "Not loading TessarinPython since interpreter is already initialized.");
      return 2;
    }
  }

  std::string const virtualEnv = Platform::getEnvironmentVariable("VIRTUAL_ENV");
  // With VIRTUAL_ENV set, say to /home/u/env, the path becomes /home/u/env/bin/python3 and the
  // settings, including the crash mark, are neither read nor changed.
  bool const fromSettings = virtualEnv.empty();
  if (!fromSettings) {
    m_pythonPath = Filesystem::Path(virtualEnv + "/bin/python3");
  } else {
    SettingsMigration::migrateQt<PythonSettings>("Python");
    PythonSettings settings;
    if (settings.environments.value().empty()) settings.autoDetectPythonEnvironments();
    int const marked = settings.initializingProcess.value();
    // The order of these cases matters. A start still in progress has left no note, so without
    // this first test it would be taken for a stopped one and its mark cleared. With mark 4711:
    // process alive, go on; gone without a note, clear the mark and go on; gone with note 4711, or
    // no id recorded, treat as a crash.
    if (settings.lastInitializationCrashed && processRuns(marked)) {
      // Another program started the interpreter and has not finished: a start in progress, not a crash.
      logPython(Log::Debug, "Process " + std::to_string(marked) +
                                " is starting Python; its start-up mark is not taken for a crash.");
    } else if (settings.lastInitializationCrashed && marked > 0 && !CrashNote::takeNoteOf(marked)) {
      // Gone without a crash: it was killed (or the machine stopped) while the interpreter started.
      logPython(Log::Info, "The Python start-up of process " + std::to_string(marked) +
                               " was stopped before it finished (it did not crash); starting Python again.");
      settings.lastInitializationCrashed.setValue(false);
      settings.initializingProcess.setValue(0);
    } else if (settings.lastInitializationCrashed) {
      logPython(Log::Warning,
                "The previous initialization seems to have crashed. "
                "This is usually caused by an incorrect configuration or a broken PYTHONPATH. "
                "The Python plugin will not be loaded until a new environment is set in the settings.");
      // Saved before the active environment is emptied below, so that the message about the
      // cleared environment can name it.
      settings.clearedEnvironment.setValue(settings.activeEnvironment.value());
      settings.lastInitializationCrashed.setValue(false);
      settings.initializingProcess.setValue(0);
      settings.activeEnvironment.setValue("");
    }
    m_pythonPath = Filesystem::Path(settings.activeEnvironment.value());
    // An environment chosen since then makes the path non-empty and passes this test, even while
    // the cleared one is still recorded.
    if (m_pythonPath.empty() && !settings.clearedEnvironment.value().empty()) {
      // Say why no environment is set, at this start and every later one, rather than "does not exist".
      logPython(Log::Error, "Python stays off: its start-up with " + settings.clearedEnvironment.value() +
                                " did not finish (it crashed or was killed), so that environment was cleared; "
                                "please configure a valid environment in the settings.");
      return 2;
    }
  }

  if (!m_pythonPath.exists()) {
    logPython(Log::Error,
              "Specified Python environment does not exist, please configure a valid environment in the settings.\nGot: " +
                  m_pythonPath.string());
    return 2;
  }

  Filesystem::Path const parent = m_pythonPath.parentPath();
  // The conda-meta folder lies in the root of an environment. For /opt/conda/envs/a/bin/python3
  // the parent is .../a/bin, so the second test, one level up, finds it.
  bool const conda = Filesystem::isDirectory((parent / "conda-meta").string()) ||
                     Filesystem::isDirectory((parent.parentPath() / "conda-meta").string());
  if (conda && !Filesystem::getEnvironment("CONDA_PREFIX")) {
    logPython(Log::Error,
              "Conda environment detected, but it is not activated. "
              "Please activate your Conda environment before running this application. Otherwise, required "
              "libraries will not be loaded correctly. "
              "For best compatibility, use a native Python installation instead.");
    return 2;
  }

  int major = -1, minor = -1;
  try {
    // The setting may name a runtime library, which is used directly, or an executable, which is
    // asked for its library. For /home/u/env/bin/python3 the environment is /home/u/env, and its
    // name "env" is kept only if pyvenv.cfg marks it as a virtual environment.
    if (!isLibraryPath(m_pythonPath)) {
      m_pythonExecutable = m_pythonPath.string();
      Filesystem::Path const environment = parent.parentPath();
      if (Filesystem::exists((environment / "pyvenv.cfg").string())) m_virtualEnvName = environment.fileName();
    }

    // From here on m_pythonPath is the runtime library and no longer the executable; state and the
    // error messages show that path.
    if (m_pythonExecutable) m_pythonPath = Filesystem::Path(askForRuntimeLibrary(*m_pythonExecutable));

    m_runtime.reset();
    // Global makes the Python symbols visible to libraries loaded later, which the interpreter
    // plug-in and Python's extension modules rely on.
    m_runtime = std::make_unique<Platform::DynamicLib>(m_pythonPath.string(), Platform::DynamicLib::Global,
                                                       Platform::DynamicLib::Lazy);
    if (!m_runtime || m_pythonPath.empty()) return 3;

    using GetVersion = char const* (*)();
    // Py_GetVersion is one of the few functions Python allows before it is initialised.
    auto getVersion = m_runtime->findSymbolAs<GetVersion>("Py_GetVersion");
    char const* versionText = getVersion ? getVersion() : nullptr;
    auto version = versionText ? parseVersion(versionText) : std::nullopt;
    if (!version) {
      logPython(Log::Error, "Could not determine Python version.");
      return 2;
    }
    std::tie(major, minor) = *version;
    logPython(Log::Debug, "Loaded Python " + std::to_string(major) + "." + std::to_string(minor));
    if (major == 2) {
      logPython(Log::Error, "Python 2 is not supported");
      return 2;
    }

    m_interpreter = loadInterpreter(m_pythonPath.string(), major, minor, m_pythonExecutable, m_virtualEnvName);
    if (!m_interpreter) {
      logPython(Log::Error,
                "Could not initialize interpreter. Please make sure that the Python settings are configured correctly.");
      return 2;
    }
    m_version = std::to_string(major) + "." + std::to_string(minor);
    // A mismatch is only reported; the start goes on with this interpreter.
    if (m_interpreter->version() != m_version)
      logPython(Log::Warning, "The interpreter version does not seem to match the loaded Python version.");
  } catch (std::runtime_error const& e) {
    logPython(Log::Error, "Could not locate Python (" + m_pythonPath.string() + "): " + e.what());
    m_interpreter.reset();  // never reported as running unless initialised
    return 2;
  }

  // The mark guards the configured environment only; an active virtual environment is the
  // user's choice of this session and leaves the settings alone.
  if (fromSettings) setCrashMark(true);
  {
    // Only a start that never returns (a crash) may leave the mark behind.
    auto clearMark = Utils::makeScopeGuard([fromSettings] {
      // Runs on every way out of the block, exceptions included. A crash or a kill skips it, and
      // that is what leaves the mark in place.
      if (fromSettings) setCrashMark(false);
    });
    // Declared after the guard and so destroyed before it: the previous signal handlers are back
    // by the time the mark is cleared.
    CrashNote note;
    try {
      m_interpreter->prepare();
      // The session must be kept, as destroying it ends Python.
      m_session = m_interpreter->initialize();
    } catch (std::runtime_error const& e) {
      logPython(Log::Error, e.what());
      m_session.reset();
      m_interpreter.reset();
    }
  }
  return m_interpreter ? 0 : 2;
}

// Hands over the controller first, so that the startup script can already use the application. If
// the interpreter refuses it, the script is not run; a failing script is logged and leaves the
// interpreter running.
void PythonPlugin::setApplicationController(ApplicationController& controller) {
  if (!m_interpreter) return;
  try {
    m_interpreter->setApplicationController(controller);
  } catch (std::exception const& e) {
    logPython(Log::Error, std::string("Python interpreter refused the application controller: ") + e.what());
    return;
  }
  PythonSettings settings;
  std::string const script = settings.startupScript.value();
  if (script.empty()) return;
  try {
    logPython(Log::Debug, "Running startup script " + script);
    auto lock = lockInterpreter();  // other users of the interpreter wait for the script
    m_interpreter->runScriptFile(script);
  } catch (std::runtime_error const& e) {
    logPython(Log::Error, std::string("Python startup script failed:\n") + e.what());
  }
}

// Looks in the "python" folder beside this library: for /opt/t/libTessarinPython.so that is
// /opt/t/python. An unknown location throws, which start logs and turns into 2.
std::unique_ptr<PythonInterpreter> PythonPlugin::loadInterpreter(std::string const& libraryPath, int major, int minor,
                                                                 std::optional<std::string> executable,
                                                                 std::string virtualEnv) const {
  std::string const self = Platform::libraryPath("TessarinPython");
  std::string const folder = self.empty() ? std::string() : Filesystem::parentPath(self);
  if (folder.empty()) throw std::runtime_error("Could not locate plugin directory");
  return loadInterpreterFrom(folder + "/python", libraryPath, major, minor, std::move(executable), virtualEnv);
}

// Picks the plug-in whose file name carries exactly this version and calls its factory. A missing
// plug-in or a std::runtime_error is logged and gives null.
std::unique_ptr<PythonInterpreter> PythonPlugin::loadInterpreterFrom(std::string const& interpreterFolder,
                                                                     std::string const& libraryPath, int major,
                                                                     int minor, std::optional<std::string> executable,
                                                                     std::string const& virtualEnv) {
  // Both numbers count: a plug-in built for 3.12 cannot run a 4.12 runtime.
  std::regex const pattern("TessarinPythonInterpreter([0-9]+)\\.([0-9]+)\\.so$", std::regex::ECMAScript);
  std::string chosen;
  std::string available;
  for (auto const& file : Filesystem::listFiles(interpreterFolder)) {
    std::string const path = Filesystem::absolute(file);
    std::smatch match;
    if (!std::regex_search(path, match, pattern)) continue;
    auto const fileMajor = String::parseNumber<int>(match[1].str());
    auto const fileMinor = String::parseNumber<int>(match[2].str());
    if (!fileMajor || !fileMinor) continue;  // a number too long for int is no version we build
    available += (available.empty() ? "" : ", ") + std::to_string(*fileMajor) + "." + std::to_string(*fileMinor);
    // The first match in listing order wins; later files of the same version only add to the list
    // for the error message.
    if (chosen.empty() && *fileMajor == major && *fileMinor == minor) chosen = path;
  }
  if (chosen.empty()) {
    logPython(Log::Error, "Could not find corresponding interpreter plugin for version " + std::to_string(major) +
                              "." + std::to_string(minor) + ". Available versions: " + available);
    return nullptr;
  }
  try {
    Platform::DynamicLib library(chosen, Platform::DynamicLib::Local, Platform::DynamicLib::None);
    auto create = reinterpret_cast<TessarinCreatePythonInterpreter>(library.loadSymbol("createPythonInterpreter"));
    // The code of the returned object lives in this library, so closing it at the end of the scope
    // would leave the object without its functions.
    library.release();  // stays loaded for the life of the process
    // No executable is passed as an empty string, as the factory's signature expects.
    std::wstring const wideExecutable = executable ? toWide(*executable) : std::wstring();
    return std::unique_ptr<PythonInterpreter>(
        create(libraryPath.c_str(), interpreterFolder.c_str(), wideExecutable.c_str(), virtualEnv.c_str()));
  } catch (std::runtime_error const& e) {
    logPython(Log::Error, std::string("Could not load interpreter plugin: ") + e.what());
  }
  return nullptr;
}

std::optional<std::pair<int, int>> PythonPlugin::parseVersion(std::string const& text) {
  std::smatch match;
  // A search, not a full match, so whatever follows the version is ignored: "3.11.4 (main)" gives
  // 3 and 11.
  if (std::regex_search(text, match, std::regex("(\\d)\\.(\\d+)", std::regex::ECMAScript))) {
    auto major = String::parseNumber<int>(match[1].str());
    auto minor = String::parseNumber<int>(match[2].str());
    if (major && minor) return std::pair(*major, *minor);
  }
  // Whole numbers at the start ("3.12" is 3 and 12), never reading past the end of the text.
  std::size_t const dot = text.find('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::size_t end = dot + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  auto major = String::parseNumber<int>(std::string_view(text).substr(0, dot));
  // When end is still dot + 1, no digit follows the dot. "3.x" has dot 1 and end 2, hence no minor
  // number and no version.
  auto minor = end > dot + 1 ? String::parseNumber<int>(std::string_view(text).substr(dot + 1, end - dot - 1)) : std::nullopt;
  if (!major || !minor || *major < 0 || *minor < 0) return std::nullopt;
  return std::pair(*major, *minor);
}

bool PythonPlugin::isLibraryPath(Filesystem::Path const& path) {
  std::string const extension = path.extension();
  for (char const* e : {"so", "dll", "dylib", "pyd"})
    if (extension == e) return true;
  // Covers versioned libraries, whose extension is only the last number: libpython3.11.so.1.0
  // matches through ".so.1.0", while the executable python3.11 matches neither test.
  static std::regex const versioned("\\.so(\\.[0-9]+)+$");
  return std::regex_search(path.fileName(), versioned);
}

// Decodes strict UTF-8 into one wide character per code point, which needs the 32-bit wchar_t of
// Linux. Malformed input throws std::range_error, a std::runtime_error, so loadInterpreterFrom
// catches it and returns null.
std::wstring PythonPlugin::toWide(std::string const& utf8) {
  std::wstring out;
  auto fail = [] { throw std::range_error("wstring_convert: from_bytes error"); };
  for (std::size_t i = 0; i < utf8.size();) {
    auto const c = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells how many continuation bytes follow. A stray continuation byte (0x80 to
    // 0xBF) or one from 0xF8 up gives -1 and is rejected before extra serves as an index.
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) fail();
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. C3 A9 starts
    // with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut off by the end of the text fails here instead of reading beyond it.
      if (i + k >= utf8.size()) fail();
      auto const cc = static_cast<unsigned char>(utf8[i + k]);
      if ((cc & 0xC0) != 0x80) fail();
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::array<char32_t, 4> kMinimum{0, 0x80, 0x800, 0x10000};
    // C0 80, for example, decodes to 0, which is below the minimum 0x80 for two bytes.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    out.push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return out;
}

}  // namespace Tessarin
