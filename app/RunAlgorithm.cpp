#include "Commands.h"
#include "Interrupt.h"
#include "RunSupport.h"
#include "StepTime.h"

#include "Core/Properties.h"
#include "Core/Timer.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataList.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TransformationStashDataComponent.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin::App {

int runAlgorithm(PluginManager const&, RunOptions const& options) {
  std::string id = options.algorithmId;
  // A plain id ("ConeBeamCalibration") names the one registered "<factory>.<id>" when there is exactly one.
  if (!FactoryRegistry::get().algorithmDescriptor(id) && id.find('.') == std::string::npos) {
    std::vector<std::string> matches;
    for (auto const* d : FactoryRegistry::get().algorithmDescriptors())
      if (d->id.size() > id.size() && d->id.compare(d->id.size() - id.size(), id.size(), id) == 0 &&
          d->id[d->id.size() - id.size() - 1] == '.')
        matches.push_back(d->id);
    if (matches.size() == 1) id = matches.front();
  }
  if (!FactoryRegistry::get().algorithmDescriptor(id))
    return report(Failed, "unknown algorithm " + id + " (see `tessarin algorithms`)");
  if (options.outputDir.empty()) return report(UsageError, "run needs --output DIR");

  std::unique_ptr<Properties> config;
  OutputFolder folder;
  if (int rc = readConfigurationAndPrepare(options.config, config, options.outputDir, folder); rc != Ok) return rc;
  std::string error;

  OwningDataList inputs;
  Timer total, clock;
  for (auto const& path : options.inputs) {
    if (!loadInput(path, inputs, error)) return report(Failed, "cannot read input " + error);
    printStepTime("reading " + std::filesystem::path(path).filename().string(), clock.getPassedMsAndReset());
  }
  if (interrupted()) return report(Interrupted, id + " was cancelled; nothing was saved");

  auto algorithm = createAlgorithm(id, inputs.dataList(), error);
  if (!algorithm) return report(Failed, error);
  // An algorithm that writes files of its own ("outputFolder") writes them into DIR unless told otherwise.
  {
    Properties own;
    algorithm->configuration(&own);
    if (own.hasParam("outputFolder") && !(config && config->hasParam("outputFolder"))) {
      if (!config) config = std::make_unique<Properties>();
      config->setParam("outputFolder", std::filesystem::absolute(options.outputDir).string());
    }
  }
  if (config)
    if (int rc = configureStrictly(*algorithm, *config, options.lenient, options.config); rc != Ok) return rc;
  // Files it writes of its own go through the staging folder and are committed with the outputs.
  OutputWriter writer(options.outputDir);
  if (int rc = confineOutputFolders(*algorithm, options.outputDir, writer,
                                    options.config.empty() ? std::string("the configuration") : options.config);
      rc != Ok)
    return rc;

  // The inputs' pose stashes before the run: an input whose stash the algorithm changed while it made new data (a
  // registration records the pose on the volume it registered) is saved with that data, or the pose would be lost.
  std::vector<std::optional<TransformationStashDataComponent>> stashesBefore;
  auto stashOf = [](Data const* d) -> std::optional<TransformationStashDataComponent> {
    auto const* set = dynamic_cast<SharedImageSet const*>(d);
    auto const* s = set ? set->components().get<TransformationStashDataComponent>() : nullptr;
    if (!s) return std::nullopt;
    return *s;
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) stashesBefore.push_back(stashOf(inputs[i]));

  // Nothing reads the inputs' pixels after the run unless the algorithm makes no new data (then they are saved
  // as the result, and an algorithm takes pixels over only into new data) or records a pose on one.
  algorithm->setInputsExpendable(!inputs.empty());
  clock.reset();
  int const status = computeWithProgress(*algorithm);
  if (status == Algorithm::Cancelled) return report(Interrupted, id + " was cancelled; nothing was saved");
  if (status != Algorithm::Success && algorithm->configurationRefused())
    return report(UsageError, id + ": its configuration was refused (above); nothing was saved");
  if (status != Algorithm::Success)
    return report(Failed, id + " failed with status " + std::to_string(status) + "; nothing was saved");
  printStepTime(id, clock.getPassedMsAndReset());

  OwningDataList outputs = algorithm->takeOutput();
  DataList toSave = outputs.dataList();
  if (outputs.empty()) {
    if (inputs.empty()) {
      // It may have written files of its own.
      if (!writer.commit()) return report(Failed, id + ": its files could not be moved into the output folder");
      folder.keep();
      return report(Ok, id + " produced no output");
    }
    // It changed its inputs in place (loaded matrices into a scan, copied a geometry): they are the result.
    report(Ok, id + " made no new data; its inputs, as it left them, are saved");
    toSave = inputs.dataList();
  } else {
    std::vector<Data*> items = toSave.items();
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (stashOf(inputs[i]) != stashesBefore[i]) items.push_back(inputs[i]);
    if (items.size() > toSave.size()) {
      report(Ok, id + " recorded a pose on its inputs; those inputs are saved with its outputs");
      toSave = DataList(items);
    }
  }
  clock.reset();
  bool const saved = writer.save(toSave, algorithm->factoryInfo().name);
  printStepTime("saving", clock.getPassedMsAndReset());
  if (interrupted()) {
    return report(Interrupted, id + " was cancelled while saving; nothing was saved");
  }
  if (!saved) {
    // A half-saved result would pass for a whole one: nothing of it goes into the folder.
    return report(Failed, id + ": an output could not be saved; the outputs already written were removed");
  }
  // Every output is written: they go into the folder together, or none does.
  if (!writer.commit()) return report(Failed, id + ": an output could not be saved; the outputs already written were removed");
  folder.keep();
  printStepTime("total", total.getPassedMs());
  return Ok;
}

}  // namespace Tessarin::App
