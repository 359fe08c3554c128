/*
 * Converts property trees to XML text and back, and moves that text to and from files. Saving
 * walks the tree recursively into a pugixml document, then serializes it in one go. Every load
 * ends in fromXml, which parses the text, checks that there is a single root element and lets
 * Reader fill a fresh tree block by block. The first problem stops the read: its message is kept
 * in Reader, false travels up through the recursion, and fromXml logs it with the name of the
 * source.
 */
#include "Core/PropertiesIO.h"

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/String.h"

namespace Tessarin::PropertiesIO {

namespace {

constexpr char const* kCategory = "Core.PropertiesIO";
// The root block counts as level 1, so 256 nested levels are read and a block at level 257 is
// refused.
constexpr int kMaxDepth = 256;

void writeAttributes(pugi::xml_node node, Properties::Attributes const& attributes) {
  for (auto const& a : attributes) {
    pugi::xml_node e = node.append_child("attribute");
    e.append_attribute("name") = a.name.c_str();
    e.append_attribute("value") = a.value.c_str();
  }
}

// Emits attributes, then parameters, then child blocks. Text that mixed parameters and blocks
// therefore comes back in this grouped order after a load and a save.
void writeBlock(pugi::xml_node node, Properties const& p) {
  node.append_attribute("name") = p.name().c_str();
  writeAttributes(node, p.attributes());
  for (auto const& param : p.params()) {
    pugi::xml_node e = node.append_child("param");
    e.append_attribute("name") = param.name.c_str();
    // Value and default are written only when present, because the reader tells a missing XML
    // attribute (no value) from an empty one (an empty string). Writing value="" for an unset
    // parameter would turn it into a set one on the next load.
    if (param.value) e.append_attribute("value") = param.value->c_str();
    if (param.defaultValue) e.append_attribute("default") = param.defaultValue->c_str();
    // Type 0 is implied by leaving the attribute out; readBlock puts the 0 back with value_or(0).
    if (param.type != 0) e.append_attribute("type") = param.type;
    writeAttributes(e, param.attributes);
  }
  for (Properties const* child : p.subProperties()) writeBlock(node.append_child("properties"), *child);
}

// The state of one read. Every false returned by its methods originates in fail(), so error is
// filled whenever readBlock fails.
struct Reader {
  std::string error;

  // Returns false so that a caller can record the message and leave in one statement. A null node
  // adds no position to the message.
  bool fail(pugi::xml_node node, std::string what) {
    error = std::move(what);
    if (node) error += " (element <" + std::string(node.name()) + "> at offset " + std::to_string(node.offset_debug()) + ")";
    return false;
  }

  // A missing or empty name is an error, while a missing value is read as an empty string, which
  // is what pugixml returns for an absent attribute.
  bool readAttribute(pugi::xml_node e, Properties::Attributes& out) {
    pugi::xml_attribute name = e.attribute("name");
    if (!name || !*name.value()) return fail(e, "attribute without a name");
    out.push_back({name.value(), e.attribute("value").value()});
    return true;
  }

