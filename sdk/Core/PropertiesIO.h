#pragma once
// XML text form of property trees (format in docs/properties-xml.md).
//
// Loading never half-fills: a tree is built completely and handed over (or swapped into the
// target) only when the whole document was read; otherwise an error in "Core.PropertiesIO" names
// the file (or "XML text") and what is wrong, and the target stays as it was.
// Saving goes through a temporary file in the target folder and a rename.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Properties.h"

namespace Tessarin::PropertiesIO {

/// The XML document of the tree (UTF-8, with declaration).
std::string toXml(Properties const& properties);
/// As toXml, as an optional for callers that treat saving as fallible. No options are defined
/// yet (pass 0); a non-empty rootName replaces the root block's name in the text.
std::optional<std::string> saveToString(Properties const& properties, int options = 0,
                                        std::string const& rootName = {});

/// Parses a document; `source` names it in error messages (a file path, or empty for text).
bool fromXml(std::string_view xml, Properties& target, std::string const& source = {});
/// The parsed tree, or null on failure. No options are defined yet (pass 0).
std::unique_ptr<Properties> loadFromString(std::string_view xml, int options = 0, std::string const& source = {});
std::unique_ptr<Properties> loadFromString(std::string_view xml, std::string const& source);

bool save(Properties const& properties, std::string const& path);
bool load(std::string const& path, Properties& target);
std::unique_ptr<Properties> load(std::string const& path);

}  // namespace Tessarin::PropertiesIO
