// `tessarin describe ID` (also `tessarin run ID --help`): the algorithm's configuration as an XML file to edit
// and pass as --config, with the inputs it accepts in a comment.
#include "Commands.h"
#include "RunSupport.h"

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"

#include <cstdio>
#include <string>

namespace Tessarin::App {

namespace {

// XML comments may not hold "--".
std::string commentSafe(std::string text) {
  for (std::size_t at; (at = text.find("--")) != std::string::npos;) text.replace(at, 2, "- -");
  return text;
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
    return report(Failed, id + " accepts none of the kinds of input this command line can read");
  auto algorithm = createAlgorithm(id, inputs.dataList(), error);
  if (!algorithm) return report(Failed, error);
  if (config)
    if (int rc = configureStrictly(*algorithm, *config, false, options.config); rc != Ok) return rc;

  Properties written(descriptor->displayName());
  algorithm->configuration(&written);
  std::string xml = PropertiesIO::toXml(written);

  std::string comment = "\n  " + id + " (" + descriptor->name + ")\n"
                        "  Its configuration: each param has its value, its default, its type and attributes such as\n"
                        "  the allowed \"values\". Edit the values and give this file to\n"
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