  // Fills p as it goes, so after a failure p holds whatever was read up to that point and must be
  // discarded by the caller. Children are read with depth + 1.
  bool readBlock(pugi::xml_node node, Properties& p, int depth = 1) {
    // Each level costs a stack frame here and wherever the tree is copied or destroyed: refuse a nesting no
    // real configuration has before it can exhaust the stack.
    if (depth > kMaxDepth)
      return fail(node, "blocks are nested deeper than " + std::to_string(kMaxDepth) + " levels");
    // No real name holds a control character; refused here, no message quotes one raw further on.
    if (String::hasControlCharacter(node.attribute("name").value()))
      return fail(node, "block name '" + String::excerpt(node.attribute("name").value()) + "' holds a control character");
    // A block without a name attribute gets an empty name and is accepted.
    p.setName(node.attribute("name").value());
    // The keys of this block by name, so that a block of n keys is read in O(n); a repeated key updates the
    // first, as setParamText does.
    std::unordered_map<std::string, bool> keys;  // key -> whether it was given a value
    // Collected over the whole block and handed over in one call after the loop, since attribute
    // elements may stand anywhere among the parameters and child blocks.
    Properties::Attributes blockAttributes;
    for (pugi::xml_node e : node.children()) {
      if (e.type() == pugi::node_comment) continue;
      if (e.type() != pugi::node_element) {
        // Only plain text made of whitespace is tolerated. A CDATA section has its own node type,
        // so it is refused even when blank.
        if (e.type() == pugi::node_pcdata && String::trimView(e.value()).empty()) continue;
        return fail(node, "unexpected text inside a block");
      }
      std::string_view tag = e.name();
      if (tag == "attribute") {
        if (!readAttribute(e, blockAttributes)) return false;
      } else if (tag == "param") {
        pugi::xml_attribute name = e.attribute("name");
        if (!name || !*name.value()) return fail(e, "parameter without a name");
        std::string key = name.value();
        if (String::hasControlCharacter(key))
          return fail(e, "parameter name '" + String::excerpt(key) + "' holds a control character");
        std::optional<std::string> value, defaultValue;
        if (pugi::xml_attribute v = e.attribute("value")) value = std::string(v.value());
        if (pugi::xml_attribute d = e.attribute("default")) defaultValue = std::string(d.value());
        // Optional until the key is known to be new or repeated: a new parameter turns a missing
        // type into 0, whereas a repeated one must leave the earlier type alone.
        std::optional<int> type;
        if (pugi::xml_attribute t = e.attribute("type")) {
          type = String::parseNumber<int>(t.value());
          if (!type) return fail(e, "parameter '" + key + "' has a type that is not an integer: '" + String::excerpt(t.value()) + "'");
        }
        Properties::Attributes attributes;
        for (pugi::xml_node a : e.children()) {
          if (a.type() == pugi::node_comment) continue;
          if (a.type() != pugi::node_element || std::string_view(a.name()) != "attribute") {
            if (a.type() == pugi::node_pcdata && String::trimView(a.value()).empty()) continue;
            return fail(a, "unexpected content in parameter '" + key + "'");
          }
          if (!readAttribute(a, attributes)) return false;
        }
        // emplace leaves an existing entry untouched, so for a repeated key seen still tells
        // whether a value was given before. The key is copied into the map, which leaves the local
        // string free to be moved into the new parameter.
        auto [seen, first] = keys.emplace(key, value.has_value());
        if (first) {
          Properties::Param& param = p.appendParam(std::move(key));
          param.value = std::move(value);
          param.defaultValue = std::move(defaultValue);
          param.type = type.value_or(0);
          // An attribute name repeated within one parameter keeps its first position and takes the
          // last value: unit=m, scale=2, unit=cm ends as unit=cm, scale=2.
          for (auto& a : attributes) {
            auto same = std::find_if(param.attributes.begin(), param.attributes.end(),
                                     [&](Properties::Attribute const& b) { return b.name == a.name; });
            if (same != param.attributes.end()) same->value = std::move(a.value);
            else param.attributes.push_back(std::move(a));
          }
        } else {  // a repeated key merges its default, type and attributes into the first
          // Two values of one key: which one the author meant cannot be told, so the block is refused.
          if (value && seen->second)
            return fail(e, "parameter '" + key + "' is given a value twice in block '" + p.name() +
                               "'; give each key once");
          seen->second = value.has_value();
          p.setParamText(key, std::move(value));
          // Default, type and attributes are passed on only if this repeated element gives them,
          // so those it omits stay as the earlier element set them.
          if (defaultValue) p.setParamDefaultText(key, std::move(defaultValue));
          if (type) p.setParamType(key, *type);
          if (!attributes.empty()) p.setParamAttributes(key, attributes);
        }
      } else if (tag == "properties") {
        // The child is added with an empty name, which the recursive call replaces once it has
        // checked the real one.
        if (!readBlock(e, *p.addSubProperties(std::string()), depth + 1)) return false;
      } else {
        return fail(e, "unknown element");
      }
    }
    if (!blockAttributes.empty()) p.setAttributes(blockAttributes);
    return true;
  }
};

std::string describe(std::string const& source) {
  return source.empty() ? std::string("XML text") : "property file '" + source + "'";
}

}  // namespace

std::string toXml(Properties const& properties) {
  pugi::xml_document doc;
  // pugixml writes a declaration of its own only if the document has none; adding it here gets the
  // encoding stated too.
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  writeBlock(doc.append_child("properties"), properties);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

std::optional<std::string> saveToString(Properties const& properties, int /*options*/, std::string const& rootName) {
  if (rootName.empty()) return toXml(properties);
  // The root is renamed on a copy because the caller's tree is const; the empty-name path above
  // avoids that copy.
  Properties renamed = properties;
  renamed.setName(rootName);
  return toXml(renamed);
}

bool fromXml(std::string_view xml, Properties& target, std::string const& source) {
  pugi::xml_document doc;
  // Attribute values keep their newlines and tabs: they carry the values.
  unsigned flags = pugi::parse_default & ~pugi::parse_wconv_attribute;
  // The encoding is fixed to UTF-8 instead of being detected. load_buffer works on its own copy,
  // so the caller's text is not modified.
  pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
  if (!result) {
    Log::log(Log::Error, kCategory,
             "Cannot read " + describe(source) + ": " + result.description() + " at offset " +
                 std::to_string(result.offset) + ".");
    return false;
  }
  // Finds the first element at the top level, past the declaration.
  pugi::xml_node root = doc.document_element();
  if (!root || std::string_view(root.name()) != "properties") {
    Log::log(Log::Error, kCategory,
             "Cannot read " + describe(source) + ": the root element is not <properties>.");
    return false;
  }
  // A second root would be dropped unread, and with it whatever its author meant to set.
  for (pugi::xml_node n = root.next_sibling(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element) {
      Log::log(Log::Error, kCategory,
               "Cannot read " + describe(source) + ": a second root element <" + String::excerpt(n.name(), 64) +
                   "> at offset " + std::to_string(n.offset_debug()) +
                   " (a configuration has one <properties> element; put its blocks inside it).");
      return false;
    }
  // Reading goes into a local tree because readBlock may stop halfway; target is assigned only
  // after it succeeds.
  Properties tree;
  Reader reader;
  if (!reader.readBlock(root, tree)) {
    Log::log(Log::Error, kCategory, "Cannot read " + describe(source) + ": " + reader.error + ".");
    return false;
  }
  target = std::move(tree);
  return true;
}

std::unique_ptr<Properties> loadFromString(std::string_view xml, int /*options*/, std::string const& source) {
  auto tree = std::make_unique<Properties>();
  if (!fromXml(xml, *tree, source)) return nullptr;
  return tree;
}

// Lets a caller name the source without passing options.
std::unique_ptr<Properties> loadFromString(std::string_view xml, std::string const& source) {
  return loadFromString(xml, 0, source);
}

// The whole text is built before the file is written.
bool save(Properties const& properties, std::string const& path) {
  if (!Filesystem::writeFileAtomic(path, toXml(properties))) {
    Log::log(Log::Error, kCategory, "Cannot save property file '" + path + "'.");
    return false;
  }
  return true;
}

// An unreadable file is reported here; errors in its content are reported by fromXml, with the
// path as the source name.
bool load(std::string const& path, Properties& target) {
  std::optional<std::string> text = Filesystem::readText(path);
  if (!text) {
    Log::log(Log::Error, kCategory, "Cannot read property file '" + path + "': the file cannot be opened.");
    return false;
  }
  return fromXml(*text, target, path);
}

std::unique_ptr<Properties> load(std::string const& path) {
  auto tree = std::make_unique<Properties>();
  if (!load(path, *tree)) return nullptr;
  return tree;
}

}  // namespace Tessarin::PropertiesIO
