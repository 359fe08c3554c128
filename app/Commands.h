#pragma once
// The commands of the `tessarin` command line. Each returns the process exit code (RunSupport.h: 0 success,
// 1 failure, 2 usage or configuration error, 130 stopped by Ctrl-C).
#include <optional>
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
  bool lenient = false;  ///< unread keys and unparsable values are warnings, not errors
};

struct PipelineOptions {
  std::string stepsFile;
  std::vector<std::string> inputs;
  std::string outputDir;
  bool lenient = false;
};

struct DescribeOptions {
  std::string algorithmId;
  std::vector<std::string> inputs;
  std::string config;  ///< applied first, so that the keys of chosen sub-objects (a solver) show
};

struct MLOptions {
  std::string name;  ///< a registered ML operation ("XRayFixture")
  std::vector<std::string> inputs;
  std::string config;
  std::optional<unsigned int> seed;
  std::string outputDir;
};

struct DemoOptions {
  int size = 128;      ///< phantom edge, voxels
  int frames = 180;    ///< views over the full turn
  int detector = 256;  ///< detector edge, pixels
  std::string outputDir = "demo-output";
};

/// Prints id, author, description and dependencies of every loaded plug-in.
int listPlugins(PluginManager const& plugins);
/// Prints the id and menu path of every algorithm the plug-ins registered.
int listAlgorithms(PluginManager const& plugins);
/// Loads the inputs, creates and configures the algorithm, computes it and saves its outputs.
int runAlgorithm(PluginManager const& plugins, RunOptions const& options);
/// Runs the steps of a pipeline file one after the other in this process and saves the results.
int runPipeline(PluginManager const& plugins, PipelineOptions const& options);
/// Prints the algorithm's configuration as an XML file for --config, with the inputs it accepts.
int describeAlgorithm(PluginManager const& plugins, DescribeOptions const& options);
/// Builds one data item from the inputs (images named by file stem, label maps as targets, key points from .txt),
/// runs the ML operation on it and saves every element.
int runMLOperation(PluginManager const& plugins, MLOptions const& options);
/// Phantom, simulated circular scan, FDK reconstruction; writes NRRD and PNG files and prints times and the
/// RMSE. Exit code 0, 1 on failure, 3 when no FDK solver is available (phantom and projections still written).
int runDemo(PluginManager const& plugins, DemoOptions const& options);

}  // namespace Tessarin::App
