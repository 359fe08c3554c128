#pragma once
// GPU programs: vertex + fragment (+ geometry) or compute, built from named sources.
//
// Sources are named like "TessarinCT/FourierRampFilter.frag" and resolved through
// GL::ShaderSources (the resource registry among others); `#include "X"` lines are resolved the
// same way, first relative to the including source's folder, then as given; each source is
// included once per stage. The assembled text of a stage is: the source's #version (default
// "#version 450 compatibility"), its #extension lines, the defines, "#define INCLUDE_<name>" plus
// the code of every include given, then the source. Compile and link logs name the files
// ("TessarinCT/Legacy/ConeBeamForward.frag:12(3): error: ...").
//
// Uniforms are set by name with setArgument; the value is converted to the uniform's declared
// type (a double to a float uniform, an int to a double uniform), and a shape mismatch is refused
// with a warning in category "GL". A name the program does not use (declared but optimised away,
// or absent) is not an error: setArgument returns false silently. Array uniforms take vectors of
// values, their name may be given with a trailing "[]". Textures are bound to units the program
// picks, released by unbindImages.
#include "GL/AbstractInclude.h"
#include "GL/GL.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Tessarin {
class GlImage;
}

namespace Tessarin::GL {

class Texture;
class Sampler;

enum class ShaderStage : GLenum {
  Vertex = GL_VERTEX_SHADER,
  Geometry = GL_GEOMETRY_SHADER,
  Fragment = GL_FRAGMENT_SHADER,
  Compute = GL_COMPUTE_SHADER,
};

/// One stage: a source name, and optionally its text (then the name only labels messages).
struct ShaderSource {
  ShaderStage stage = ShaderStage::Fragment;
  std::string name;
  std::string text;
};

namespace detail {
enum class Scalar { Float, Double, Int, UInt, Bool };
template <typename S>
constexpr Scalar scalarOf() {
  if constexpr (std::is_same_v<S, bool>) return Scalar::Bool;
  else if constexpr (std::is_same_v<S, float>) return Scalar::Float;
  else if constexpr (std::is_same_v<S, double>) return Scalar::Double;
  else if constexpr (std::is_unsigned_v<S>) return Scalar::UInt;
  else return Scalar::Int;
}
template <typename T>
struct UniformTraits {
  static constexpr bool valid = std::is_arithmetic_v<T>;
  using Scalar = T;
  static constexpr int rows = 1, cols = 1;
};
template <typename S, int R, int C, int O, int MR, int MC>
struct UniformTraits<Eigen::Matrix<S, R, C, O, MR, MC>> {
  static constexpr bool valid = R > 0 && C > 0 && R <= 4 && C <= 4 && std::is_arithmetic_v<S>;
  using Scalar = S;
  // Row vectors count as vectors.
  static constexpr int rows = R == 1 ? C : R, cols = R == 1 ? 1 : C;
};
}  // namespace detail

template <typename T>
concept UniformValue = detail::UniformTraits<std::remove_cvref_t<T>>::valid;

class Program {
public:
  /// 0: compile on first use; 1: compile now, throw GL::Error on failure; 2: as 1 and also
  /// validate against the current state, logging the validation text at debug level.
  enum Compilation : int { Deferred = 0, Immediate = 1, Validated = 2 };

  Program() = default;
  explicit Program(std::vector<ShaderSource> sources, std::string defines = {}, Compilation compilation = Immediate);
  virtual ~Program();
  Program(Program const&) = delete;
  Program& operator=(Program const&) = delete;

  static std::unique_ptr<Program> createVertexFragment(std::string const& vertexName, std::string const& fragmentName,
                                                       std::string const& defines = {},
                                                       Compilation compilation = Immediate);
  static std::unique_ptr<Program> createVertexGeometryFragment(std::string const& vertexName,
                                                               std::string const& geometryName,
                                                               std::string const& fragmentName,
                                                               std::string const& defines = {},
                                                               Compilation compilation = Immediate);
  static std::unique_ptr<Program> createCompute(std::string const& name, std::string const& defines = {},
                                                Compilation compilation = Immediate);

  /// A program of the same kind and sources with other includes and extra defines appended to
  /// this program's (used by ProgramCache). Throws GL::Error when it does not build.
  virtual std::unique_ptr<Program> createVariant(std::vector<AbstractInclude const*> const& includes,
                                                 std::string const& extraDefines) const;

  std::vector<ShaderSource> const& sources() const { return m_sources; }
  std::string const& defines() const { return m_defines; }
  /// New defines; the program is rebuilt on the next build() or use.
  void setDefines(std::string defines);
  void setIncludes(std::vector<AbstractInclude const*> includes);
  /// Adds one include (borrowed; an include already given is not added twice) and, with `compilation`
  /// Immediate or Validated, rebuilds at once (throwing GL::Error when that fails).
  void addAbstractIncludeDefinition(AbstractInclude const* include, int compilation = Immediate);
  std::vector<AbstractInclude const*> const& includes() const { return m_includes; }

  /// Compiles and links; false with the log in category "GL" on failure (no exception).
  bool build();
  /// build(), throwing GL::Error with the log on failure.
  void buildOrThrow();
  bool isLinked() const { return m_id != 0 && !m_dirty; }
  /// Log of the last build, with file names.
  std::string const& log() const { return m_log; }
  /// The assembled text of each stage as last built (what the cache keys on).
  std::vector<std::string> const& assembledSources() const { return m_assembled; }

