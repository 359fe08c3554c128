#pragma once
// Where GPU program sources come from. A source is named by a path such as
// "TessarinCT/FourierRampFilter.frag": the first component names a resource repository of the
// Core registry and the rest the entry. Before the registry is asked, in-memory texts (host
// built-ins, tests) and registered resolvers (shader folders during development) are tried.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Tessarin::GL::ShaderSources {

using Resolver = std::function<std::optional<std::string>(std::string_view name)>;

/// Registers a resolver; later resolvers are asked first. Returns a handle for removeResolver.
int addResolver(Resolver resolver);
void removeResolver(int handle);

/// Resolves "<prefix>/<relative path>" to the file dir/<relative path> (no ".." escapes).
int addDirectory(std::string prefix, std::filesystem::path dir);

/// In-memory source under an exact name; replaces an earlier text of the same name.
void setText(std::string name, std::string text);
void removeText(std::string const& name);

/// The source text of a name, or nothing. Order: in-memory texts, resolvers (newest first), the
/// Core resource registry ("<repository>/<entry>").
std::optional<std::string> resolve(std::string_view name);

}  // namespace Tessarin::GL::ShaderSources
