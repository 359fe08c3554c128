#pragma once
// The commands of the `tessarin` command line. Each returns the process exit code.
#include <string>
#include <vector>

namespace Tessarin {
class PluginManager;
}

namespace Tessarin::App {

struct RunOptions {
  std::string algorithmId;
  std::vector<std::string> inputs;
  std::string config;
  std::string outputDir;
};

/// Prints id, author, description and dependencies of every loaded plug-in.
int listPlugins(PluginManager const& plugins);
/// Prints the id and menu path of every algorithm the plug-ins registered.
int listAlgorithms(PluginManager const& plugins);
/// Loads the inputs, creates and configures the algorithm, computes it and saves its outputs.
int runAlgorithm(PluginManager const& plugins, RunOptions const& options);

}  // namespace Tessarin::App
