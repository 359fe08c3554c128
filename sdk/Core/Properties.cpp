/*
 * Stores a tree of named blocks whose parameters and attributes are kept as text in insertion
 * order, and records which of them readers have asked for. Lookups run front to back and stop at
 * the first match, so when a name is repeated the earliest entry answers. The read marks are
 * mutable: const lookups, copies and merges write to the tree they read from, so threads sharing
 * one tree need a lock even for reading. A host hands the tree to its readers and afterwards asks
 * unreadKeys and unparsableKeys what is left over. To lend a tree out without marking it,
 * copyUnread makes the copy and takeReadMarks later brings its marks back.
 */
#include "Core/Properties.h"
#include "Core/String.h"

#include <algorithm>
#include <unordered_map>

#include "Core/Log.h"

namespace Tessarin {

namespace PropertiesDetail {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Keeps attribute names unique: a known name gets the new value but stays at its old position, and
// a new name goes to the end. The name is moved from only after the search has finished.
void upsert(Attributes& list, std::string name, std::string value) {
  for (auto& a : list)
    if (a.name == name) {
      a.value = std::move(value);
      return;
    }
  list.push_back({std::move(name), std::move(value)});
}
}  // namespace

// Scans once from left to right, one piece per turn of the loop. For example "a: 1, b: 'x, y', c"
// gives a="1", b="x, y" and c="". A repeated name keeps its first position and takes the last
// value.
Attributes parseAttributeText(std::string_view text) {
  Attributes out;
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && (blank(text[i]) || text[i] == ',')) ++i;
    // Only blanks or commas were left, as after a trailing comma.
    if (i >= n) break;
    size_t nameStart = i;
    while (i < n && text[i] != ':' && text[i] != ',') ++i;
    std::string name = String::trim(text.substr(nameStart, i - nameStart));
    std::string value;
    if (i < n && text[i] == ':') {
      ++i;
      while (i < n && blank(text[i])) ++i;
      if (i < n && (text[i] == '\'' || text[i] == '"')) {
        char quote = text[i++];
        size_t valueStart = i;
        while (i < n && text[i] != quote) ++i;
        // Quoted text is taken as it stands, without trimming, which is how leading and trailing
        // blanks survive. There is no escape character, so the first matching quote ends the
        // value.
        value = std::string(text.substr(valueStart, i - valueStart));
        // Without a closing quote the value runs to the end of the text and there is nothing to
        // step over. Otherwise whatever follows the quote up to the next comma is dropped.
        if (i < n) ++i;  // closing quote
        while (i < n && text[i] != ',') ++i;
      } else {
        size_t valueStart = i;
        while (i < n && text[i] != ',') ++i;
        value = String::trim(text.substr(valueStart, i - valueStart));
      }
    }
    // A piece such as ": 5" has no name and is skipped.
    if (!name.empty()) upsert(out, std::move(name), std::move(value));
  }
  return out;
}

std::string attributeText(Attributes const& attributes) {
  std::string out;
  for (auto const& a : attributes) {
    if (!out.empty()) out += ", ";
    out += a.name;
    out += ": ";
    // An unquoted value ends at the first comma and is trimmed when parsed, so a comma or outer
    // blanks would be lost without quotes.
    bool needsQuotes = a.value.find_first_of(",'\"") != std::string::npos || a.value != String::trim(a.value);
    if (!needsQuotes) {
      out += a.value;
    } else {
      char quote = a.value.find('\'') == std::string::npos ? '\'' : '"';
      out += quote;
      out += a.value;
      out += quote;
    }
  }
  return out;
}

