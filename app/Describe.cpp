// `tessarin describe ID` (also `tessarin run ID --help`): the algorithm's configuration as an XML file to edit
// and pass as --config, with the inputs it accepts in a comment.
#include "Commands.h"
#include "RunSupport.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Tessarin::App {

namespace {

// XML comments may not hold "--".
std::string commentSafe(std::string text) {
  for (std::size_t at; (at = text.find("--")) != std::string::npos;) text.replace(at, 2, "- -");
  return text;
}

bool hasValues(Properties::Param const& param) {
  for (auto const& a : param.attributes)
    if (a.name == "values") return true;
  return false;
}

// Every param of `tree` and its blocks, with the matching param of `other` (same block path; the i-th block of
// a name matches the i-th block of that name), or null.
void forEachParam(Properties& tree, Properties const* other,
                  std::function<void(Properties&, Properties::Param const&, Properties const*)> const& visit) {
  std::vector<Properties::Param> const params = tree.params();
  for (auto const& param : params) visit(tree, param, other);
  std::map<std::string, int> seen;
  for (Properties* child : tree.subProperties()) {
    int const index = seen[child->name()]++;
    Properties const* match = nullptr;
    if (other) {
      auto const same = other->subPropertiesAll(child->name());
      if (index < int(same.size())) match = same[std::size_t(index)];
    }
    forEachParam(*child, match, visit);
  }
}

// The same tree with every value that has no recorded type replaced by text no number, bool, vector or list
// reads: configuring an algorithm with it marks each key with what its reader expected.
void replaceUntypedValues(Properties& tree) {
  for (auto const& param : tree.params())
    if (param.type == 0) tree.setParamText(param.name, std::string("?"));
  for (Properties* child : tree.subProperties()) replaceUntypedValues(*child);
}

int typeFromExpectation(std::string const& expected, Properties::Param const& param) {
  bool const choice = hasValues(param);
  if (expected == "a bool") return PropertiesDetail::Bool;
  if (expected == "an integer") return choice ? PropertiesDetail::Enum : PropertiesDetail::Int;
  if (expected == "a number") return PropertiesDetail::Double;
  if (expected == "a vector or matrix of the right size")
    return param.value && param.value->find(';') != std::string::npos ? PropertiesDetail::Matrix
                                                                       : PropertiesDetail::Vector;
  if (expected == "a list") return PropertiesDetail::Vector;
  return 0;
}

// Gives every key of the written configuration a default (the value a new algorithm for the same inputs,
// with the same choices of problem, solver and the like, has) and a type (what the algorithm's reader of
// the key expects), where the algorithm did not record them itself.
void completeDefaultsAndTypes(Properties& written, std::string const& id, DataList const& inputs) {
  std::string error;
  // The choices (string keys with allowed values) decide which blocks and keys exist: keep them.
  Properties choices(written.name());
  choices.copyFrom(written);
  std::function<void(Properties&)> keepChoices = [&](Properties& tree) {
    for (auto const& param : tree.params())
      if ((param.type & ~PropertiesDetail::OptionalFlag) != PropertiesDetail::StringChoice) tree.removeParam(param.name);
    for (Properties* child : tree.subProperties()) keepChoices(*child);
  };
  keepChoices(choices);
  Log::ScopedCapture quiet;  // a fresh algorithm may complain about the probe's values
  Properties defaults(written.name());
  if (auto fresh = createAlgorithm(id, inputs, error)) {
    fresh->configure(&choices);
    fresh->configuration(&defaults);
  }
  Properties probe(written.name());
  probe.copyFrom(written);
  replaceUntypedValues(probe);
  if (auto prober = createAlgorithm(id, inputs, error)) {
    prober->configure(&choices);
    probe.clearReadMarks();
    prober->configure(&probe);
  }
  forEachParam(written, &defaults, [](Properties& block, Properties::Param const& param, Properties const* other) {
    if (param.defaultValue) return;
    std::optional<std::string> value = other ? other->paramText(param.name) : std::nullopt;
    block.setParamDefaultText(param.name, value ? value : param.value);
  });
  forEachParam(written, &probe, [](Properties& block, Properties::Param const& param, Properties const* other) {
    if (param.type != 0 || !other) return;
    Properties::Param const* probed = other->paramEntry(param.name);
    if (!probed) return;
    int type = 0;
    if (probed->mark.failed && probed->mark.expected) type = typeFromExpectation(probed->mark.expected, param);
    else if (probed->mark.read)
      type = hasValues(param) ? PropertiesDetail::StringChoice : PropertiesDetail::String;
    if (type != 0) block.setParamType(param.name, type);
  });
}

}  // namespace

int describeAlgorithm(PluginManager const&, DescribeOptions const& options) {
  std::string const& id = options.algorithmId;
  auto const* descriptor = FactoryRegistry::get().algorithmDescriptor(id);
  if (!descriptor) return report(Failed, "unknown algorithm " + id + " (see `tessarin algorithms`)");

  std::unique_ptr<Properties> config;
  if (!options.config.empty()) {
    config = PropertiesIO::load(options.config);
    if (!config) return report(UsageError, "cannot read configuration " + options.config);
  }
  OwningDataList inputs;
  std::string error, sampleKind;
  for (auto const& path : options.inputs)
    if (!loadInput(path, inputs, error)) return report(Failed, "cannot read input " + error);
  if (options.inputs.empty() && !sampleInputs(id, inputs, sampleKind))
    return report(Failed, id + " accepts " + kNoKnownKind);
  auto algorithm = createAlgorithm(id, inputs.dataList(), error);
  if (!algorithm) return report(Failed, error);
  if (config)
    if (int rc = configureStrictly(*algorithm, *config, false, options.config); rc != Ok) return rc;

  Properties written(descriptor->displayName());
  algorithm->configuration(&written);
  completeDefaultsAndTypes(written, id, inputs.dataList());
  std::string xml = PropertiesIO::toXml(written);

  std::string comment = "\n  " + id + " (" + descriptor->name + ")\n"
                        "  Its configuration: each param has its value, its default, its type (1 bool, 2 integer, 3 number,\n"
                        "  4 text, 5 vector, 6 matrix, 8 integer naming one of \"values\", 9 text from \"values\", 10 path)\n"
                        "  and attributes such as the allowed \"values\" and a \"tooltip\" saying what it does. Edit the\n"
                        "  values and give this file to\n"
                        "    tessarin run " + id + "\n"
                        "  as its configuration file.\n"
                        "  Inputs it accepts:\n";
  for (auto const& kind : acceptedInputs(id)) comment += "    - " + kind + "\n";
  if (!sampleKind.empty() && sampleKind != "no input")
    comment += "  Values that follow from the inputs (volume grids, sizes) were computed for small sample inputs;\n"
               "  `tessarin describe " + id + "` with your input files computes them for yours.\n";
  std::size_t const afterDeclaration = xml.starts_with("<?xml") ? xml.find('\n') + 1 : 0;
  xml.insert(afterDeclaration, "<!--" + commentSafe(comment) + "-->\n");
  std::fputs(xml.c_str(), stdout);
  return Ok;
}

}  // namespace Tessarin::App
