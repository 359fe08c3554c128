/*
 * Turns an expression tree into fragment shader text, compiles that text once per context and
 * draws it slice by slice into the target's texture. An assignment passes the routing, type and
 * layout checks first, then fetches its program, and only then renders. While leaves are being
 * bound, the upload callbacks report to the drawing code through a thread-local record that holds
 * their samplers and a failure flag. The program cache is shared between threads under one mutex,
 * but its entries belong to a single context.
 */
#include "GL/ImageMathGl.h"
#include "GL/ImageMathGlInternal.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/Sampler.h"
#include "GL/ShaderSources.h"
#include "GL/StateGuard.h"
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExpr.h"
#include "Lib/ImageMath/GlRuntime.h"
#include "Lib/ImageMath/LeafBinding.h"
#include "Lib/ImageMath/Runtime.h"
#include "Lib/SharedImage.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace Tessarin::GL::ImageMathGl {

namespace {

using namespace Tessarin::ImageMath;
using namespace Tessarin::ImageMath::internal;

/// Largest stored value of a normalised texture format (1 for float formats): texture() returns s / norm.
double normalisation(PixelType t) {
  switch (t) {
    case PixelType::UByte: return 255.0;
    case PixelType::Byte: return 127.0;
    case PixelType::UShort: return 65535.0;
    case PixelType::Short: return 32767.0;
    // Float and half textures hold the value itself; fragmentText() takes 1.0 as the sign to leave
    // out rounding and clamping.
    default: return 1.0;
  }
}

// --- per-pass state: the samplers of the bound leaves, and whether a binding failed -----------------

struct PassState {
  // Deleting a GL sampler unbinds it from its texture units, so these must outlive the draw calls
  // that use them.
  std::vector<std::unique_ptr<Sampler>> samplers;
  // Not reset within a pass: one leaf that cannot be bound spoils the whole result.
  bool failed = false;
};
thread_local PassState* t_pass = nullptr;

// Gives each leaf its own sampler, so two leaves can read one texture with different filters or
// wraps.
bool uploadLeaf(Program& program, ImageLeafBinding const& b) {
  // Also marks the pass, because renderSlices() looks at that flag and not at the result for a
  // single leaf.
  auto fail = [] {
    if (t_pass) t_pass->failed = true;
    return false;
  };
  if (!b.image || !b.settings) return fail();
  GlImage* gl = b.image->gl();
  if (!gl || !gl->valid() || gl->isInteger()) return fail();
  LeafSettings const& s = *b.settings;
  auto sampler = std::make_unique<Sampler>();
  GLenum filter = s.filter == Linear ? GL_LINEAR : GL_NEAREST;
  sampler->setFilter(filter, filter);
  sampler->setWrapping(static_cast<Sampler::Wrap>(s.wrap));
  glSamplerParameterfv(sampler->id(), GL_TEXTURE_BORDER_COLOR, s.border.data());
  bool bound = program.setArgument(b.name, gl->texture(), *sampler);
  // Handed over before the check below, so with an active pass the sampler outlives this call in
  // either outcome.
  if (t_pass) t_pass->samplers.push_back(std::move(sampler));
  // A name the program has no uniform for, as when the compiler dropped an unused one, is no
  // failure: nothing would sample it.
  if (!bound && program.hasUniform(b.name)) return fail();
  ImageDescriptor const& d = b.image->descriptor();
  // The sampling text recovers stored integers itself; the uniforms carry the intensity mapping only.
  double scale = s.raw ? 1.0 : 1.0 / d.scale();
  // Counterpart of the output mapping (v + shift) * scale. With scale 2 and shift 10 the uniforms
  // are 0.5 and 10, so a stored 60 can be read as 60 * 0.5 - 10 = 20, and storing 20 gives 60
  // again.
  double shift = s.raw ? 0.0 : d.shift();
  program.setArgument(b.name + "Scale", static_cast<float>(scale));
  program.setArgument(b.name + "Shift", static_cast<float>(shift));
  if (b.isBlock) {
    program.setArgument(b.name + "Offset", Eigen::Vector3i(s.offset));
    program.setArgument(b.name + "Border", Eigen::Vector4f(s.border[0], s.border[1], s.border[2], s.border[3]));
  }
  return true;
}

// The type held by the variant picks the setArgument() overload, so a new alternative in
// UniformValue needs an overload too.
bool uploadValue(Program& program, std::string const& name, internal::UniformValue const& value) {
  return std::visit([&](auto const& v) { return program.setArgument(name, v); }, value);
}

// --- program cache, per context ---------------------------------------------------------------------

struct CachedProgram {
  std::string sourceName;
  std::unique_ptr<ImageProgram> program;  ///< null: the text does not build
};

// Programs are keyed by their full shader text; `order` lists the same keys and must change
// together with the map.
struct ContextCache {
  std::unordered_map<std::string, CachedProgram> programs;
  // A hit does not move its key, so eviction goes by build order and not by last use.
  std::deque<std::string> order;  // oldest first
};

constexpr std::size_t kCapacity = 64;
// Guards g_caches with its contents and g_nextSource. programFor() holds it during the build as
// well, so nothing called there may come back into this cache.
std::mutex g_cacheMutex;
// Never destroyed: at process exit the contexts may be gone, and deleting programs then would call GL.
std::map<Context const*, ContextCache>& g_caches = *new std::map<Context const*, ContextCache>();
// Shared by all contexts, so two of them cannot register different texts under one name.
int g_nextSource = 0;

// Leaves `order` to the caller. Erasing the entry deletes the program, so its context must be
// current.
void evict(ContextCache& cache, std::string const& key) {
  auto it = cache.programs.find(key);
  if (it == cache.programs.end()) return;
  ShaderSources::removeText(it->second.sourceName);
  cache.programs.erase(it);
}

}  // namespace