// Every item is quoted, even one without blanks, so an empty string stays visible as a pair of
// quotes. A quote or backslash gets a backslash in front, which parseQuotedList removes again.
std::string quoteListItem(std::string_view item) {
  std::string out = "\"";
  for (char c : item) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Empty or blank text is a valid empty list. On failure the items read so far remain in the
// output, so callers should use it only when the result is true.
bool parseQuotedList(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    std::string item;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        // The character after a backslash is taken literally, whatever it is: \n yields the letter
        // n, not a line break. A backslash at the very end is kept as text, and the item then
        // fails as unclosed.
        if (c == '\\' && i < n) {
          item += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return false;
      // A closing quote must be followed by a blank or the end, so "a""b" is rejected instead of
      // being read as one or two items.
      if (i < n && !blank(text[i])) return false;
    } else {
      while (i < n && !blank(text[i])) item += text[i++];
    }
    out.push_back(std::move(item));
  }
  return true;
}

void logUnreadable(std::string const& block, std::string_view key, std::string_view text, char const* what) {
  // Tested first so that the excerpts are not built when the warning would not be logged.
  if (!Log::enabled(Log::Warning, "Core.Properties")) return;
  // Names and values come from outside: quoted escaped, so that a file cannot rewrite the user's terminal.
  std::string where = block.empty() ? std::string() : " in block '" + String::excerpt(block, 200) + "'";
  Log::log(Log::Warning, "Core.Properties",
           "Cannot read parameter '" + String::excerpt(key, 200) + "'" + where + ": '" + String::excerpt(text, 200) +
               "' is not " + what + ".");
}

}  // namespace PropertiesDetail

Properties::Properties(std::string name) : m_name(std::move(name)) {}

// Copying the entries leaves the new tree unmarked, because ReadMark's copy constructor copies
// nothing, while the source is marked as read. Children go through this same constructor, so the
// marking reaches the whole source tree.
Properties::Properties(Properties const& other)
    : m_name(other.m_name), m_params(other.m_params), m_attributes(other.m_attributes) {
  // Whoever copies a block takes all of it.
  for (auto const& p : other.m_params) p.mark.read = true;
  other.m_opened = true;
  m_children.reserve(other.m_children.size());
  for (auto const& c : other.m_children) m_children.push_back(std::make_unique<Properties>(*c));
}

// Unlike a copy, a move takes over the vectors with their entries in place, so the read marks and
// m_opened travel along. Child blocks keep their addresses.
Properties::Properties(Properties&& other) noexcept = default;

