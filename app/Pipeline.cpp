// `tessarin pipeline STEPS.xml`: algorithms one after the other in one process. Each step's outputs stay in
// memory and go to the next step (or to a later one that names them); the results are saved at the end.
//
// STEPS.xml is a property tree (docs/cli.md):
//   <properties name="pipeline">
//     <properties name="step">
//       <param name="algorithm" value="CT.Reconstruction" />   required
//       <param name="name" value="volume" />                   how later steps and the output files name it
//       <param name="inputs" value="simulated phantom" />      data names ("" for none); default: the previous
//                                                              step's outputs (the input files for the first)
//       <param name="save" value="1" />                        also save this step's outputs (the last step's are)
//       <properties name="configuration"> ... </properties>    the algorithm's own configuration
//     </properties>
//   </properties>
// Data names: each input file by its file name without extension and as input1, input2, ...; each step by its
// name (all its outputs) and NAME:K (its K-th output). A step that makes no new data (it changes its inputs in
// place) has its inputs as outputs.
#include "Commands.h"
#include "Interrupt.h"
#include "RunSupport.h"
#include "StepTime.h"

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Core/Timer.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Data.h"
#include "Lib/DataList.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin::App {

namespace {

struct Step {
  std::string algorithm;
  std::string name;
  std::vector<std::string> inputs;
  bool inputsGiven = false;  ///< without an "inputs" key the step takes the previous step's outputs
  bool save = false;
  Properties const* configuration = nullptr;
};

/// Reads the steps strictly: unknown keys, unknown algorithms, names that refer to nothing before the step and
/// item numbers past what a file holds or a step can hand over are errors, all found before anything runs.
bool readSteps(Properties const& file, std::string const& source, std::vector<std::string> const& inputNames,
               std::map<std::string, std::vector<Data*>> const& named, std::size_t fileItems, std::vector<Step>& steps,
               bool lenient) {
  file.clearReadMarks();
  std::vector<std::string> known = inputNames;
  // The most items each name can stand for once its step has run; none where that depends on the data.
  std::map<std::string, std::optional<std::size_t>> most;
  for (auto const& [name, items] : named) most[name] = items.size();
  std::optional<std::size_t> previous = fileItems;  // the first step's default: every item of every file
  bool ok = true;
  auto fail = [&](std::string const& what) {
    report(Failed, source + ": " + what);
    ok = false;
  };
  for (Properties const* block : file.subPropertiesAll("step")) {
    Step s;
    std::size_t const number = steps.size() + 1;
    std::string const where = "step " + std::to_string(number);
    AlgorithmFactory::Descriptor const* descriptor = nullptr;
    if (!block->param("algorithm", s.algorithm) || s.algorithm.empty()) fail(where + " names no algorithm");
    else if (!(descriptor = FactoryRegistry::get().algorithmDescriptor(s.algorithm)))
      fail(where + ": unknown algorithm " + s.algorithm + " (see `tessarin algorithms`)");
    s.name = "step" + std::to_string(number);
    block->param("name", s.name);
    s.inputsGiven = block->param("inputs", s.inputs);
    block->param("save", s.save);
    s.configuration = block->subProperties("configuration");
    // How many items the step gets, while that does not depend on the data.
    bool countKnown = s.inputsGiven || previous.has_value();
    std::size_t inputCount = s.inputsGiven ? 0 : previous.value_or(0);
    for (auto const& ref : s.inputs) {
      auto const colon = ref.find(':');
      std::string const base = ref.substr(0, colon);
      if (std::find(known.begin(), known.end(), base) == known.end()) {
        fail(where + " (" + s.name + "): no input file or earlier step is named '" + base + "'");
        continue;
      }
      auto const bound = most[base];
      if (colon == std::string::npos) {
        if (countKnown && bound) inputCount += *bound;
        else countKnown = false;
        continue;
      }
      if (countKnown) ++inputCount;
      // NAME:K: K counts from 1 and stays within what the file holds or the step can hand over.
      std::string const k = ref.substr(colon + 1);
      bool const number = !k.empty() && k.size() < 10 && std::all_of(k.begin(), k.end(), ::isdigit) && std::stoul(k) >= 1;
      if (!number) {
        fail(where + " (" + s.name + "): '" + ref + "' names no output (K in NAME:K counts from 1)");
      } else if (bound && std::stoul(k) > *bound) {
        bool const isFile = named.contains(base);
        fail(where + " (" + s.name + "): '" + ref + "' names no output (" +
             (isFile ? std::to_string(*bound) + " in " + base
                     : base + " hands over at most " + std::to_string(*bound)) +
             ")");
      }
    }
    // A step hands over its new data, or its inputs when it makes none.
    std::optional<std::size_t> bound;
    if (descriptor && descriptor->maxOutputs >= 0 && countKnown)
      bound = std::max<std::size_t>(static_cast<std::size_t>(descriptor->maxOutputs), inputCount);
    most[s.name] = bound;
    previous = bound;
    for (auto const& name : known)
      if (name == s.name) fail(where + ": the name '" + s.name + "' is already taken");
    known.push_back(s.name);
    steps.push_back(std::move(s));
  }
  if (steps.empty()) fail("no <properties name=\"step\"> block");
  // Host keys: the configuration blocks are the algorithms' and are checked when each step is configured.
  for (auto const& key : file.unreadKeys()) {
    if (key.find("configuration/") != std::string::npos) continue;
    std::string const text = source + ": the pipeline reads no " + (key.ends_with("/") ? "block '" : "key '") +
                             key + "' (a step has algorithm, name, inputs, save and a configuration block)";
    if (lenient) {
      std::fprintf(stderr, "tessarin: warning: %s\n", text.c_str());
    } else {
      report(UsageError, text);
      ok = false;
    }
  }
  for (auto const& bad : file.unparsableKeys()) {
    report(UsageError, source + ": the value '" + bad.text + "' of key '" + bad.path + "' is not " + bad.expected);
    ok = false;
  }
  return ok;
}

}  // namespace