// The returned pointer belongs to the cache: a later miss in the same context or clearCache() can
// delete the program, so callers use it at once and do not store it.
ImageProgram* detail::programFor(Context const* context, std::string const& text) {
  std::lock_guard lock(g_cacheMutex);
  ContextCache& cache = g_caches[context];
  // A cached null is a hit too, so a text that failed to build is not compiled again while its
  // entry lives.
  if (auto it = cache.programs.find(text); it != cache.programs.end()) return it->second.program.get();
  while (cache.order.size() >= kCapacity) {
    // The key is a reference into the deque, so it may be popped only after evict() has returned.
    evict(cache, cache.order.front());
    cache.order.pop_front();
  }
  CachedProgram entry;
  entry.sourceName = "TessarinLib/ImageMath/Expression" + std::to_string(g_nextSource++) + ".frag";
  // Must come before the build, which is given only the name and not the text.
  ShaderSources::setText(entry.sourceName, text);
  try {
    entry.program = std::make_unique<ImageProgram>(entry.sourceName, std::string(), false, ImageProgram::Normalized,
                                                   Program::Immediate);
  } catch (std::exception const& e) {
    Log::warn("ImageMath", "The GPU program of an expression does not build, the CPU evaluates it: {}", e.what());
    entry.program.reset();
  }
  ImageProgram* p = entry.program.get();
  cache.order.push_back(text);
  cache.programs.emplace(text, std::move(entry));
  return p;
}

namespace {

// --- routing and the checks before a pass -----------------------------------------------------------

bool renderable(GlImage const& image) {
  GLint support = 0;
  glGetInternalformativ(image.texture().glTarget(), image.texture().internalFormat(), GL_FRAMEBUFFER_RENDERABLE, 1,
                        &support);
  // GL_CAVEAT_SUPPORT is turned down as well, and so is a query that leaves the initial 0 in
  // place.
  return support == GL_FULL_SUPPORT;
}

// Signed integers are left out: the clamp in fragmentText() starts at 0 and would lose negative
// values.
bool targetTypeSupported(PixelType t) {
  return t == PixelType::UByte || t == PixelType::UShort || t == PixelType::Float || t == PixelType::HalfFloat;
}

}  // namespace

