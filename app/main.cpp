// tessarin: the command-line host. Loads the plug-ins of its plug-in folder through their entry
// points and lists or runs what they provide.
#include "Commands.h"
#include "PluginFolder.h"

#include "Core/Log.h"
#include "Core/PluginManager.h"
#include "GL/Context.h"
#include "Lib/Plugin/ApplicationController.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tessarin;

namespace {

char const* const kUsage =
    "usage: tessarin [--plugins DIR] [--verbose] COMMAND\n"
    "\n"
    "commands:\n"
    "  plugins                 list the loaded plug-ins\n"
    "  algorithms              list the algorithms (ids and menu paths)\n"
    "  run ID --input FILE... --config FILE.xml --output DIR\n"
    "                          configure algorithm ID from FILE.xml, compute it on the inputs\n"
    "                          and save every output into DIR\n"
    "  demo [--size N] [--frames N] [--detector N] [--output DIR]\n"
    "                          Shepp-Logan phantom (N^3, default 128), circular cone-beam scan\n"
    "                          (default 180 views, 256x256 detector), FDK reconstruction; writes NRRD\n"
    "                          and PNG files to DIR (default ./demo-output) and prints times and RMSE\n"
    "\n"
    "The plug-in folder is --plugins, else $TESSARIN_PLUGIN_PATH, else " TESSARIN_DEFAULT_PLUGIN_DIR ".\n";

int usageError(std::string const& message) {
  std::fprintf(stderr, "tessarin: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string pluginOption;
  std::string command;
  App::RunOptions run;
  App::DemoOptions demo;
  bool outputGiven = false;
  bool verbose = false;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return false;
      out = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--plugins") {
      if (!value(pluginOption)) return usageError("--plugins needs a folder");
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--input") {
      size_t before = run.inputs.size();
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) run.inputs.push_back(args[++i]);
      if (run.inputs.size() == before) return usageError("--input needs at least one file");
    } else if (a == "--config") {
      if (!value(run.config)) return usageError("--config needs a file");
    } else if (a == "--output") {
      if (!value(run.outputDir)) return usageError("--output needs a folder");
      outputGiven = true;
    } else if (a == "--size" || a == "--frames" || a == "--detector") {
      std::string text;
      if (!value(text)) return usageError(a + " needs a number");
      int n = 0;
      try {
        size_t used = 0;
        n = std::stoi(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
      } catch (std::exception const&) {
        return usageError(a + " needs a whole number, not " + text);
      }
      (a == "--size" ? demo.size : a == "--frames" ? demo.frames : demo.detector) = n;
    } else if (a.starts_with("-")) {
      return usageError("unknown option " + a);
    } else if (command.empty()) {
      command = a;
    } else if (command == "run" && run.algorithmId.empty()) {
      run.algorithmId = a;
    } else {
      return usageError("unexpected argument " + a);
    }
  }
  if (command.empty()) return usageError("no command given");
  if (command != "plugins" && command != "algorithms" && command != "run" && command != "demo")
    return usageError("unknown command " + command);
  if (command == "run" && run.algorithmId.empty()) return usageError("run needs an algorithm id");

  Log::g_globalLevel = verbose ? Log::Debug : Log::Info;

  // The context outlives everything that may own GPU objects: inputs, algorithms, outputs, the plug-ins'
  // caches. It is made before any of them and destroyed last, after the plug-ins are unloaded.
  std::unique_ptr<GL::Context> context;
  if (command == "run" || command == "demo") {
    context = GL::Context::create();
    if (!context) std::fprintf(stderr, "tessarin: no OpenGL context; GPU paths will fail\n");
  }

  auto& plugins = PluginManager::get();
  plugins.loadFolder(App::pluginFolder(pluginOption));
  ApplicationController controller;
  for (auto* p : plugins.plugins()) p->setApplicationController(controller);

  int rc = 0;
  if (command == "plugins")
    rc = App::listPlugins(plugins);
  else if (command == "algorithms")
    rc = App::listAlgorithms(plugins);
  else if (command == "demo") {
    if (outputGiven) demo.outputDir = run.outputDir;
    rc = App::runDemo(plugins, demo);
  } else
    rc = App::runAlgorithm(plugins, run);

  plugins.unloadAll();
  return rc;
}
