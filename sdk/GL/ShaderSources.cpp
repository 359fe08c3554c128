/*
 * Looks up shader text by name in a process-wide store guarded by one mutex. Two built-in vertex
 * shaders seed the exact-name texts, and callers can add texts, resolver callbacks or directories,
 * the last being a resolver that reads files. A lookup tries these in turn and ends at the
 * resource registry. The first hit wins, so a registered text or resolver overrides a registry
 * entry of the same name.
 */
#include "GL/ShaderSources.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace Tessarin::GL::ShaderSources {

// The Core registry lookup lives in its own file so the rest does not depend on its headers.
std::optional<std::string> resolveFromResources(std::string_view name);

namespace {

// Sources the GL layer itself provides to every program.
constexpr char kFixedFunctionVert[] = R"(#version 450 compatibility
// Fixed-function transform for programs written against the compatibility matrix stacks.
void main() {
  gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex;
  gl_TexCoord[0] = gl_TextureMatrix[0] * gl_MultiTexCoord0;
  gl_FrontColor = gl_Color;
}
)";

// The corner (-1, 1) becomes tc (0, 1, _sliceTc) before _tcScale is applied.
constexpr char kImageProgramVert[] = R"(#version 450 compatibility
// Full-screen pass over one slice of the target: tc is the texture coordinate of the fragment's
// texel centre in the target, z the centre of the slice being drawn (0.5 for 2-D targets).
layout(location = 0) in vec2 _position;
uniform float _sliceTc = 0.5;
uniform vec3 _tcScale = vec3(1.0);
out vec3 tc;
void main() {
  tc = vec3(_position * 0.5 + 0.5, _sliceTc) * _tcScale;
  gl_TexCoord[0] = vec4(tc, 1.0);
  gl_Position = vec4(_position, 0.0, 1.0);
}
)";

struct State {
  std::mutex mutex;
  // The transparent comparator lets resolve() search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> texts{{"FixedFunctionPipeline.vert", kFixedFunctionVert},
                                                        {"GL/ImageProgram.vert", kImageProgramVert}};
  std::vector<std::pair<int, Resolver>> resolvers;
  int next = 1;
};
State& state() {
  static State* s = new State;  // outlives every static program
  return *s;
}

}  // namespace

int addResolver(Resolver resolver) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.resolvers.emplace_back(s.next, std::move(resolver));
  return s.next++;
}

// An unknown handle removes nothing. A resolve() already under way works on copies, so it may
// still call the resolver after this returns.
void removeResolver(int handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.resolvers, [&](auto const& r) { return r.first == handle; });
}

int addDirectory(std::string prefix, std::filesystem::path dir) {
  // The closing slash makes "a/b" match "a/b/x" but not "a/bc/x"; an empty prefix matches every
  // name.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return addResolver([prefix, dir](std::string_view name) -> std::optional<std::string> {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::filesystem::path rel(std::string(name.substr(prefix.size())));
    // Normalising comes before the check so that inner steps count too: "x/../../y" becomes "../y"
    // and is refused.
    rel = rel.lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
    std::ifstream in(dir / rel, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  });
}

void setText(std::string name, std::string text) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.texts[std::move(name)] = std::move(text);
}

void removeText(std::string const& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.texts.erase(name);
}

std::optional<std::string> resolve(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Copies keep the callbacks alive once the lock is released, even if another thread removes
  // them, and let a resolver call back into this store without deadlock.
  std::vector<Resolver> resolvers;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.texts.find(name); it != s.texts.end()) return it->second;
    for (auto it = s.resolvers.rbegin(); it != s.resolvers.rend(); ++it) resolvers.push_back(it->second);
  }
  // Resolvers run unlocked: they may read files or ask the registry.
  for (auto const& r : resolvers)
    if (auto text = r(name)) return text;
  return resolveFromResources(name);
}

}  // namespace Tessarin::GL::ShaderSources
