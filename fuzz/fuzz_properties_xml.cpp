// Property-tree XML (parameter files, configurations): a document that parses is written and parses again to
// the same text.
#include "Core/PropertiesIO.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace Tessarin;
  TessarinFuzz::workFolder();  // quiet logging
  std::string_view text(reinterpret_cast<char const*>(data), size);
  Properties first("Properties");
  if (!PropertiesIO::fromXml(text, first)) return 0;
  std::string const written = PropertiesIO::toXml(first);
  Properties second("Properties");
  if (!PropertiesIO::fromXml(written, second)) TessarinFuzz::violated("written property XML does not parse");
  if (PropertiesIO::toXml(second) != written) TessarinFuzz::violated("property XML does not read back equal");
  return 0;
}
