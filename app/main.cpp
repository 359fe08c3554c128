// tessarin: the command-line host. Loads the plug-ins of its plug-in folder through their entry
// points and lists or runs what they provide.
#include "Commands.h"
#include "Interrupt.h"
#include "PluginFolder.h"
#include "RunSupport.h"
#include "TerminalGuard.h"
#include "ThreadWait.h"

#include "Core/Log.h"
#include "Core/PathChecks.h"
#include "Lib/IO/AtomicFileWriter.h"
#include "Core/PluginManager.h"
#include "GL/Context.h"
#include "Lib/Plugin/ApplicationController.h"

#include <epoxy/gl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TESSARIN_VERSION
// Parses the command line, prepares the process for the chosen command and returns that command's
// exit code. A static table holds what each command accepts and its help text; the parser in main
// checks every option against it. Once the line is accepted, main sets the signal handling, makes
// the OpenGL context, loads the plug-ins and hands the parsed values to one function for the
// command. Signal handlers and the passive thread wait are set up even earlier, through a pointer
// the loader calls before main. Teardown runs backwards: command, plug-ins, controller, context.
#define TESSARIN_VERSION "4.4.6"
#endif

using namespace Tessarin;

namespace {

// Printed to stdout for --help, and to stderr after an error that belongs to no known command.
// TESSARIN_DEFAULT_PLUGIN_DIR is pasted between string literals, so it must itself be a string
// literal.
char const* const kUsage =
    "usage: tessarin [--plugins DIR] [--verbose] COMMAND [OPTIONS]\n"
    "       tessarin --version | --help | COMMAND --help\n"
    "\n"
    "commands:\n"
    "  plugins               list the loaded plug-ins\n"
    "  algorithms            list the algorithms (ids and menu paths)\n"
    "  describe ID           print the configuration of algorithm ID as an XML file for --config,\n"
    "                        with the inputs it accepts (also: run ID --help)\n"
    "  run ID                compute algorithm ID on input files and save its outputs\n"
    "  pipeline STEPS.xml    run several algorithms one after the other in one process\n"
    "  ml NAME               run machine-learning operation NAME on one data item of input files\n"
    "  demo                  simulated cone-beam scan of a Shepp-Logan phantom, FDK reconstruction\n"
    "\n"
    "The plug-in folder is --plugins, else $TESSARIN_PLUGIN_PATH, else " TESSARIN_DEFAULT_PLUGIN_DIR ".\n"
    "Threads: the OpenGL renderer (Mesa llvmpipe, where the projector, the filters and the reconstruction run)\n"
    "uses $LP_NUM_THREADS threads, the CPU parts $OMP_NUM_THREADS; both default to every core. Set both, e.g.\n"
    "LP_NUM_THREADS=4 OMP_NUM_THREADS=4 tessarin run ...\n"
    "Exit codes: 0 done, 1 failed, 2 bad command line or configuration, 130 stopped by Ctrl-C.\n"
    "See docs/cli.md.\n";

// What the parser needs to know of one command; the code that runs it is chosen by name at the end
// of main.
struct Command {
  char const* name;
  char const* operand;  ///< what the one positional argument is, or null
  // The options this command takes besides --help, --version, --plugins and --verbose, which the
  // parser handles before it looks here. An option in this set also needs its branch in main: one
  // without falls through to the demo's sizes and is read as a whole number.
  std::set<std::string> options;
  char const* help;
};

// The table is built on the first call and never changed, so references into it stay valid until
// the process ends; main keeps one. A new entry also needs a branch in main's dispatch, because
// the last else there runs the demo for whatever name is left, and a place in the `computes` test
// if it needs the GL context.
std::map<std::string, Command> const& commands() {
  static std::map<std::string, Command> const table = {
      {"plugins", {"plugins", nullptr, {}, "usage: tessarin plugins\n\nLists the loaded plug-ins with author, "
                                            "description, dependencies and library; refused libraries go to stderr.\n"}},
      {"algorithms",
       {"algorithms", nullptr, {}, "usage: tessarin algorithms\n\nLists the algorithm ids with their menu paths.\n"}},
      {"describe",
       {"describe", "an algorithm id", {"--input", "--config"},
        "usage: tessarin describe ID [--input FILE...] [--config FILE.xml]\n\n"
        "Prints the configuration of algorithm ID as XML: every key with its value, default, type and allowed\n"
        "values, and in a comment the inputs it accepts. Save it, edit it, pass it to `run --config`.\n"
        "  --input FILE...    describe it for these inputs (values that follow from the data)\n"
        "  --config FILE.xml  apply this configuration first (shows the keys of a chosen solver)\n"}},
      {"run",
       {"run", "an algorithm id", {"--input", "--config", "--output", "--lenient"},
        "usage: tessarin run ID [--input FILE...] [--config FILE.xml] --output DIR [--lenient]\n\n"
        "Configures algorithm ID from FILE.xml, computes it on the inputs and saves every output into DIR.\n"
        "  --input FILE...    NRRD (.nrrd, .nhdr), MetaImage (.mhd, .mha) or native (.tsr) files;\n"
        "                     surfaces as STL (.stl) or OBJ (.obj)\n"
        "  --config FILE.xml  its configuration (`tessarin run ID --help` prints one to edit)\n"
        "  --output DIR       created when missing; image sets with scan geometry are saved as NAME.tsr\n"
        "                     (input for the next run) and NAME.nrrd (for viewers), others as NAME.nrrd\n"
        "  --lenient          keys the algorithm does not read and unparsable values are warnings\n"
        "  ID --help          prints the configuration of ID (as `tessarin describe ID`)\n"}},
      {"pipeline",
       {"pipeline", "a pipeline file", {"--input", "--output", "--lenient"},
        "usage: tessarin pipeline STEPS.xml [--input FILE...] --output DIR [--lenient]\n\n"
        "Runs the steps of STEPS.xml in order in one process; results stay in memory between steps.\n"
        "Each step names its algorithm, its inputs (default: the previous step's outputs, or the input\n"
        "files for the first step) and its own configuration block. The last step's outputs, and those of\n"
        "steps marked save, are written into DIR. The file format is in docs/cli.md.\n"}},
      {"ml",
       {"ml", "an ML operation name", {"--input", "--config", "--seed", "--output"},
        "usage: tessarin ml NAME --input FILE... [--config FILE.xml] [--seed N] --output DIR\n\n"
        "Runs machine-learning operation NAME (XRayFixture, XRayUndoLogConversion, SmoothCTEdges, ...) on one\n"
        "data item made of the input files and saves every element of the item into DIR.\n"
        "  --input FILE...    images (.nrrd, .nhdr, .mhd, .mha, .tsr): one element per image set, named by the\n"
        "                     file stem; label maps (modality label) are targets, which the appearance\n"
        "                     operations leave alone; .txt files are key points ('x y z' per line, a blank\n"
        "                     line between frames)\n"
        "  --config FILE.xml  the operation's keys; a key it does not read is an error\n"
        "  --seed N           seeds the operation's random generator\n"
        "  --output DIR       NAME.nrrd (and NAME.tsr with scan geometry) per image element, NAME.txt per\n"
        "                     key-point element\n"}},
      {"demo",
       {"demo", nullptr, {"--size", "--frames", "--detector", "--output"},
        "usage: tessarin demo [--size N] [--frames N] [--detector N] [--output DIR]\n\n"
        "Shepp-Logan phantom (N^3, default 128), circular cone-beam scan (default 180 views, 256x256\n"
        "detector), FDK reconstruction; writes NRRD, native and PNG files to DIR (default ./demo-output)\n"
        "and prints the scan geometry, the times and the RMSE against the phantom.\n"}},
  };
  return table;
}

// Runs before any library's initialiser (and long before main, while the loader maps the libraries): a signal
// that comes during start-up is noted and stops the command at its first check instead of being lost.
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_earlyInterrupts)(int, char**, char**) =
    [](int, char**, char**) {
      // The loader runs .preinit_array of the executable only, so this has to stay in the program
      // and cannot move into a shared library. Nothing refers to the pointer by name; gnu::used
      // keeps it from being dropped.
      App::installEarlyInterruptHandler();
      App::preferPassiveThreadWait();
    };