Properties& Properties::operator=(Properties const& other) {
  if (this != &other) {
    // The copy is finished before anything here is replaced. If copying throws, this tree is
    // unchanged, and the source may even be one of this tree's own descendants.
    Properties copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept = default;
Properties::~Properties() = default;

// Sets no mark itself; callers that count as readers do so. That is why hasParam, paramType and
// the attribute getters leave a key unread.
Properties::Param const* Properties::find(std::string_view key) const {
  for (auto const& p : m_params)
    if (p.name == key) return &p;
  return nullptr;
}

Properties::Param* Properties::find(std::string_view key) {
  for (auto& p : m_params)
    if (p.name == key) return &p;
  return nullptr;
}

// A new key starts without value or default, with type 0 and no attributes. The reference is good
// only until a key is added or removed, since the vector may then move its entries; the same holds
// for appendParam.
Properties::Param& Properties::findOrAdd(std::string const& key) {
  if (Param* p = find(key)) return *p;
  m_params.push_back(Param{key, std::nullopt, std::nullopt, 0, {}});
  return m_params.back();
}

Properties::Param& Properties::appendParam(std::string key) {
  m_params.push_back(Param{std::move(key), std::nullopt, std::nullopt, 0, {}});
  return m_params.back();
}

// An empty optional does not remove the key: it stays in the list without a value.
void Properties::setParamText(std::string const& key, std::optional<std::string> text) {
  findOrAdd(key).value = std::move(text);
}

void Properties::setParamDefaultText(std::string const& key, std::optional<std::string> text) {
  findOrAdd(key).defaultValue = std::move(text);
}

// A missing key and a key without a value both give nullopt; hasParam tells them apart.
std::optional<std::string> Properties::paramText(std::string_view key) const {
  Param const* p = find(key);
  if (p) p->mark.read = true;
  return p ? p->value : std::nullopt;
}

// The pointer aims into m_params and must not be kept across a change to the parameters. The key
// counts as read even if the caller looks only at its type or attributes.
Properties::Param const* Properties::paramEntry(std::string_view key) const {
  Param const* p = find(key);
  if (p) p->mark.read = true;
  return p;
}

// Marks the parameters of this block only, not those of its children. Calling it merely to inspect
// a tree hides this block's keys from unreadKeys.
std::vector<Properties::Param> const& Properties::params() const {
  for (auto const& p : m_params) p.mark.read = true;
  return m_params;
}

// Asking for the default is not asking for the value, so no mark is set.
std::optional<std::string> Properties::paramDefaultText(std::string_view key) const {
  Param const* p = find(key);
  return p ? p->defaultValue : std::nullopt;
}

bool Properties::removeParam(std::string_view key) {
  auto it = std::find_if(m_params.begin(), m_params.end(), [&](Param const& p) { return p.name == key; });
  if (it == m_params.end()) return false;
  m_params.erase(it);
  return true;
}

std::vector<std::string> Properties::paramNames() const {
  std::vector<std::string> out;
  out.reserve(m_params.size());
  for (auto const& p : m_params) {
    p.mark.read = true;
    out.push_back(p.name);
  }
  return out;
}

int Properties::paramType(std::string_view key) const {
  Param const* p = find(key);
  return p ? p->type : 0;
}

void Properties::setParamType(std::string const& key, int type) { findOrAdd(key).type = type; }

void Properties::setParamAttributes(std::string const& key, Attributes const& attributes) {
  Param& p = findOrAdd(key);
  for (auto const& a : attributes) PropertiesDetail::upsert(p.attributes, a.name, a.value);
}

// The result is in the map's sorted order. Map keys are unique, so plain appending cannot produce
// a repeated name.
Properties::Attributes Properties::toAttributes(std::map<std::string, std::string> const& attributes) {
  Attributes out;
  for (auto const& [name, value] : attributes) out.push_back({name, value});
  return out;
}

void Properties::setParamAttributes(std::string const& key, std::string_view text) {
  setParamAttributes(key, PropertiesDetail::parseAttributeText(text));
}

void Properties::setParamAttribute(std::string const& key, std::string const& attribute, std::string value) {
  PropertiesDetail::upsert(findOrAdd(key).attributes, attribute, std::move(value));
}

// Entries go through upsert rather than being assigned as a whole, so repeats in the argument
// collapse: x=1, x=2 leaves x=2. The list is taken by value, so it is unaffected by the clear.
void Properties::replaceParamAttributes(std::string const& key, Attributes attributes) {
  Param& p = findOrAdd(key);
  p.attributes.clear();
  for (auto& a : attributes) PropertiesDetail::upsert(p.attributes, std::move(a.name), std::move(a.value));
}

Properties::Attributes Properties::paramAttributes(std::string_view key) const {
  Param const* p = find(key);
  return p ? p->attributes : Attributes{};
}

// The map sorts by name, so the insertion order is lost here.
std::map<std::string, std::string> Properties::paramAttributeMap(std::string_view key) const {
  std::map<std::string, std::string> out;
  if (Param const* p = find(key))
    for (auto const& a : p->attributes) out[a.name] = a.value;
  return out;
}

std::optional<std::string> Properties::paramAttribute(std::string_view key, std::string_view attribute) const {
  if (Param const* p = find(key))
    for (auto const& a : p->attributes)
      if (a.name == attribute) return a.value;
  return std::nullopt;
}

void Properties::setAttributes(Attributes const& attributes) {
  for (auto const& a : attributes) PropertiesDetail::upsert(m_attributes, a.name, a.value);
}


void Properties::setAttribute(std::string const& attribute, std::string value) {
  PropertiesDetail::upsert(m_attributes, attribute, std::move(value));
}

std::optional<std::string> Properties::attribute(std::string_view attribute) const {
  for (auto const& a : m_attributes)
    if (a.name == attribute) return a.value;
  return std::nullopt;
}

// Leaves m_opened alone. A reader holding a non-const tree must look the block up through a const
// reference for it to count as opened; otherwise collectUnread reports the whole block.
Properties* Properties::subProperties(std::string_view name) {
  for (auto& c : m_children)
    if (c->m_name == name) return c.get();
  return nullptr;
}

Properties const* Properties::subProperties(std::string_view name) const {
  for (auto const& c : m_children)
    if (c->m_name == name) {
      c->m_opened = true;
      return c.get();
    }
  return nullptr;
}

Properties* Properties::subProperties(std::string_view name, bool create) {
  if (Properties* p = subProperties(name)) return p;
  return create ? addSubProperties(std::string(name)) : nullptr;
}

std::vector<Properties*> Properties::subProperties() {
  std::vector<Properties*> out;
  out.reserve(m_children.size());
  for (auto& c : m_children) out.push_back(c.get());
  return out;
}

std::vector<Properties const*> Properties::subProperties() const {
  std::vector<Properties const*> out;
  out.reserve(m_children.size());
  for (auto const& c : m_children) {
    c->m_opened = true;
    out.push_back(c.get());
  }
  return out;
}

std::vector<Properties*> Properties::subPropertiesAll(std::string_view name) {
  std::vector<Properties*> out;
  for (auto& c : m_children)
    if (c->m_name == name) out.push_back(c.get());
  return out;
}

std::vector<Properties const*> Properties::subPropertiesAll(std::string_view name) const {
  std::vector<Properties const*> out;
  for (auto const& c : m_children)
    if (c->m_name == name) {
      c->m_opened = true;
      out.push_back(c.get());
    }
  return out;
}

// The returned pointer stays valid while further children are added, because the vector holds
// owning pointers and not the blocks themselves. It dies with the child, or with this tree.
Properties* Properties::addSubProperties(std::string name) {
  m_children.push_back(std::make_unique<Properties>(std::move(name)));
  return m_children.back().get();
}

Properties* Properties::addSubProperties(Properties const& child) {
  m_children.push_back(std::make_unique<Properties>(child));
  return m_children.back().get();
}

// Takes ownership. A null pointer is not stored, which lets the other methods dereference every
// child without a test.
Properties* Properties::addSubProperties(std::unique_ptr<Properties> child) {
  if (!child) return nullptr;
  m_children.push_back(std::move(child));
  return m_children.back().get();
}

bool Properties::deleteSubProperty(std::string_view name) {
  auto it = std::find_if(m_children.begin(), m_children.end(), [&](auto const& c) { return c->m_name == name; });
  if (it == m_children.end()) return false;
  m_children.erase(it);
  return true;
}

// The child is destroyed here, when the owning pointer returned by takeSubProperty goes out of
// scope.
bool Properties::deleteSubProperty(Properties const* child) { return takeSubProperty(child) != nullptr; }

// Compares addresses, not names, so it picks the right one among namesakes. Only direct children
// are searched; a grandchild gives null.
std::unique_ptr<Properties> Properties::takeSubProperty(Properties const* child) {
  auto it = std::find_if(m_children.begin(), m_children.end(), [&](auto const& c) { return c.get() == child; });
  if (it == m_children.end()) return nullptr;
  // Must come before the erase, which would otherwise destroy the block.
  std::unique_ptr<Properties> out = std::move(*it);
  m_children.erase(it);
  return out;
}

void Properties::clear() {
  m_params.clear();
  m_attributes.clear();
  m_children.clear();
}

// Parameters come first, then block attributes, then children by one of three policies.
// AppendBlocks is tested first and wins if ReplaceBlocks is set too; with neither, children are
// merged.
void Properties::copyFrom(Properties const& other, int options) {
  if (&other == this) return;
  // Marks everything below the source, including parts that the options then skip.
  other.markAllRead();
  bool attributes = !(options & SkipAttributes);
  if (!(options & SkipParams)) {
    // An index of the names instead of a search per key: merging n keys costs O(n), not O(n^2).
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(m_params.size() + other.m_params.size());
    // emplace never overwrites, so a repeated name maps to its first position, as in find.
    // Positions are stored rather than pointers because the appends below may move the entries.
    for (std::size_t i = 0; i < m_params.size(); ++i) index.emplace(m_params[i].name, i);
    for (auto const& src : other.m_params) {
      // The current size is the position a new key will get. With a and b present, source key c is
      // entered as 2 and appended at 2, while source key b returns its existing 1 and adds
      // nothing.
      auto [at, added] = index.emplace(src.name, m_params.size());
      if (added) m_params.push_back(Param{src.name, std::nullopt, std::nullopt, 0, {}});
      Param& dst = m_params[at->second];
      // The value is taken even when absent, so a source key without a value clears the target's.
      // A default or type that the source does not set leaves the target's in place.
      dst.value = src.value;
      if (src.defaultValue) dst.defaultValue = src.defaultValue;
      if (src.type) dst.type = src.type;
      if (attributes)
        for (auto const& a : src.attributes) PropertiesDetail::upsert(dst.attributes, a.name, a.value);
    }
  }
  if (attributes) setAttributes(other.m_attributes);

  if (options & AppendBlocks) {
    // Added blocks are full copies; SkipParams and SkipAttributes do not filter their contents.
    for (auto const& c : other.m_children) addSubProperties(*c);
    return;
  }
  if (options & ReplaceBlocks) {
    // Drop the target's children of every name the source has, then append the source's.
    for (auto const& c : other.m_children)
      std::erase_if(m_children, [&](auto const& mine) { return mine->m_name == c->m_name; });
    // Needs its own pass after all the erasing. With two source children named A, a single
    // combined loop would erase the first A just appended when it came to the second.
    for (auto const& c : other.m_children) addSubProperties(*c);
    return;
  }
  // The k-th source child of a name merges into the k-th target child of that name.
  std::map<std::string, std::vector<Properties*>> mine;
  // Collected before anything is added, so blocks appended below are never merge targets. The raw
  // pointers hold while m_children grows, since the blocks do not move.
  for (auto const& c : m_children) mine[c->m_name].push_back(c.get());
  std::map<std::string, size_t> seen;
  for (auto const& c : other.m_children) {
    size_t k = seen[c->m_name]++;
    auto it = mine.find(c->m_name);
    // If the target has one A and the source three, the first (k=0) merges and the other two are
    // appended. The options are passed down, so they apply at every merged level.
    if (it != mine.end() && k < it->second.size()) it->second[k]->copyFrom(*c, options);
    else addSubProperties(*c);
  }
}

// Does not touch this block's own m_opened; the caller sets that for each child.
void Properties::markAllRead() const {
  for (auto const& p : m_params) p.mark.read = true;
  for (auto const& c : m_children) {
    c->m_opened = true;
    c->markAllRead();
  }
}

void Properties::clearReadMarks() const {
  for (auto const& p : m_params) p.mark.reset();
  for (auto const& c : m_children) {
    c->m_opened = false;
    c->clearReadMarks();
  }
}

// Built field by field because the copy constructor would mark this whole tree as read.
Properties Properties::copyUnread() const {
  Properties out(m_name);
  out.m_params = m_params;  // marks are not copied
  out.m_attributes = m_attributes;
  out.m_children.reserve(m_children.size());
  for (auto const& c : m_children) out.m_children.push_back(std::make_unique<Properties>(c->copyUnread()));
  return out;
}

void Properties::takeReadMarks(Properties const& copy) const {
  // Goes over m_params directly, since params() would mark every key of the copy as read.
  for (auto const& q : copy.m_params) {
    Param const* p = find(q.name);
    if (!p) continue;
    if (q.mark.failed) {
      p->mark.read = false;
      p->mark.failed = true;
      // Copying the bare pointer is enough: param passes in string literals, which outlive both
      // trees.
      p->mark.expected = q.mark.expected;
      p->mark.refusal = q.mark.refusal;
    } else if (q.mark.read && !p->mark.failed) {
      p->mark.read = true;
    }
  }
  // Children pair up by name and position among their namesakes.
  std::map<std::string, std::size_t> seen;
  for (auto const& c : copy.m_children) {
    // With children A, B, A here, the copy's second A has k=1. The count of namesakes met goes up
    // only when the names match, so B is passed over and the third child is paired.
    std::size_t const k = seen[c->m_name]++;
    std::size_t found = 0;
    for (auto const& mine : m_children) {
      if (mine->m_name != c->m_name || found++ != k) continue;
      if (c->m_opened) mine->m_opened = true;
      mine->takeReadMarks(*c);
      break;
    }
  }
}

// A key whose read failed was asked for, so it is left to collectUnparsable.
void Properties::collectUnread(std::string const& prefix, std::vector<std::string>& out) const {
  for (auto const& p : m_params)
    if (!p.mark.read && !p.mark.failed) out.push_back(prefix + p.name);
  for (auto const& c : m_children) {
    // An unopened block "Cam" gives the single entry "Cam/" and its keys are not listed. Once
    // opened, an unread key "gain" in it appears as "Cam/gain".
    if (!c->m_opened) out.push_back(prefix + c->m_name + "/");
    else c->collectUnread(prefix + c->m_name + "/", out);
  }
}

void Properties::collectUnparsable(std::string const& prefix, std::vector<Unparsable>& out) const {
  // A key that failed as one type and then parsed as another is not listed, unless it was refused.
  // The reported reason is the refusal text if there is one, then the type label.
  for (auto const& p : m_params)
    // A refusal stands even when another reader took the same text later.
    if ((p.mark.failed && !p.mark.read) || !p.mark.refusal.empty())
      out.push_back({prefix + p.name, p.value.value_or(std::string()),
                     !p.mark.refusal.empty() ? p.mark.refusal : p.mark.expected ? p.mark.expected : ""});
  // Blocks nobody opened are skipped; unreadKeys already names them.
  for (auto const& c : m_children)
    if (c->m_opened) c->collectUnparsable(prefix + c->m_name + "/", out);
}

// Meant to follow a successful param() call, whose read mark it takes back. A later good read sets
// that mark again, but the stored refusal text keeps the key listed until clearReadMarks.
void Properties::refuseParam(std::string_view key, std::string expected) const {
  Param const* p = find(key);
  if (!p) return;
  p->mark.read = false;
  p->mark.failed = true;
  p->mark.expected = nullptr;
  p->mark.refusal = std::move(expected);
}

std::vector<std::string> Properties::unreadKeys() const {
  std::vector<std::string> out;
  collectUnread({}, out);
  return out;
}

std::vector<Properties::Unparsable> Properties::unparsableKeys() const {
  std::vector<Unparsable> out;
  collectUnparsable({}, out);
  return out;
}

// Order counts for parameters, attributes and children alike. Read marks do not, as ReadMark's
// comparison always returns true.
bool Properties::operator==(Properties const& other) const {
  if (m_name != other.m_name || m_params != other.m_params || m_attributes != other.m_attributes ||
      m_children.size() != other.m_children.size())
    return false;
  // Compares the blocks themselves, because comparing the vectors would compare addresses. The
  // size test above keeps the index within the other tree.
  for (size_t i = 0; i < m_children.size(); ++i)
    if (!(*m_children[i] == *other.m_children[i])) return false;
  return true;
}

}  // namespace Tessarin