/// No Variable is left, no node has more than 4 channels, and every non-block image leaf has the size and
/// the channel count of the layout it is read in (the CPU reads such leaves at element indices of that
/// layout, so another layout is not the same formula). Each node says how it reads its children.
bool detail::treeFits(GlExprInterface const& node, Eigen::Vector3i const& size, int layoutChannels) {
  if (isVariable(node)) return false;
  ExprInterface const* e = node.exprInterface();
  if (e && e->imgDesc().channels() > 4) return false;
  if (node.imageSource() && !node.isBlockLeaf()) {
    if (!e || e->imgDesc().size() != size || e->imgDesc().channels() != layoutChannels) return false;
  }
  for (GlExprInterface const* child : node.children()) {
    if (!child) continue;
    ExprInterface const* c = child->exprInterface();
    Eigen::Vector3i childSize = size;
    int channels = layoutChannels;
    switch (node.childLayout(*child)) {
      case ChildLayout::Inherited: break;
      case ChildLayout::OwnChannels: channels = c ? c->imgDesc().channels() : 0; break;
      case ChildLayout::OwnGrid:
        if (!c) return false;
        // From here down the child's own grid counts: a 64x64x1 child in a 512x512x1 tree is
        // compared with 64x64x1.
        childSize = c->imgDesc().size();
        channels = c->imgDesc().channels();
        break;
    }
    if (!treeFits(*child, childSize, channels)) return false;
  }
  return true;
}

// Grid size, slice and output mapping are uniforms and not literals, so a change in them leaves
// the lines written here, and with them the cache key, as they were.
std::string detail::fragmentText(GlExpr const& glsl, int targetChannels, PixelType targetType) {
  std::string s = glsl.uniforms();
  s += "uniform ivec3 imgmathSize;\nuniform int imgmathSlice;\nuniform float imgmathOutShift;\n"
       "uniform float imgmathOutScale;\nout vec4 imgmathOut;\n";
  s += "void main() {\n";
  // gl_FragCoord lies at pixel centres, so 2.5 truncates to index 2. The next line adds the half
  // back: for a width of 4 the coordinate is 2.5 / 4 = 0.625.
  s += "  ivec3 imgmathPos = ivec3(ivec2(gl_FragCoord.xy), imgmathSlice);\n";
  s += "  vec3 imgmathCoord = (vec3(imgmathPos) + 0.5) / vec3(imgmathSize);\n";
  s += glsl.variables();
  // A one-channel value goes to every channel of the target, as a constant does on the CPU.
  if (glsl.channels() == 1 && targetChannels > 1)
    s += "  vec4 imgmathValue = vec4(float(" + glsl.expression() + "));\n";
  else
    s += "  vec4 imgmathValue = " + glsl.expressionVec4() + ";\n";
  s += "  imgmathValue = (imgmathValue + imgmathOutShift) * imgmathOutScale;\n";
  double norm = normalisation(targetType);
  if (norm != 1.0) {
    // As the CPU stores integers: NaN gives 0, round half away from zero, saturate.
    std::string n = std::to_string(norm);
    // Has to precede the clamp, whose result for NaN is undefined in GLSL. With a boolean selector
    // mix() picks per component and does not interpolate, so the NaN cannot spread.
    s += "  imgmathValue = mix(imgmathValue, vec4(0.0), isnan(imgmathValue));\n";
    // For UByte, 12.5 becomes floor(13.0) = 13 and leaves as 13 / 255, which the texture stores as
    // 13; 300 saturates to 255 and -3 to 0.
    s += "  imgmathValue = clamp(sign(imgmathValue) * floor(abs(imgmathValue) + 0.5), vec4(0.0), vec4(" + n +
         ")) / " + n + ";\n";
  }
  s += "  imgmathOut = imgmathValue;\n}\n";
  return s;
}

