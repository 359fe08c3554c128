#pragma once
// Reading image-file headers the way a viewer's reader sees them: the fields of a NRRD ("field: value") or
// MetaImage ("Field = value") header, and the numbers in a field such as "(32,0,0) (0,32,0)".
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace TessarinTest {

/// Fields up to the blank line that ends a NRRD header or the MetaImage "ElementDataFile" line; NRRD key/value
/// pairs ("key:=value") are left out.
inline std::map<std::string, std::string> headerFields(std::istream& in) {
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
    if (line.find(":=") != std::string::npos) continue;
    auto const colon = line.find(": "), equals = line.find(" = ");
    if (colon != std::string::npos && (equals == std::string::npos || colon < equals))
      out[line.substr(0, colon)] = line.substr(colon + 2);
    else if (equals != std::string::npos)
      out[line.substr(0, equals)] = line.substr(equals + 3);
    if (line.starts_with("ElementDataFile")) break;
  }
  return out;
}

inline std::map<std::string, std::string> headerFields(std::string const& text) {
  std::istringstream in(text);
  return headerFields(in);
}

inline std::vector<double> numbersIn(std::string text) {
  for (char& c : text)
    if (c == '(' || c == ')' || c == ',') c = ' ';
  std::istringstream in(text);
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}

}  // namespace TessarinTest
