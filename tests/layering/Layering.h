#pragma once
// The include rule of src/ and sdk/, read from the layer list of docs/architecture.md (the fenced block marked
// `layers`). Plain text and file reading only: the check must stay cheap enough to run on every build.
//
// Block lines, lowest layer first:
//   FOLDER [FOLDER...] [description]   one layer; folders on one line are siblings and do not include each other
//   apart FOLDER                       a plug-in of its own: no other src/ folder includes it, it includes no src/
//   allow FILE -> FILE                 one include that the rules above would refuse
// A file belongs to the longest listed folder that is a prefix of its path (src/reconstruction/hu before
// src/reconstruction). It may include its own folder and folders of lower layers; sdk/ never includes src/.
// app/ (the host) is no layer: it includes itself and sdk/, never src/ (it reaches the plug-ins through their
// entry points only).
//
// Every C++ file counts, whatever its extension, line ends (LF, CRLF, CR) and include form: a quoted include
// resolves beside the file first, an angle-bracket one only on the include path (src/, sdk/).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace TessarinLayering {

struct Order {
  std::map<std::string, int> rank;  // folder -> layer, 0 the lowest
  std::set<std::string> apart;
  std::set<std::pair<std::string, std::string>> allowed;
  std::vector<std::string> errors;  // problems of the list itself
};

inline bool isFolderToken(std::string const& t) {
  static std::regex const folder(R"((src|sdk)(/[A-Za-z0-9_]+)+)");
  return std::regex_match(t, folder);
}

/// Reads the first ```layers block of a Markdown text.
inline Order parseOrder(std::string const& markdown) {
  Order order;
  std::istringstream in(markdown);
  std::string line;
  bool inBlock = false, seen = false;
  int layer = 0;
  while (std::getline(in, line)) {
    if (!inBlock) {
      if (!seen && line.rfind("```layers", 0) == 0) inBlock = seen = true;
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      inBlock = false;
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;) tokens.push_back(w);
    if (tokens.empty()) continue;
    if (tokens[0] == "allow") {
      if (tokens.size() != 4 || tokens[2] != "->") {
        order.errors.push_back("malformed allow line: " + line);
        continue;
      }
      order.allowed.emplace(tokens[1], tokens[3]);
      continue;
    }
    if (tokens[0] == "apart") {
      for (std::size_t i = 1; i < tokens.size() && isFolderToken(tokens[i]); ++i) order.apart.insert(tokens[i]);
      continue;
    }
    bool any = false;
    for (std::string const& t : tokens) {
      if (!isFolderToken(t)) break;
      if (!order.rank.emplace(t, layer).second) order.errors.push_back("folder listed twice: " + t);
      any = true;
    }
    if (!any) {
      order.errors.push_back("line names no folder: " + line);
      continue;
    }
    ++layer;
  }
  if (!seen) order.errors.push_back("no ```layers block");
  if (inBlock) order.errors.push_back("the ```layers block is not closed");
  for (std::string const& a : order.apart)
    if (!order.rank.count(a)) order.errors.push_back("apart folder not in the order: " + a);
  return order;
}

/// The listed folder a path (relative to the source root, e.g. "src/geometry/X.h") belongs to.
inline std::optional<std::string> folderOf(Order const& order, std::string const& path) {
  std::optional<std::string> best;
  for (auto const& [folder, rank] : order.rank) {
    (void)rank;
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/' &&
        (!best || folder.size() > best->size()))
      best = folder;
  }
  return best;
}