int runPipeline(PluginManager const&, PipelineOptions const& options) {
  if (options.outputDir.empty()) return report(UsageError, "pipeline needs --output DIR");
  auto file = PropertiesIO::load(options.stepsFile);
  if (!file) return report(UsageError, "cannot read pipeline " + options.stepsFile);

  // Every datum, owned here until the end; names map to the data they stand for.
  std::vector<std::unique_ptr<Data>> pool;
  std::map<std::string, std::vector<Data*>> named;
  std::vector<std::string> inputNames;
  std::vector<Data*> previous;  // what the next step gets by default: first the input files, in order
  std::string error;
  Timer total, clock;
  for (std::size_t i = 0; i < options.inputs.size(); ++i) {
    OwningDataList loaded;
    std::string const& path = options.inputs[i];
    if (!loadInput(path, loaded, error)) return report(Failed, "cannot read input " + error);
    std::vector<Data*> items;
    for (auto& d : loaded.extractAll()) {
      items.push_back(d.get());
      previous.push_back(d.get());
      pool.push_back(std::move(d));
    }
    for (std::string const& name : {std::filesystem::path(path).stem().string(), "input" + std::to_string(i + 1)}) {
      auto& slot = named[name];
      slot.insert(slot.end(), items.begin(), items.end());
      inputNames.push_back(name);
    }
    printStepTime("reading " + std::filesystem::path(path).filename().string(), clock.getPassedMsAndReset());
  }

  std::vector<Step> steps;
  if (!readSteps(*file, options.stepsFile, inputNames, named, previous.size(), steps, options.lenient))
    return UsageError;
  OutputFolder folder;
  if (!folder.prepare(options.outputDir, error)) return report(Failed, error);
  if (interrupted()) return report(Interrupted, "the pipeline was cancelled; nothing was saved");

  std::vector<std::pair<std::string, std::vector<Data*>>> toSave;  // step name, outputs
  OutputWriter writer(options.outputDir);

  // Whether anything after step k reads d: a later step that names it, or the saving. (The next step's default
  // input is step k's result.)
  auto readAfter = [&](Data const* d, std::size_t k) {
    auto holds = [d](std::vector<Data*> const& items) { return std::find(items.begin(), items.end(), d) != items.end(); };
    for (auto const& saved : toSave)
      if (holds(saved.second)) return true;
    for (std::size_t j = k + 1; j < steps.size(); ++j)
      for (auto const& ref : steps[j].inputs)
        if (auto it = named.find(ref.substr(0, ref.find(':'))); it != named.end() && holds(it->second)) return true;
    return false;
  };

  for (std::size_t k = 0; k < steps.size(); ++k) {
    Step const& s = steps[k];
    std::string const what = "step " + std::to_string(k + 1) + " (" + s.name + ", " + s.algorithm + ")";
    DataList inputs;
    if (!s.inputsGiven) {
      for (Data* d : previous) inputs.add(d);
    } else {
      for (auto const& ref : s.inputs) {
        auto const colon = ref.find(':');
        auto const& items = named[ref.substr(0, colon)];
        if (colon == std::string::npos) {
          for (Data* d : items) inputs.add(d);
          continue;
        }
        std::size_t index = 0;
        try {
          index = std::stoul(ref.substr(colon + 1));
        } catch (std::exception const&) {
        }
        if (index < 1 || index > items.size())
          return report(UsageError, options.stepsFile + ": " + what + ": '" + ref + "' names no output (" +
                                        std::to_string(items.size()) + " there)");
        inputs.add(items[index - 1]);
      }
    }
    std::fprintf(stderr, "tessarin: %s\n", what.c_str());
    clock.reset();
    auto algorithm = createAlgorithm(s.algorithm, inputs, error);
    if (!algorithm) return report(Failed, what + ": " + error);
    if (s.configuration)
      if (int rc = configureStrictly(*algorithm, *s.configuration, options.lenient,
                                     options.stepsFile + " (" + s.name + ")");
          rc != Ok)
        return rc;
    if (int rc = confineOutputFolders(*algorithm, options.outputDir, writer, options.stepsFile + " (" + s.name + ")");
        rc != Ok)
      return rc;
    // Inputs no later step reads may give their pixels to the step's new data instead of being copied.
    bool expendable = !inputs.empty();
    for (Data* d : inputs.items()) expendable = expendable && !readAfter(d, k);
    algorithm->setInputsExpendable(expendable);
    int const status = computeWithProgress(*algorithm);
    if (status == Algorithm::Cancelled) return report(Interrupted, what + " was cancelled; nothing was saved");
    if (status != Algorithm::Success && algorithm->configurationRefused())
      return report(UsageError, what + ": its configuration was refused (above); nothing was saved");
    if (status != Algorithm::Success)
      return report(Failed, what + " failed with status " + std::to_string(status) + "; nothing was saved");

    OwningDataList outputs = algorithm->takeOutput();
    algorithm.reset();  // an algorithm may hold GPU memory; its outputs are ours now
    std::vector<Data*> produced;
    auto all = outputs.extractAll();
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i]->setName(all.size() == 1 ? s.name : s.name + "_" + std::to_string(i + 1));
      produced.push_back(all[i].get());
      pool.push_back(std::move(all[i]));
    }
    // A step without new data changed its inputs in place (loading matrices into a scan): they are its result.
    if (produced.empty()) produced = inputs.items();
    named[s.name] = produced;
    if (s.save || k + 1 == steps.size()) toSave.emplace_back(s.name, produced);
    previous = produced;
    // Data nothing reads any more goes now: a stack of frames is not held beside its converted copy.
    std::erase_if(pool, [&](std::unique_ptr<Data> const& d) {
      if (std::find(previous.begin(), previous.end(), d.get()) != previous.end() || readAfter(d.get(), k)) return false;
      for (auto& entry : named) std::erase(entry.second, d.get());
      return true;
    });
    printStepTime(what, clock.getPassedMsAndReset());
  }

  bool saved = true;
  clock.reset();
  for (auto const& [name, items] : toSave) saved = writer.save(DataList(items), name) && saved;
  printStepTime("saving", clock.getPassedMsAndReset());
  if (interrupted()) {
    return report(Interrupted, "the pipeline was cancelled while saving; nothing was saved");
  }
  if (!saved) {
    return report(Failed, "the pipeline: an output could not be saved; the outputs already written were removed");
  }
  // Every output is written: they go into the folder together, or none does.
  if (!writer.commit()) return report(Failed, "the pipeline: an output could not be saved; the outputs already written were removed");
  folder.keep();
  printStepTime("total", total.getPassedMs());
  return Ok;
}

}  // namespace Tessarin::App
