#include "Commands.h"
#include "Interrupt.h"
#include "RunSupport.h"

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataList.h"

#include <cstdio>
#include <string>

namespace Tessarin::App {

int runAlgorithm(PluginManager const&, RunOptions const& options) {
  std::string const& id = options.algorithmId;
  if (!FactoryRegistry::get().algorithmDescriptor(id))
    return report(Failed, "unknown algorithm " + id + " (see `tessarin algorithms`)");
  if (options.outputDir.empty()) return report(UsageError, "run needs --output DIR");

  std::unique_ptr<Properties> config;
  if (!options.config.empty()) {
    config = PropertiesIO::load(options.config);
    if (!config) return report(UsageError, "cannot read configuration " + options.config);
  }
  std::string error;
  if (!prepareOutputFolder(options.outputDir, error)) return report(Failed, error);

  OwningDataList inputs;
  for (auto const& path : options.inputs)
    if (!loadInput(path, inputs, error)) return report(Failed, "cannot read input " + error);
  if (interrupted()) return report(Interrupted, id + " was cancelled; nothing was saved");

  auto algorithm = createAlgorithm(id, inputs.dataList(), error);
  if (!algorithm) return report(Failed, error);
  if (config)
    if (int rc = configureStrictly(*algorithm, *config, options.lenient, options.config); rc != Ok) return rc;

  int const status = computeWithProgress(*algorithm);
  if (status == Algorithm::Cancelled) return report(Interrupted, id + " was cancelled; nothing was saved");
  if (status != Algorithm::Success)
    return report(Failed, id + " failed with status " + std::to_string(status) + "; nothing was saved");

  OwningDataList outputs = algorithm->takeOutput();
  DataList toSave = outputs.dataList();
  if (outputs.empty()) {
    if (inputs.empty()) return report(Ok, id + " produced no output");
    // It changed its inputs in place (loaded matrices into a scan, copied a geometry): they are the result.
    report(Ok, id + " made no new data; its inputs, as it left them, are saved");
    toSave = inputs.dataList();
  }
  OutputWriter writer(options.outputDir);
  bool const saved = writer.save(toSave, algorithm->factoryInfo().name);
  if (interrupted()) {
    writer.removeWritten();
    return report(Interrupted, id + " was cancelled while saving; nothing was saved");
  }
  if (!saved) {
    // A half-saved result would pass for a whole one: what this run wrote goes.
    writer.removeWritten();
    return report(Failed, id + ": an output could not be saved; the outputs already written were removed");
  }
  return Ok;
}

}  // namespace Tessarin::App