  GLuint id() const { return m_id; }
  /// Makes the program current (building it first when needed); false when it cannot be built.
  bool enable();
  void disable();

  bool hasUniform(std::string_view name) const;
  /// Declared type (GL_FLOAT_VEC3, GL_SAMPLER_3D ...) and array size of a uniform; type 0 when absent.
  std::pair<GLenum, int> uniformType(std::string_view name) const;

  template <UniformValue T>
  bool setArgument(std::string_view name, T const& value) {
    using Tr = detail::UniformTraits<std::remove_cvref_t<T>>;
    using S = typename Tr::Scalar;
    if constexpr (Tr::rows == 1 && Tr::cols == 1) {
      S const v = value;
      return setUniform(name, detail::scalarOf<S>(), 1, 1, 1, sizeof(S), &v);
    } else {
      Eigen::Matrix<S, Tr::rows, Tr::cols> const m = toColumnShape<Tr::rows, Tr::cols>(value);
      return setUniform(name, detail::scalarOf<S>(), Tr::rows, Tr::cols, 1, sizeof(S), m.data());
    }
  }
  template <UniformValue T>
  bool setArgument(std::string_view name, std::vector<T> const& values) {
    using Tr = detail::UniformTraits<std::remove_cvref_t<T>>;
    using S = typename Tr::Scalar;
    std::vector<S> flat;
    flat.reserve(values.size() * Tr::rows * Tr::cols);
    for (auto const& v : values) {
      if constexpr (Tr::rows == 1 && Tr::cols == 1) {
        flat.push_back(static_cast<S>(v));
      } else {
        Eigen::Matrix<S, Tr::rows, Tr::cols> const m = toColumnShape<Tr::rows, Tr::cols>(v);
        flat.insert(flat.end(), m.data(), m.data() + m.size());
      }
    }
    if (values.empty()) return false;
    return setUniform(name, detail::scalarOf<S>(), Tr::rows, Tr::cols, static_cast<int>(values.size()), sizeof(S),
                      flat.data());
  }
  bool setArgument(std::string_view name, std::vector<bool> const& values);
  /// Binds the texture to a unit of the program's choosing and sets the sampler uniform.
  bool setArgument(std::string_view name, Texture const& texture);
  bool setArgument(std::string_view name, Texture const& texture, Sampler const& sampler);
  /// GPU image of a shared image (its texture); defined with GlImage.
  bool setArgument(std::string_view name, Tessarin::GlImage const& image);
  /// Binds level 0 (all layers) of a texture to an image unit for imageLoad/imageStore.
  bool setImageArgument(std::string_view name, Texture const& texture, GLenum access = GL_READ_WRITE);

  /// Unbinds every texture, sampler and image bound through setArgument; with resetUnits the
  /// next bindings start again at unit 0.
  void unbindImages(bool resetUnits = true);
  /// Texture ids currently bound through this program (a pass must not render into them).
  std::vector<GLuint> boundTextures() const;

  /// Runs a compute program (enables it first).
  bool dispatch(int groupsX, int groupsY = 1, int groupsZ = 1);

protected:
  /// For subclasses that fill in sources before building.
  void setSources(std::vector<ShaderSource> sources) {
    m_sources = std::move(sources);
    m_dirty = true;
  }
  bool setUniform(std::string_view name, detail::Scalar kind, int rows, int cols, int count, std::size_t scalarSize,
                  void const* data);
  void copyConfigurationTo(Program& other) const;

private:
  template <int R, int C, typename M>
  static auto toColumnShape(M const& m) {
    using S = typename M::Scalar;
    Eigen::Matrix<S, R, C> out;
    if constexpr (M::RowsAtCompileTime == 1 && M::ColsAtCompileTime > 1)
      out = m.transpose();
    else
      out = m;
    return out;
  }

  struct UniformInfo {
    GLint location = -1;
    GLenum type = 0;
    int size = 1;
  };
  UniformInfo const* findUniform(std::string_view name) const;
  bool ensureBuilt();
  int unitFor(std::string const& name, std::map<std::string, int>& units, int& next, int limit);

  std::vector<ShaderSource> m_sources;
  std::string m_defines;
  std::vector<AbstractInclude const*> m_includes;
  Compilation m_compilation = Immediate;
  GLuint m_id = 0;
  bool m_dirty = true;
  bool m_failed = false;
  std::string m_log;
  std::vector<std::string> m_assembled;
  std::map<std::string, UniformInfo, std::less<>> m_uniforms;
  std::map<std::string, int> m_textureUnits;
  std::map<std::string, int> m_imageUnits;
  std::map<int, GLuint> m_boundTextures;
  std::vector<int> m_boundSamplers;
  int m_nextTextureUnit = 0;
  int m_nextImageUnit = 0;
};

/// Assembles the text of one stage (exposed for tests and caches). `fileNames` receives the name
/// of each source-string number used in #line directives. False with `error` when a source or an
/// include cannot be resolved.
bool assembleStage(ShaderSource const& source, std::string const& defines,
                   std::vector<AbstractInclude const*> const& includes, std::string& out,
                   std::vector<std::string>& fileNames, std::string& error);

/// Replaces the source-string numbers of a compiler log by file names.
std::string annotateLog(std::string const& log, std::vector<std::string> const& fileNames);

}  // namespace Tessarin::GL
