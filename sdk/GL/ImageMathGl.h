#pragma once
// GPU evaluation of image expressions: assigning a tree into an image by a render-to-texture pass per
// slice, with the leaves' textures bound and their uniforms uploaded. Loading libTessarinGL installs it
// into the expression runtime; install() does it again (idempotent) for callers that want to be explicit.
//
// A GPU assignment runs only on a thread with one of our contexts current, when the routing allows it
// (no operand CPU-only; strategy Gpu, or Either with the target already on the GPU), for targets of 1-4
// channels of uint8, uint16, float or half with a renderable format, and when every non-block operand has
// the target's size and no Variable is left. Otherwise it declines having written nothing, and the CPU
// path runs. An expression that reads its own target renders into a second texture that then replaces the
// target's GPU copy: no pass samples the texture it renders into.
//
// Reductions (sum, min, max with positions) take the same route: the tree is rendered into a temporary float
// texture, downloaded once and folded in double with the CPU's loops, so NaN, ties and positions come out as
// on the CPU. They run where the tree's image leaves are already on the GPU (or the tree demands the GPU).
#include <cstddef>
#include <memory>

namespace Tessarin::GL::ImageMathGl {

/// For programs that include an expression (GlExpr::setIncludeArguments) outside the engine's own passes:
/// while a scope lives, the samplers its leaves are bound with stay alive (so each leaf samples with its own
/// filter and wrap), and failed() tells whether a leaf could not be bound. Several scopes may live on a
/// thread and end in any order; bindings go to the newest.
class LeafBindingScope {
public:
  LeafBindingScope();
  ~LeafBindingScope();
  LeafBindingScope(LeafBindingScope const&) = delete;
  LeafBindingScope& operator=(LeafBindingScope const&) = delete;
  bool failed() const;

private:
  struct State;
  std::unique_ptr<State> m_state;
};

void install();
/// Compiled expression programs kept for the current context.
std::size_t cachedPrograms();
/// Drops every cached program (call with the context current, e.g. before destroying it).
void clearCache();

}  // namespace Tessarin::GL::ImageMathGl