struct LeafBindingScope::State {
  PassState pass;
};

namespace {
// The scopes alive on this thread, newest last: bindings go to the newest, and a scope may end in any order.
thread_local std::vector<PassState*> t_scopes;
}  // namespace

// Registers the address of its state in thread-local variables, so a scope must end on the thread
// that created it.
LeafBindingScope::LeafBindingScope() : m_state(std::make_unique<State>()) {
  t_scopes.push_back(&m_state->pass);
  t_pass = &m_state->pass;
}

LeafBindingScope::~LeafBindingScope() {
  std::erase(t_scopes, &m_state->pass);
  // With A and then B alive, ending A leaves B in charge, while ending B hands over to A.
  if (t_pass == &m_state->pass || !t_pass) t_pass = t_scopes.empty() ? nullptr : t_scopes.back();
}

bool LeafBindingScope::failed() const { return m_state->pass.failed; }

bool detail::renderSlices(ImageProgram& program, GlExpr const& glsl, Texture& target, Eigen::Vector3i const& size,
                          float outShift, float outScale, std::array<bool, 4> const* mask) {
  PassState pass;  // keeps the leaves' samplers alive until the passes are drawn
  // Set aside so that a pass drawn while a LeafBindingScope lives does not put its samplers or
  // failures into that scope.
  PassState* const outer = t_pass;
  t_pass = &pass;
  bool ok = program.enable();
  if (ok) {
    glsl.setIncludeArguments(program, "");
    ok = !pass.failed;
  }
  // Leaves are bound by now, and t_pass must not be left pointing at the local `pass`.
  t_pass = outer;
  if (ok) {
    program.setArgument("imgmathSize", size);
    program.setArgument("imgmathOutShift", outShift);
    program.setArgument("imgmathOutScale", outScale);
    if (mask) glColorMask((*mask)[0], (*mask)[1], (*mask)[2], (*mask)[3]);
    for (int z = 0; z < size[2] && ok; ++z) {
      program.setArgument("imgmathSlice", z);
      // Spans half a slice in depth, 3 to 3.5 for z = 3, so the box does not reach slice 4.
      Eigen::AlignedBox3d slice(Eigen::Vector3d(0, 0, z), Eigen::Vector3d(size[0], size[1], z + 0.5));
      ok = program.compute(target, slice);
    }
    // Opens all channels instead of restoring an earlier mask, so a caller cannot count on its own
    // mask surviving.
    if (mask) glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  // Runs after a failure too, since some leaves may have been bound before another one failed.
  program.unbindImages();
  return ok;
}

namespace {

bool assignImpl(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr,
                std::array<bool, 4> const* mask, int layoutChannels) {
  Context* context = Context::current();
  if (!context) return false;
  ExprInterface const* te = target.exprInterface();
  ExprInterface const* ee = expr.exprInterface();
  if (!te || !ee || target.isBlockLeaf()) return false;
  if (te->deviceStrategy() == CpuOnly) return false;
  DeviceStrategy strategy = ee->deviceStrategy();
  if (strategy == CpuOnly || (strategy == Either && !image.hasGl())) return false;

  ImageDescriptor const d = image.descriptor();
  if (d.channels() < 1 || d.channels() > 4 || !targetTypeSupported(d.pixelType())) return false;
  if (!detail::treeFits(expr, d.size(), layoutChannels > 0 ? layoutChannels : d.channels())) return false;

  GlExpr glsl(expr);
  if (glsl.expression().empty() || glslType(glsl.channels()).empty()) return false;
  ImageProgram* program = detail::programFor(context, detail::fragmentText(glsl, d.channels(), d.pixelType()));
  if (!program) return false;

  // Asked for only after the tree and its program are accepted; with strategy Gpu the image may
  // have had no GL copy until now.
  GlImage* out = image.gl();
  if (!out || !out->valid() || out->isInteger() || !renderable(*out)) return false;
  // Sampling a texture that is also the render target is undefined in GL, hence the second texture
  // below.
  bool const inPlace = containsOutputImage(expr, static_cast<void const*>(&image));

  StateGuard guard(StateGuard::Program | StateGuard::Textures | StateGuard::Capabilities);
  bool ok = true;
  std::shared_ptr<GlImage> second;
  if (inPlace) {
    second = std::make_shared<GlImage>(out->descriptor(), false);
    ok = second->valid();
    // Channels a mask keeps must hold the old values in the new texture too.
    if (ok && mask && !(*mask)[0] + !(*mask)[1] + !(*mask)[2] + !(*mask)[3] > 0) {
      // The sum above counts the kept channels: a mask of true, true, false, true gives 1 and the
      // copy is made, while a full mask gives 0 and skips it.
      Texture const& from = out->texture();
      glCopyImageSubData(from.id(), from.glTarget(), 0, 0, 0, 0, second->texture().id(), second->texture().glTarget(),
                         0, 0, 0, 0, from.width(), from.height(), from.depth());
      // glCopyImageSubData returns nothing, so a failed copy shows only in the GL error state.
      ok = checkError("ImageMath GPU assignment", __FILE__, __LINE__) == GL_NO_ERROR;
    }
  }
  if (ok) {
    Texture& texture = second ? second->texture() : out->texture();
    // A raw target takes the computed numbers as stored values, so shift 0 and scale 1 replace the
    // descriptor's mapping.
    bool const raw = target.isRawLeaf();
    ok = detail::renderSlices(*program, glsl, texture, d.size(), static_cast<float>(raw ? 0.0 : d.shift()),
                              static_cast<float>(raw ? 1.0 : d.scale()), mask);
  }
  if (!ok) {
    Log::debug("ImageMath", "GPU assignment declined; the CPU evaluates the expression");
    return false;
  }
  if (second) {
    // Copied while `out` is still the image's GL copy; it must not be used once setGpuImage() has
    // replaced it.
    second->texture().setFilter(out->texture().minFilter(), out->texture().magFilter());
    second->texture().setWrap(out->texture().wrap());
    image.setGpuImage(std::move(second), true);
  } else {
    image.setDirtyGl();
  }
  return true;
}

bool assign(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr) {
  // A layout of 0 makes assignImpl() use the target's own channel count.
  return assignImpl(target, image, expr, nullptr, 0);
}

bool assignMasked(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr,
                  std::array<bool, 4> const& mask, int layoutChannels) {
  return assignImpl(target, image, expr, &mask, layoutChannels);
}

// The constructor runs during static initialisation, so install() must not need a GL context; it
// only hands over function addresses.
struct Registrar {
  Registrar() { install(); }
} const g_registrar;

}  // namespace

void install() {
  setUniformUploader(&uploadValue);
  setImageLeafUploader(&uploadLeaf);
  setGlAssigner(&assign);
  setGlMaskedAssigner(&assignMasked);
  setGlReducer(&detail::reduce);
}

// Counts texts that did not build as well. Using find() keeps a mere query from creating an empty
// cache for the context.
std::size_t cachedPrograms() {
  std::lock_guard lock(g_cacheMutex);
  auto it = g_caches.find(Context::current());
  return it == g_caches.end() ? 0 : it->second.programs.size();
}

void clearCache() {
  std::lock_guard lock(g_cacheMutex);
  auto it = g_caches.find(Context::current());
  if (it == g_caches.end()) return;
  // ShaderSources keeps the texts outside this cache, so they are removed by name before the
  // entries that know those names are gone.
  for (auto& [key, entry] : it->second.programs) ShaderSources::removeText(entry.sourceName);
  g_caches.erase(it);
}

}  // namespace Tessarin::GL::ImageMathGl
