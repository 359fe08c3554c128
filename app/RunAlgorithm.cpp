#include "Commands.h"
#include "Interrupt.h"
#include "ProgressBar.h"

#include "Core/Filesystem.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataList.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace Tessarin::App {

namespace {

int fail(std::string const& message) {
  std::fprintf(stderr, "tessarin: %s\n", message.c_str());
  return 1;
}

bool loadInput(std::string const& path, OwningDataList& inputs, std::string& error) {
  if (IO::formatFromPath(path) == IO::ImageFormat::Native) {
    TessarinFile file(path);
    if (file.load(inputs)) return true;
    error = file.errorMessage().empty() ? path + ": cannot be read" : file.errorMessage();
    return false;
  }
  IO::IoResult result;
  auto set = IO::loadImageSet(path, &result);
  if (!set) {
    error = result.message.empty() ? path + ": cannot be read" : result.message;
    return false;
  }
  inputs.add(std::move(set));
  return true;
}

// A file name from a data name: letters, digits, '-', '_' and '.' are kept.
std::string fileStem(std::string const& name, size_t index, std::set<std::string>& used) {
  std::string stem;
  for (char c : name) stem += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  if (stem.empty() || stem.front() == '.') stem = "output" + std::to_string(index);
  std::string unique = stem;
  for (int n = 2; used.count(unique); ++n) unique = stem + "_" + std::to_string(n);
  used.insert(unique);
  return unique;
}

}  // namespace

int runAlgorithm(PluginManager const&, RunOptions const& options) {
  auto& registry = FactoryRegistry::get();
  if (!registry.algorithmDescriptor(options.algorithmId))
    return fail("unknown algorithm " + options.algorithmId + " (see `tessarin algorithms`)");
  if (options.outputDir.empty()) return fail("run needs --output DIR");

  OwningDataList inputs;
  for (auto const& path : options.inputs) {
    std::string error;
    if (!loadInput(path, inputs, error)) return fail("cannot read input " + error);
  }

  std::unique_ptr<Properties> config;
  if (!options.config.empty()) {
    config = PropertiesIO::load(options.config);
    if (!config) return fail("cannot read configuration " + options.config);
  }

  auto algorithm = registry.instantiateAlgorithm(options.algorithmId, inputs.dataList());
  if (!algorithm) return fail("algorithm " + options.algorithmId + " does not accept the given inputs");
  if (config) algorithm->configure(config.get());

  Progress progress;
  ProgressBar bar;
  progress.addListener(&bar);
  algorithm->setProgress(&progress);
  {
    InterruptCancels interrupt(progress);
    algorithm->compute();
  }
  bar.finish();
  progress.removeListener(&bar);
  algorithm->setProgress(nullptr);

  int status = algorithm->status();
  if (progress.isCancelled() || status == Algorithm::Cancelled) {
    std::fprintf(stderr, "tessarin: %s was cancelled; nothing was saved\n", options.algorithmId.c_str());
    return 130;
  }
  if (status != Algorithm::Success)
    return fail(options.algorithmId + " failed with status " + std::to_string(status) + "; nothing was saved");

  OwningDataList outputs = algorithm->takeOutput();
  if (outputs.empty()) {
    std::fprintf(stderr, "tessarin: %s produced no output\n", options.algorithmId.c_str());
    return 0;
  }
  if (!Filesystem::createDirectories(options.outputDir)) return fail("cannot create output folder " + options.outputDir);

  std::set<std::string> used;
  DataList others;
  int failures = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    Data* item = outputs[i];
    auto* set = dynamic_cast<SharedImageSet*>(item);
    if (!set) {
      others.add(item);
      continue;
    }
    auto path = (std::filesystem::path(options.outputDir) / (fileStem(set->name(), i, used) + ".nrrd")).string();
    auto result = IO::saveImageSet(*set, path);
    if (result) {
      std::printf("%s\n", path.c_str());
    } else {
      ++failures;
      std::fprintf(stderr, "tessarin: cannot save %s\n", result.message.c_str());
    }
  }
  if (others.size() > 0) {
    auto path = (std::filesystem::path(options.outputDir) / (fileStem(options.algorithmId, 0, used) + ".tsr")).string();
    TessarinFile file(path);
    if (file.save(others)) {
      std::printf("%s\n", path.c_str());
    } else {
      ++failures;
      std::fprintf(stderr, "tessarin: cannot save %s: %s\n", path.c_str(), file.errorMessage().c_str());
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace Tessarin::App