// Without a context the GL loader cannot resolve a GL function and aborts the process (an assertion in the
// loader, or its failure handler): a run that reaches the GPU then fails with a message and exit code 1
// instead. Nothing is committed (outputs go into place only at the end); temporary files of writes in progress
// go, and the next run into the folder removes the staging folder.
[[noreturn]] void failWithoutContext(char const* what) {
  char const head[] = "tessarin: ";
  char const tail[] = " needs an OpenGL context, and none could be made (EGL with Mesa's llvmpipe or a GPU driver); "
                      "nothing was saved\n";
  // This may run inside the SIGABRT handler, where stdio could be in the middle of a call, so the
  // text goes out through plain write calls. The results are stored only to quiet the
  // unused-result warning; a failed write changes nothing, the process ends either way.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, head, sizeof head - 1);
  n = ::write(STDERR_FILENO, what, std::strlen(what));
  n = ::write(STDERR_FILENO, tail, sizeof tail - 1);
  IO::AtomicFileWriter::removeOpenTemporaryFiles();
  // _exit skips static destructors and atexit handlers, which could call into GL again or wait on
  // something the aborted code still holds.
  _exit(App::Failed);
}

// libepoxy calls this with the name of the GL function it could not resolve. It never returns, so
// no stub is handed back in spite of the return type.
epoxy_resolver_stub_t onMissingGlFunction(char const* name) { failWithoutContext(name ? name : "a GPU step"); }