/// Why `file` must not include `target` (both relative to the source root); empty when it may.
inline std::string violation(Order const& order, std::string const& file, std::string const& target) {
  bool const fileInSdk = file.rfind("sdk/", 0) == 0, targetInSrc = target.rfind("src/", 0) == 0;
  if (fileInSdk && targetInSrc) return "sdk/ includes src/";
  if (file.rfind("app/", 0) == 0) {
    if (targetInSrc) return "app/ includes src/";
    if (target.rfind("app/", 0) == 0 || target.rfind("sdk/", 0) == 0) return {};
  }
  std::optional<std::string> from = folderOf(order, file), to = folderOf(order, target);
  if (!from) return "its folder is not in the layer order";
  if (!to) return "the included file's folder is not in the layer order";
  if (*from == *to) return {};
  if (order.allowed.count({file, target})) return {};
  bool const bothSrc = from->rfind("src/", 0) == 0 && to->rfind("src/", 0) == 0;
  if (bothSrc && (order.apart.count(*from) || order.apart.count(*to)))
    return *from + " and " + *to + " are separate plug-ins";
  int const a = order.rank.at(*from), b = order.rank.at(*to);
  if (b > a) return "points up: " + *to + " is above " + *from;
  if (b == a) return *from + " and " + *to + " are on one layer";
  return {};
}

struct Include {
  std::string path;
  bool quoted;  ///< "path", else <path>
  bool operator==(Include const& o) const { return path == o.path && quoted == o.quoted; }
};

/// The includes of a C++ text, both forms, whatever its line ends.
inline std::vector<Include> includes(std::string const& text) {
  static std::regex const include(R"re([ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>).*)re");
  std::vector<Include> out;
  std::smatch m;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string const line = text.substr(start, end - start);
    if (std::regex_match(line, m, include))
      out.push_back(m[1].matched ? Include{m[1].str(), true} : Include{m[2].str(), false});
    start = end + 1;
  }
  return out;
}

/// Where an include of `file` lands, relative to `root`: a quoted one beside the file first, then (either form)
/// under src/, then under sdk/ (the compilers' search order). Nothing for a header outside the tree.
inline std::optional<std::string> resolve(std::filesystem::path const& root, std::string const& file,
                                          Include const& include) {
  namespace fs = std::filesystem;
  std::vector<fs::path> bases = {root / "src", root / "sdk"};
  if (include.quoted) bases.insert(bases.begin(), (root / file).parent_path());
  for (fs::path const& base : bases) {
    std::error_code ec;
    fs::path p = (base / include.path).lexically_normal();
    if (fs::is_regular_file(p, ec)) return p.lexically_relative(root).generic_string();
  }
  return std::nullopt;
}

/// Sources and headers of C and C++ by their extension, in any case.
inline bool isCppFile(std::filesystem::path const& p) {
  static std::set<std::string> const extensions = {".c",   ".cc",  ".cp",  ".cpp", ".cxx", ".c++", ".cppm", ".ixx",
                                                   ".h",   ".hh",  ".hp",  ".hpp", ".hxx", ".h++", ".ipp",  ".inl",
                                                   ".inc", ".tpp", ".tcc", ".txx", ".ii"};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return extensions.count(ext) > 0;
}

struct Finding {
  std::string file, include, why;
};

/// Every refused include of the C++ files under root/src, root/sdk and root/app.
inline std::vector<Finding> checkTree(std::filesystem::path const& root, Order const& order) {
  namespace fs = std::filesystem;
  std::vector<Finding> findings;
  for (char const* top : {"src", "sdk", "app"}) {
    std::error_code ec;
    if (!fs::is_directory(root / top, ec)) continue;
    for (fs::directory_entry const& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file() || !isCppFile(e.path())) continue;
      std::string const file = e.path().lexically_relative(root).generic_string();
      if (file.rfind("app/", 0) != 0 && !folderOf(order, file)) {
        findings.push_back({file, "", "its folder is not in the layer order"});
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (Include const& inc : includes(text)) {
        std::optional<std::string> target = resolve(root, file, inc);
        if (!target) continue;
        std::string why = violation(order, file, *target);
        if (!why.empty()) findings.push_back({file, inc.path, why});
      }
    }
  }
  std::sort(findings.begin(), findings.end(),
            [](Finding const& x, Finding const& y) { return std::tie(x.file, x.include) < std::tie(y.file, y.include); });
  return findings;
}

}  // namespace TessarinLayering