// Covers the aborts that do not go through the resolver handler; a signal handler gets no function
// name, so the message speaks of a GPU step.
void onAbortWithoutContext(int) { failWithoutContext("a GPU step"); }

// Prints the message, then the help of the command if the table knows it, else the general usage.
// The default empty name is not in the table, so errors before a command is known show the general
// usage.
int usageError(std::string const& message, std::string const& command = {}) {
  auto it = commands().find(command);
  std::fprintf(stderr, "tessarin: %s\n\n%s", message.c_str(), it == commands().end() ? kUsage : it->second.help);
  return App::UsageError;
}

}  // namespace

int main(int argc, char** argv) {
  App::guardStandardStreams();
  App::preferPassiveThreadWait();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string pluginOption, command, operand, config, outputDir;
  std::vector<std::string> inputs;
  std::optional<unsigned int> seed;
  App::DemoOptions demo;
  bool outputGiven = false, verbose = false, lenient = false, help = false;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& a = args[i];
    // Takes the next argument as the value and moves i past it. Only a leading "--" marks the
    // value as missing, so in `--seed -5` the -5 does arrive here and is refused by the number
    // check with a message that quotes it.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return false;
      out = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      // Only noted, since the rest of the line decides which help is meant: `run --help ID` and
      // `run ID --help` end the same way. Later arguments are still checked, so a wrong option
      // after --help is an error.
      help = true;
      continue;
    }
    if (a == "--version") {
      // Answers as soon as the option is reached, before any plug-in or context is touched;
      // arguments after it are not looked at.
      std::printf("tessarin %s\n", TESSARIN_VERSION);
      return 0;
    }
    if (a == "--plugins") {
      if (!value(pluginOption)) return usageError("--plugins needs a folder");
      continue;
    }
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    if (a.starts_with("-")) {
      // An option of a command is known only once the command is: `tessarin --input a.nrrd run ID`
      // stops here, while --plugins and --verbose may stand on either side of the command.
      if (command.empty()) return usageError("unknown option " + a);
      Command const& c = commands().at(command);
      if (!c.options.count(a))
        return usageError("unknown option " + a + " for " + command, command);
      if (a == "--input") {
        // Takes every argument up to the next one that starts with "--", and a repeated --input
        // adds to the list. The operand therefore has to come before it: in `run --input a.nrrd
        // ID` the ID counts as a second file, and the command is then refused for want of an
        // algorithm id.
        size_t const before = inputs.size();
        while (i + 1 < args.size() && !args[i + 1].starts_with("--")) inputs.push_back(args[++i]);
        if (inputs.size() == before) return usageError("--input needs at least one file", command);
      } else if (a == "--config") {
        if (!value(config)) return usageError("--config needs a file", command);
      } else if (a == "--output") {
        if (!value(outputDir)) return usageError("--output needs a folder", command);
        // Checked while parsing, so a hopeless folder name costs no plug-in loading or
        // computation. The message shows a name of more than 80 characters as its first 60 and
        // "...".
        if (std::string const why = Filesystem::nameTooLong(outputDir); !why.empty())
          return App::report(App::UsageError, "--output " + (outputDir.size() > 80 ? outputDir.substr(0, 60) + "..." : outputDir) + ": " + why);
        outputGiven = true;
      } else if (a == "--lenient") {
        lenient = true;
      } else if (a == "--seed") {
        std::string text;
        if (!value(text)) return usageError("--seed needs a number", command);
        try {
          size_t used = 0;
          unsigned long n = std::stoul(text, &used);
          // stoul stops at the first character that is no digit and turns a negative number into a
          // huge one. So "12x" is refused because 2 of 3 characters were used, "-5" by its sign,
          // and 4294967296 because it is above what 32 bits hold.
          if (used != text.size() || text.starts_with('-') || n > 0xffffffffUL) throw std::invalid_argument(text);
          seed = static_cast<unsigned int>(n);
        } catch (std::exception const&) {
          return usageError("--seed needs a whole number from 0 to 4294967295, not " + text, command);
        }
      } else {  // the demo's sizes
        std::string text;
        if (!value(text)) return usageError(a + " needs a number", command);
        int n = 0;
        try {
          size_t used = 0;
          n = std::stoi(text, &used);
          // "128px" gives 128 with 3 of 5 characters used and is refused. Only the form is checked
          // here; the value goes to runDemo as it was typed.
          if (used != text.size()) throw std::invalid_argument(text);
        } catch (std::exception const&) {
          return usageError(a + " needs a whole number, not " + text, command);
        }
        (a == "--size" ? demo.size : a == "--frames" ? demo.frames : demo.detector) = n;
      }
    } else if (command.empty()) {
      // The first argument that is no option names the command, and it must be in the table. The
      // calls of commands().at(command) elsewhere rely on this.
      if (!commands().count(a)) return usageError("unknown command " + a);
      command = a;
    } else if (commands().at(command).operand && operand.empty()) {
      operand = a;
    } else {
      return usageError("unexpected argument " + a, command);
    }
  }
  if (command.empty()) {
    if (help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    return usageError("no command given");
  }
  Command const& c = commands().at(command);
  // `run ID --help` describes ID; `describe --help` is the describe command's help.
  bool const describe = (command == "describe" && !help) || (command == "run" && help && !operand.empty());
  // Help returns before the operand check below, so `run --help` without an ID prints the help of
  // run instead of complaining about the missing ID.
  if (help && !describe) {
    std::fputs(c.help, stdout);
    return 0;
  }
  if (c.operand && operand.empty()) return usageError(command + " needs " + c.operand, command);

  // Set before the plug-ins load, so that what is logged during loading follows --verbose too.
  Log::g_globalLevel = verbose ? Log::Debug : Log::Info;

  // A plug-in folder that is not there leaves nothing to list or run: that is a failure, not an empty success.
  std::string const folder = App::pluginFolder(pluginOption);
  if (std::error_code ec; !std::filesystem::is_directory(folder, ec))
    return App::report(App::Failed, "plug-in folder " + folder + " does not exist" +
                                        (pluginOption.empty() ? " (set --plugins or TESSARIN_PLUGIN_PATH)" : ""));

  // describe counts as computing because it goes through an algorithm and may be given input
  // files. `run ID --help` is covered by the name run.
  bool const computes =
      command == "run" || command == "pipeline" || command == "demo" || command == "describe" || command == "ml";
  if (computes) App::installInterruptHandler();
  else App::restoreDefaultSignals();
  // The context outlives everything that may own GPU objects: inputs, algorithms, outputs, the plug-ins'
  // caches. It is made before any of them and destroyed last, after the plug-ins are unloaded.
  std::unique_ptr<GL::Context> context;
  if (computes) {
    context = GL::Context::create();
    if (!context) {
      std::fprintf(stderr, "tessarin: no OpenGL context; GPU paths will fail\n");
      epoxy_set_resolver_failure_handler(onMissingGlFunction);
      struct sigaction sa {};
      // Installed only when there is no context, so with a working context an abort keeps its
      // usual effect.
      sa.sa_handler = onAbortWithoutContext;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGABRT, &sa, nullptr);
    }
  }

  auto& plugins = PluginManager::get();
  plugins.loadFolder(folder);
  ApplicationController controller;
  // The controller is a local of main declared after the context: it exists before the plug-ins
  // are given it and outlasts unloadAll below.
  for (auto* p : plugins.plugins()) p->setApplicationController(controller);

  int rc = 0;
  auto stopped = [&] {
    return App::report(App::Interrupted, command + " was stopped by a signal before it began; nothing was saved");
  };
  // Asked before any command starts: a signal caught during start-up or plug-in loading has only
  // been noted so far.
  if (App::interrupted()) {
    rc = stopped();
  } else if (command == "plugins") {
    rc = App::listPlugins(plugins);
  } else if (command == "algorithms") {
    rc = App::listAlgorithms(plugins);
  } else if (describe) {
    rc = App::describeAlgorithm(plugins, {operand, inputs, config});
  } else if (command == "run") {
    rc = App::runAlgorithm(plugins, {operand, inputs, config, outputDir, lenient});
  } else if (command == "pipeline") {
    rc = App::runPipeline(plugins, {operand, inputs, outputDir, lenient});
  } else if (command == "ml") {
    rc = App::runMLOperation(plugins, {operand, inputs, config, seed, outputDir});
  } else {
    // Without --output the default folder in DemoOptions stays.
    if (outputGiven) demo.outputDir = outputDir;
    rc = App::runDemo(plugins, demo);
  }
  // A signal that came while a command set up (its output folder's probe write stops) fails it on the way:
  // that is a stop, not a failure.
  if (App::interrupted() && rc != App::Ok && rc != App::Interrupted)
    rc = App::report(App::Interrupted, command + " was stopped by a signal; nothing was saved");
  // Everything a cancelled command made is gone by now and it has said so.
  if (rc == App::Interrupted) App::endCancelledRun();

  // Called by hand because the manager is not a local of main: the controller and the context go
  // at the return, and the plug-ins must have let go of their GL objects by then.
  plugins.unloadAll();
  return rc;
}
