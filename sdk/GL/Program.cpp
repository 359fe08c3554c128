/*
 * Turns shader sources, defines and includes into a linked GL program and sets its uniforms by
 * name. assembleStage() flattens a stage into one text with #line markers, build() compiles and
 * links those texts and records the active uniforms, and annotateLog() maps compiler messages back
 * to file names. Changing defines or includes marks the program dirty, and the next enable() or
 * argument call rebuilds it through ensureBuilt(). Uniform values and texture units belong to one
 * build, so arguments have to be set again after a rebuild.
 */
#include "GL/Program.h"

#include "Core/Log.h"
#include "GL/Sampler.h"
#include "GL/ShaderSources.h"
#include "GL/Texture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

namespace Tessarin::GL {

namespace {

// "a/b/c.glsl" gives "a/b"; a name without a slash gives an empty string, which makes expand()
// skip the relative lookup.
std::string folderOf(std::string const& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Allows blanks before and after the '#', as GLSL does. The test of the following character keeps
// "#versions" from matching "version", while still accepting #include"x", #include<x> and lines
// that end in a carriage return.
bool startsWithDirective(std::string_view line, std::string_view directive) {
  line = trimLeft(line);
  if (line.empty() || line.front() != '#') return false;
  line.remove_prefix(1);
  line = trimLeft(line);
  return line.substr(0, directive.size()) == directive &&
         (line.size() == directive.size() || line[directive.size()] == ' ' || line[directive.size()] == '\t' ||
          line[directive.size()] == '"' || line[directive.size()] == '<' || line[directive.size()] == '\r');
}

// The quoted (or angle-bracketed) name of an #include line; empty when malformed.
std::string includeTarget(std::string_view line) {
  auto open = line.find_first_of("\"<");
  if (open == std::string_view::npos) return {};
  char const close = line[open] == '"' ? '"' : '>';
  auto end = line.find(close, open + 1);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(open + 1, end - open - 1));
}

// State shared by the expansions of one stage. `included` and `fileNames` span the abstract
// includes and the stage source alike, so a file pulled in by an abstract include is not inserted
// again by the body. `version` and `extensions` collect directives that must move to the top of
// the final text. `error` is set when expand() returns false.
struct Assembler {
  std::vector<std::string>& fileNames;
  std::set<std::string> included;
  std::vector<std::string> extensions;
  std::string version;
  std::string error;

  // Appends `text` to `out` line by line and recurses into #include lines. `name` is taken by
  // value on purpose: callers pass elements of fileNames, and the push_back below may reallocate
  // that vector, which would leave a reference dangling. On failure `out` holds a partial text
  // that must not be used.
  bool expand(int fileIndex, std::string const name, std::string const& text, std::string& out, int depth) {
    if (depth > 32) {
      error = name + ": includes nested too deeply";
      return false;
    }
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      if (startsWithDirective(line, "version")) {
        if (version.empty()) version = std::string(trimLeft(line));
        out += '\n';
      } else if (startsWithDirective(line, "extension")) {
        extensions.emplace_back(trimLeft(line));
        out += '\n';
      } else if (startsWithDirective(line, "pragma") && line.find("once") != std::string::npos) {
        out += '\n';
      } else if (startsWithDirective(line, "include")) {
        std::string target = includeTarget(line);
        if (target.empty()) {
          error = fmt::format("{}:{}: malformed #include", name, lineNo);
          return false;
        }
        std::string resolvedName;
        std::optional<std::string> resolved;
        // A name is tried relative to the including file's folder first and then as written.
        // Inside "lib/a.glsl", "b.glsl" means "lib/b.glsl" if that resolves, otherwise "b.glsl".
        std::string const folder = folderOf(name);
        if (!folder.empty()) {
          resolvedName = folder + "/" + target;
          resolved = ShaderSources::resolve(resolvedName);
        }
        if (!resolved) {
          resolvedName = target;
          resolved = ShaderSources::resolve(target);
        }
        if (!resolved) {
          error = fmt::format("{}:{}: cannot resolve #include \"{}\"", name, lineNo, target);
          return false;
        }
        // The name is recorded before the recursion, so files that include each other end here
        // instead of recursing until the depth limit.
        if (!included.insert(resolvedName).second) {
          out += '\n';  // included once per stage
          continue;
        }
        int const index = static_cast<int>(fileNames.size());
        fileNames.push_back(resolvedName);
        out += fmt::format("#line 1 {}\n", index);
        if (!expand(index, resolvedName, *resolved, out, depth + 1)) return false;
        out += fmt::format("\n#line {} {}\n", lineNo + 1, fileIndex);
      } else {
        out += line;
        out += '\n';
      }
    }
    return true;
  }
};

// Depth-first and post-order, so an include's dependencies are emitted before the code that uses
// them. Inserting into `seen` before descending removes duplicates and stops cycles; identity is
// the pointer, not the include name.
void collectIncludes(AbstractInclude const* include, std::vector<AbstractInclude const*>& ordered,
                     std::set<AbstractInclude const*>& seen) {
  if (!include || !seen.insert(include).second) return;
  for (auto const* dep : include->dependentIncludes()) collectIncludes(dep, ordered, seen);
  ordered.push_back(include);
}

// Shape of one uniform element: vectors are a single column, so a vec3 has 3 rows and 1 column.
struct TypeShape {
  detail::Scalar kind;
  int rows, cols;
};

// GLSL names matrices columns first, while the shape is rows first: GL_FLOAT_MAT2x3 gives 3 rows
// and 2 columns. Samplers and images are not listed here; setUniform() handles them before calling
// this.
bool shapeOf(GLenum type, TypeShape& s) {
  using detail::Scalar;
  switch (type) {
    case GL_FLOAT: s = {Scalar::Float, 1, 1}; return true;
    case GL_FLOAT_VEC2: s = {Scalar::Float, 2, 1}; return true;
    case GL_FLOAT_VEC3: s = {Scalar::Float, 3, 1}; return true;
    case GL_FLOAT_VEC4: s = {Scalar::Float, 4, 1}; return true;
    case GL_DOUBLE: s = {Scalar::Double, 1, 1}; return true;
    case GL_DOUBLE_VEC2: s = {Scalar::Double, 2, 1}; return true;
    case GL_DOUBLE_VEC3: s = {Scalar::Double, 3, 1}; return true;
    case GL_DOUBLE_VEC4: s = {Scalar::Double, 4, 1}; return true;
    case GL_INT: s = {Scalar::Int, 1, 1}; return true;
    case GL_INT_VEC2: s = {Scalar::Int, 2, 1}; return true;
    case GL_INT_VEC3: s = {Scalar::Int, 3, 1}; return true;
    case GL_INT_VEC4: s = {Scalar::Int, 4, 1}; return true;
    case GL_UNSIGNED_INT: s = {Scalar::UInt, 1, 1}; return true;
    case GL_UNSIGNED_INT_VEC2: s = {Scalar::UInt, 2, 1}; return true;
    case GL_UNSIGNED_INT_VEC3: s = {Scalar::UInt, 3, 1}; return true;
    case GL_UNSIGNED_INT_VEC4: s = {Scalar::UInt, 4, 1}; return true;
    case GL_BOOL: s = {Scalar::Bool, 1, 1}; return true;
    case GL_BOOL_VEC2: s = {Scalar::Bool, 2, 1}; return true;
    case GL_BOOL_VEC3: s = {Scalar::Bool, 3, 1}; return true;
    case GL_BOOL_VEC4: s = {Scalar::Bool, 4, 1}; return true;
    // matCxR: C columns of R rows.
    case GL_FLOAT_MAT2: s = {Scalar::Float, 2, 2}; return true;
    case GL_FLOAT_MAT3: s = {Scalar::Float, 3, 3}; return true;
    case GL_FLOAT_MAT4: s = {Scalar::Float, 4, 4}; return true;
    case GL_FLOAT_MAT2x3: s = {Scalar::Float, 3, 2}; return true;
    case GL_FLOAT_MAT2x4: s = {Scalar::Float, 4, 2}; return true;
    case GL_FLOAT_MAT3x2: s = {Scalar::Float, 2, 3}; return true;
    case GL_FLOAT_MAT3x4: s = {Scalar::Float, 4, 3}; return true;
    case GL_FLOAT_MAT4x2: s = {Scalar::Float, 2, 4}; return true;
    case GL_FLOAT_MAT4x3: s = {Scalar::Float, 3, 4}; return true;
    case GL_DOUBLE_MAT2: s = {Scalar::Double, 2, 2}; return true;
    case GL_DOUBLE_MAT3: s = {Scalar::Double, 3, 3}; return true;
    case GL_DOUBLE_MAT4: s = {Scalar::Double, 4, 4}; return true;
    case GL_DOUBLE_MAT2x3: s = {Scalar::Double, 3, 2}; return true;
    case GL_DOUBLE_MAT2x4: s = {Scalar::Double, 4, 2}; return true;
    case GL_DOUBLE_MAT3x2: s = {Scalar::Double, 2, 3}; return true;
    case GL_DOUBLE_MAT3x4: s = {Scalar::Double, 4, 3}; return true;
    case GL_DOUBLE_MAT4x2: s = {Scalar::Double, 2, 4}; return true;
    case GL_DOUBLE_MAT4x3: s = {Scalar::Double, 3, 4}; return true;
    default: return false;
  }
}

// Decides which uniforms the texture overload of setArgument() accepts, and which ones
// setUniform() treats as a plain integer, namely the unit number. A sampler type absent from this
// list is refused by both.
bool isSamplerType(GLenum type) {
  switch (type) {
    case GL_SAMPLER_1D: case GL_SAMPLER_2D: case GL_SAMPLER_3D: case GL_SAMPLER_CUBE:
    case GL_SAMPLER_2D_ARRAY: case GL_SAMPLER_1D_ARRAY: case GL_SAMPLER_2D_SHADOW: case GL_SAMPLER_2D_RECT:
    case GL_SAMPLER_BUFFER: case GL_INT_SAMPLER_2D: case GL_INT_SAMPLER_3D: case GL_INT_SAMPLER_2D_ARRAY:
    case GL_UNSIGNED_INT_SAMPLER_2D: case GL_UNSIGNED_INT_SAMPLER_3D: case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY:
    case GL_INT_SAMPLER_1D: case GL_UNSIGNED_INT_SAMPLER_1D: case GL_INT_SAMPLER_BUFFER:
    case GL_UNSIGNED_INT_SAMPLER_BUFFER: return true;
    default: return false;
  }
}

// The counterpart for setImageArgument(); setUniform() also accepts these types as integer units.
bool isImageType(GLenum type) {
  switch (type) {
    case GL_IMAGE_2D: case GL_IMAGE_3D: case GL_IMAGE_2D_ARRAY: case GL_INT_IMAGE_2D: case GL_INT_IMAGE_3D:
    case GL_INT_IMAGE_2D_ARRAY: case GL_UNSIGNED_INT_IMAGE_2D: case GL_UNSIGNED_INT_IMAGE_3D:
    case GL_UNSIGNED_INT_IMAGE_2D_ARRAY: case GL_IMAGE_BUFFER: case GL_INT_IMAGE_BUFFER:
    case GL_UNSIGNED_INT_IMAGE_BUFFER: return true;
    default: return false;
  }
}

// Reads element `i` of a packed array as double, the common type between the caller's scalar and
// the uniform's. A double holds any float or 32-bit integer exactly. memcpy is used because the
// data pointer need not be aligned for the type being read.
double readScalar(detail::Scalar kind, std::size_t size, void const* data, std::size_t i) {
  using detail::Scalar;
  auto const* bytes = static_cast<unsigned char const*>(data) + i * size;
  switch (kind) {
    case Scalar::Float: { float v; std::memcpy(&v, bytes, sizeof v); return v; }
    case Scalar::Double: { double v; std::memcpy(&v, bytes, sizeof v); return v; }
    case Scalar::Bool: { bool v; std::memcpy(&v, bytes, sizeof v); return v ? 1.0 : 0.0; }
    case Scalar::UInt: {
      if (size == 1) { std::uint8_t v; std::memcpy(&v, bytes, 1); return v; }
      if (size == 2) { std::uint16_t v; std::memcpy(&v, bytes, 2); return v; }
      if (size == 4) { std::uint32_t v; std::memcpy(&v, bytes, 4); return v; }
      std::uint64_t v; std::memcpy(&v, bytes, 8); return static_cast<double>(v);
    }
    case Scalar::Int: {
      if (size == 1) { std::int8_t v; std::memcpy(&v, bytes, 1); return v; }
      if (size == 2) { std::int16_t v; std::memcpy(&v, bytes, 2); return v; }
      if (size == 4) { std::int32_t v; std::memcpy(&v, bytes, 4); return v; }
      std::int64_t v; std::memcpy(&v, bytes, 8); return static_cast<double>(v);
    }
  }
  return 0.0;
}

// Floating-point targets get a plain cast. For integers NaN becomes 0 and the value is clamped
// first, because casting an out-of-range double to an integer is undefined: 3e9 becomes 2147483647
// as GLint, and -1 becomes 0 as GLuint.
template <typename T>
T narrow(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (std::isnan(v)) return 0;
    v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::min()),
                   static_cast<double>(std::numeric_limits<T>::max()));
    return static_cast<T>(v);
  }
}

}  // namespace

// Builds the complete text of one stage: version, extensions, defines, abstract includes, then the
// source itself. Inline text takes precedence over a name to be resolved. `fileNames` is filled so
// that its positions equal the file numbers in the #line markers, which annotateLog() needs later.
// On failure `error` is set and `out` is left untouched.
bool assembleStage(ShaderSource const& source, std::string const& defines,
                   std::vector<AbstractInclude const*> const& includes, std::string& out,
                   std::vector<std::string>& fileNames, std::string& error) {
  std::optional<std::string> text;
  if (!source.text.empty())
    text = source.text;
  else
    text = ShaderSources::resolve(source.name);
  if (!text) {
    error = fmt::format("cannot resolve shader source \"{}\"", source.name);
    return false;
  }
  fileNames = {"<defines>", source.name.empty() ? std::string("<source>") : source.name};
  Assembler a{fileNames, {}, {}, {}, {}};
  // The stage's own name counts as included, so a file that includes itself, directly or through
  // another, is not expanded twice.
  if (!source.name.empty()) a.included.insert(source.name);

  std::string prelude = defines;
  // Without the newline, the #define or #line that follows would continue the caller's last
  // define.
  if (!prelude.empty() && prelude.back() != '\n') prelude += '\n';
  std::vector<AbstractInclude const*> ordered;
  std::set<AbstractInclude const*> seen;
  for (auto const* inc : includes) collectIncludes(inc, ordered, seen);
  for (auto const* inc : ordered) {
    std::string const name = inc->includeName();
    int const index = static_cast<int>(fileNames.size());
    fileNames.push_back("<include " + name + ">");
    // INCLUDE_<name> lets shader code test with #ifdef whether an include is present. The name
    // becomes part of a macro name, so it has to consist of identifier characters.
    prelude += fmt::format("#define INCLUDE_{}\n#line 1 {}\n", name, index);
    if (!a.expand(index, fileNames.back(), inc->includeCode(), prelude, 1)) {
      error = a.error;
      return false;
    }
  }
  std::string body;
  if (!a.expand(1, fileNames[1], *text, body, 0)) {
    error = a.error;
    return false;
  }
  // GLSL wants #version first and #extension before any other code, which is why both were lifted
  // out of the files. A default version is used when no text supplied one.
  out = (a.version.empty() ? std::string("#version 450 compatibility") : a.version) + "\n";
  for (auto const& e : a.extensions) out += e + "\n";
  out += "#line 1 0\n" + prelude + "#line 1 1\n" + body;
  return true;
}

// Replaces the file number at the start of a log line by the file's name. If file 2 is
// "lib/a.glsl", "2:14(3): error" becomes "lib/a.glsl:14(3): error". Text between matches is copied
// unchanged.
std::string annotateLog(std::string const& log, std::vector<std::string> const& fileNames) {
  // Mesa: "0:12(3): error: ..."; others: "ERROR: 0:12: ..." or "0(12) : error ...".
  static std::regex const pattern(R"((^|\n)((?:ERROR|WARNING): )?(\d+)([:(])(\d+))");
  std::string out;
  auto begin = std::sregex_iterator(log.begin(), log.end(), pattern);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    auto const& m = *it;
    std::size_t const file = std::stoul(m[3].str());
    out.append(log, last, m.position(0) - last);
    out += m[1].str() + m[2].str();
    // A number outside the table stays as it is, so unexpected log formats lose nothing.
    out += file < fileNames.size() ? fileNames[file] : m[3].str();
    out += m[4].str() == ":" ? ":" : "(";
    out += m[5].str();
    last = m.position(0) + m.length(0);
  }
  out.append(log, last, std::string::npos);
  return out;
}

Program::Program(std::vector<ShaderSource> sources, std::string defines, Compilation compilation)
    : m_sources(std::move(sources)), m_defines(std::move(defines)), m_compilation(compilation) {
  if (compilation != Deferred) buildOrThrow();
}

Program::~Program() {
  if (m_id) glDeleteProgram(m_id);
}

std::unique_ptr<Program> Program::createVertexFragment(std::string const& vertexName, std::string const& fragmentName,
                                                       std::string const& defines, Compilation compilation) {
  return std::make_unique<Program>(
      std::vector<ShaderSource>{{ShaderStage::Vertex, vertexName, {}}, {ShaderStage::Fragment, fragmentName, {}}},
      defines, compilation);
}

std::unique_ptr<Program> Program::createVertexGeometryFragment(std::string const& vertexName,
                                                               std::string const& geometryName,
                                                               std::string const& fragmentName,
                                                               std::string const& defines, Compilation compilation) {
  return std::make_unique<Program>(std::vector<ShaderSource>{{ShaderStage::Vertex, vertexName, {}},
                                                             {ShaderStage::Geometry, geometryName, {}},
                                                             {ShaderStage::Fragment, fragmentName, {}}},
                                   defines, compilation);
}

std::unique_ptr<Program> Program::createCompute(std::string const& name, std::string const& defines,
                                                Compilation compilation) {
  return std::make_unique<Program>(std::vector<ShaderSource>{{ShaderStage::Compute, name, {}}}, defines, compilation);
}

// Copies what is needed to build, not the result: the GL program, uniform values and unit
// assignments stay behind, and the other program is marked dirty so that it builds its own.
void Program::copyConfigurationTo(Program& other) const {
  other.m_sources = m_sources;
  other.m_defines = m_defines;
  other.m_includes = m_includes;
  other.m_compilation = m_compilation;
  other.m_dirty = true;
}

// The given includes replace the current ones, whereas the extra defines are appended directly to
// the existing text, so they need a leading newline if that text lacks a trailing one. Throws when
// the variant does not build; this program is not changed.
std::unique_ptr<Program> Program::createVariant(std::vector<AbstractInclude const*> const& includes,
                                                std::string const& extraDefines) const {
  auto p = std::make_unique<Program>();
  copyConfigurationTo(*p);
  p->m_defines += extraDefines;
  p->m_includes = includes;
  p->buildOrThrow();
  return p;
}

// Clearing m_failed allows a new attempt after a failed build; the dirty flag alone would not,
// because ensureBuilt() checks for the earlier failure.
void Program::setDefines(std::string defines) {
  m_defines = std::move(defines);
  m_dirty = true;
  m_failed = false;
}

// The pointers are not owned and are read again on each build, so the includes must outlive the
// last rebuild of this program.
void Program::setIncludes(std::vector<AbstractInclude const*> includes) {
  m_includes = std::move(includes);
  m_dirty = true;
  m_failed = false;
}

// An include that is already listed is not added twice, but the program is still marked dirty and
// rebuilt. Null is ignored without touching the state.
void Program::addAbstractIncludeDefinition(AbstractInclude const* include, int compilation) {
  if (!include) return;
  std::vector<AbstractInclude const*> includes = m_includes;
  if (std::find(includes.begin(), includes.end(), include) == includes.end()) includes.push_back(include);
  setIncludes(std::move(includes));
  if (compilation != Deferred) buildOrThrow();
}

// Compiles and links from scratch. The previous program is deleted up front, so after a failure
// there is no older version to fall back on and m_id is 0. It runs regardless of m_failed, which
// lets buildOrThrow() retry, whereas ensureBuilt() does not.
bool Program::build() {
  std::vector<std::string> names;
  for (auto const& s : m_sources) names.push_back(s.name.empty() ? "<text>" : s.name);
  std::string const label = fmt::format("{}", fmt::join(names, " + "));
  m_log.clear();
  m_assembled.clear();
  m_uniforms.clear();
  // Units were handed out for the uniforms of the old program. Releasing them lets the new program
  // count from 0 again and leaves no texture bound on its behalf.
  unbindImages(true);
  if (m_id) {
    glDeleteProgram(m_id);
    m_id = 0;
  }
  // Shared exit for failures: it keeps the log for buildOrThrow(), and sets both flags so that
  // later uses return false without compiling or logging again.
  auto fail = [&](std::string text) {
    m_log = std::move(text);
    m_failed = true;
    m_dirty = true;
    Log::error("GL", "building program {} failed:\n{}", label, m_log);
    return false;
  };
  if (m_sources.empty()) return fail("no sources");

  std::vector<GLuint> shaders;
  auto cleanup = [&] {
    for (GLuint s : shaders) glDeleteShader(s);
  };
  std::string logs;
  bool compiled = true;
  for (auto const& source : m_sources) {
    std::string text, error;
    std::vector<std::string> fileNames;
    // An assembly error ends the build at once. Compile errors further down do not: the remaining
    // stages are still compiled, so one log shows the errors of all of them.
    if (!assembleStage(source, m_defines, m_includes, text, fileNames, error)) {
      cleanup();
      return fail(error);
    }
    m_assembled.push_back(text);
    GLuint shader = glCreateShader(static_cast<GLenum>(source.stage));
    char const* ptr = text.c_str();
    glShaderSource(shader, 1, &ptr, nullptr);
    glCompileShader(shader);
    shaders.push_back(shader);
    GLint ok = 0, length = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // GL counts the terminating null in this length, so 1 means an empty log. The resize below
    // cuts the string at that null.
    if (length > 1) {
      std::string info(static_cast<std::size_t>(length), '\0');
      glGetShaderInfoLog(shader, length, nullptr, info.data());
      info.resize(std::strlen(info.c_str()));
      logs += annotateLog(info, fileNames);
      if (!logs.empty() && logs.back() != '\n') logs += '\n';
    }
    if (!ok) compiled = false;
  }
  if (!compiled) {
    cleanup();
    return fail(logs);
  }
  m_id = glCreateProgram();
  for (GLuint s : shaders) glAttachShader(m_id, s);
  // Attribute locations take effect at link time, so this must precede glLinkProgram. It pins
  // `_position` to location 0.
  glBindAttribLocation(m_id, 0, "_position");
  glLinkProgram(m_id);
  // A shader that is still attached is merely flagged by glDeleteShader. Detaching first lets
  // cleanup() really free it; the linked program no longer needs it.
  for (GLuint s : shaders) glDetachShader(m_id, s);
  cleanup();
  GLint ok = 0, length = 0;
  glGetProgramiv(m_id, GL_LINK_STATUS, &ok);
  glGetProgramiv(m_id, GL_INFO_LOG_LENGTH, &length);
  if (length > 1) {
    std::string info(static_cast<std::size_t>(length), '\0');
    glGetProgramInfoLog(m_id, length, nullptr, info.data());
    info.resize(std::strlen(info.c_str()));
    logs += info;
  }
  if (!ok) {
    glDeleteProgram(m_id);
    m_id = 0;
    return fail(logs);
  }
  m_log = logs;
  // Validation is informative: its text goes to the debug log and does not affect the result,
  // since it depends on the GL state at that moment.
  if (m_compilation == Validated) {
    glValidateProgram(m_id);
    GLint n = 0;
    glGetProgramiv(m_id, GL_INFO_LOG_LENGTH, &n);
    if (n > 1) {
      std::string info(static_cast<std::size_t>(n), '\0');
      glGetProgramInfoLog(m_id, n, nullptr, info.data());
      Log::debug("GL", "validation of {}: {}", label, info.c_str());
    }
  }

  GLint count = 0, maxName = 0;
  glGetProgramiv(m_id, GL_ACTIVE_UNIFORMS, &count);
  glGetProgramiv(m_id, GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxName);
  // At least one byte, so that data() points to usable storage when the program has no active
  // uniforms.
  std::string buffer(static_cast<std::size_t>(std::max(maxName, 1)), '\0');
  for (GLint i = 0; i < count; ++i) {
    GLsizei len = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(m_id, static_cast<GLuint>(i), maxName, &len, &size, &type, buffer.data());
    std::string name(buffer.data(), static_cast<std::size_t>(len));
    // Built-ins such as gl_ModelViewMatrix are reported too, but cannot be set through a location.
    if (name.rfind("gl_", 0) == 0) continue;
    GLint location = glGetUniformLocation(m_id, name.c_str());
    if (location < 0) continue;  // uniform-block members
    UniformInfo info{location, type, size};
    // GL reports an array as "weights[0]". Storing it under "weights" as well lets callers use
    // either spelling.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "[0]") == 0) m_uniforms[name.substr(0, name.size() - 3)] = info;
    m_uniforms[name] = info;
  }
  m_dirty = false;
  m_failed = false;
  return true;
}

void Program::buildOrThrow() {
  if (!build()) throw Error("GL program build failed: " + m_log);
}

// Lazy build used by enable() and the argument setters. A clean program costs two tests, a dirty
// one is rebuilt, and a failed one stays failed until its configuration changes, so a render loop
// does not recompile and log the same error each frame.
bool Program::ensureBuilt() {
  if (!m_dirty && m_id) return true;
  if (m_failed) return false;  // reported once; setDefines/setIncludes clear it
  return build();
}

bool Program::enable() {
  if (!ensureBuilt()) return false;
  glUseProgram(m_id);
  return true;
}

void Program::disable() { glUseProgram(0); }

// Accepts "weights[]" for "weights". The pointer refers into m_uniforms and becomes invalid with
// the next build().
Program::UniformInfo const* Program::findUniform(std::string_view name) const {
  if (name.size() >= 2 && name.substr(name.size() - 2) == "[]") name.remove_suffix(2);
  auto it = m_uniforms.find(name);
  return it == m_uniforms.end() ? nullptr : &it->second;
}

bool Program::hasUniform(std::string_view name) const { return findUniform(name) != nullptr; }

// An unknown name yields {0, 0}; for arrays the second value is the number of elements.
std::pair<GLenum, int> Program::uniformType(std::string_view name) const {
  auto const* info = findUniform(name);
  return info ? std::pair<GLenum, int>{info->type, info->size} : std::pair<GLenum, int>{0, 0};
}

// Common path for values given by type, shape and raw data. The shape must match the uniform
// exactly, but the scalar type may differ: an int 3 set on a float uniform arrives as 3.0. A name
// that is not an active uniform returns false without a log line, since GLSL compilers drop unused
// uniforms. The glProgramUniform calls address m_id directly, so the program need not be enabled
// first.
bool Program::setUniform(std::string_view name, detail::Scalar kind, int rows, int cols, int count,
                         std::size_t scalarSize, void const* data) {
  using detail::Scalar;
  if (!ensureBuilt()) return false;
  UniformInfo const* info = findUniform(name);
  if (!info) return false;
  TypeShape shape{};
  // A sampler or image uniform holds its unit number, so it takes a single integer.
  if (isSamplerType(info->type) || isImageType(info->type)) {
    shape = {Scalar::Int, 1, 1};
  } else if (!shapeOf(info->type, shape)) {
    Log::warn("GL", "uniform \"{}\" has a type (0x{:04X}) that cannot be set by value", name, info->type);
    return false;
  }
  // No reshaping takes place: a 3x1 value for a vec4 is refused rather than padded.
  if (shape.rows != rows || shape.cols != cols) {
    Log::warn("GL", "uniform \"{}\" is {}x{}, the value is {}x{}", name, shape.rows, shape.cols, rows, cols);
    return false;
  }
  if (count > info->size) {
    Log::warn("GL", "uniform \"{}\" holds {} elements, {} given; the rest is dropped", name, info->size, count);
    count = info->size;
  }
  // Total scalars over all elements: two 3x3 matrices give 18.
  std::size_t const n = static_cast<std::size_t>(rows) * cols * count;
  GLint const loc = info->location;
  GLenum const t = info->type;
  switch (shape.kind) {
    case Scalar::Float: {
      std::vector<float> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = narrow<float>(readScalar(kind, scalarSize, data, i));
      switch (t) {
        case GL_FLOAT: glProgramUniform1fv(m_id, loc, count, v.data()); break;
        case GL_FLOAT_VEC2: glProgramUniform2fv(m_id, loc, count, v.data()); break;
        case GL_FLOAT_VEC3: glProgramUniform3fv(m_id, loc, count, v.data()); break;
        case GL_FLOAT_VEC4: glProgramUniform4fv(m_id, loc, count, v.data()); break;
        // GL_FALSE means column-major data, so matrix values have to be passed in that order. The
        // case labels must agree with shapeOf(); a type missing here returns false.
        case GL_FLOAT_MAT2: glProgramUniformMatrix2fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT3: glProgramUniformMatrix3fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT4: glProgramUniformMatrix4fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT2x3: glProgramUniformMatrix2x3fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT2x4: glProgramUniformMatrix2x4fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT3x2: glProgramUniformMatrix3x2fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT3x4: glProgramUniformMatrix3x4fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT4x2: glProgramUniformMatrix4x2fv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_FLOAT_MAT4x3: glProgramUniformMatrix4x3fv(m_id, loc, count, GL_FALSE, v.data()); break;
        default: return false;
      }
      break;
    }
    case Scalar::Double: {
      std::vector<double> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = readScalar(kind, scalarSize, data, i);
      switch (t) {
        case GL_DOUBLE: glProgramUniform1dv(m_id, loc, count, v.data()); break;
        case GL_DOUBLE_VEC2: glProgramUniform2dv(m_id, loc, count, v.data()); break;
        case GL_DOUBLE_VEC3: glProgramUniform3dv(m_id, loc, count, v.data()); break;
        case GL_DOUBLE_VEC4: glProgramUniform4dv(m_id, loc, count, v.data()); break;
        case GL_DOUBLE_MAT2: glProgramUniformMatrix2dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT3: glProgramUniformMatrix3dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT4: glProgramUniformMatrix4dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT2x3: glProgramUniformMatrix2x3dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT2x4: glProgramUniformMatrix2x4dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT3x2: glProgramUniformMatrix3x2dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT3x4: glProgramUniformMatrix3x4dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT4x2: glProgramUniformMatrix4x2dv(m_id, loc, count, GL_FALSE, v.data()); break;
        case GL_DOUBLE_MAT4x3: glProgramUniformMatrix4x3dv(m_id, loc, count, GL_FALSE, v.data()); break;
        default: return false;
      }
      break;
    }
    case Scalar::Int:
    case Scalar::Bool: {
      std::vector<GLint> v(n);
      for (std::size_t i = 0; i < n; ++i) {
        double const x = readScalar(kind, scalarSize, data, i);
        // For bool uniforms any nonzero value is true, so 0.4 counts as true. Integers are rounded
        // instead of truncated: under the default rounding mode 2.7 becomes 3 and 2.5 becomes 2.
        v[i] = shape.kind == Scalar::Bool ? (x != 0.0 ? 1 : 0) : narrow<GLint>(std::nearbyint(x));
      }
      // The integer, bool and sampler shapes have a single column, so the row count alone selects
      // the call.
      switch (rows) {
        case 1: glProgramUniform1iv(m_id, loc, count, v.data()); break;
        case 2: glProgramUniform2iv(m_id, loc, count, v.data()); break;
        case 3: glProgramUniform3iv(m_id, loc, count, v.data()); break;
        case 4: glProgramUniform4iv(m_id, loc, count, v.data()); break;
        default: return false;
      }
      break;
    }
    case Scalar::UInt: {
      std::vector<GLuint> v(n);
      // Rounding comes before clamping, so -0.3 and -5 both end at 0 instead of wrapping to a huge
      // number.
      for (std::size_t i = 0; i < n; ++i) v[i] = narrow<GLuint>(std::nearbyint(readScalar(kind, scalarSize, data, i)));
      switch (rows) {
        case 1: glProgramUniform1uiv(m_id, loc, count, v.data()); break;
        case 2: glProgramUniform2uiv(m_id, loc, count, v.data()); break;
        case 3: glProgramUniform3uiv(m_id, loc, count, v.data()); break;
        case 4: glProgramUniform4uiv(m_id, loc, count, v.data()); break;
        default: return false;
      }
      break;
    }
  }
  return checkError("setArgument", __FILE__, __LINE__) == GL_NO_ERROR;
}

bool Program::setArgument(std::string_view name, std::vector<bool> const& values) {
  // std::vector<bool> packs its bits and offers no array to point to, hence the copy into ints. An
  // empty list sets nothing and returns false.
  std::vector<int> ints(values.begin(), values.end());
  if (ints.empty()) return false;
  // Bool arrays are set through the int path; the shape check is the uniform's.
  return setUniform(name, detail::Scalar::Int, 1, 1, static_cast<int>(ints.size()), sizeof(int), ints.data());
}

// Gives a name a fixed unit on first use and returns the same one afterwards, so setting a texture
// again each frame does not use up units. `next` grows until unbindImages(true) resets it. Returns
// -1 once `limit` is reached; names that already have a unit keep working.
int Program::unitFor(std::string const& name, std::map<std::string, int>& units, int& next, int limit) {
  if (auto it = units.find(name); it != units.end()) return it->second;
  if (next >= limit) {
    Log::error("GL", "no texture unit left for \"{}\" ({} in use)", name, next);
    return -1;
  }
  units[name] = next;
  return next++;
}

// Binds the texture to the name's unit and stores that unit in the sampler uniform. An unknown
// name fails quietly, while a uniform of another type is logged. The binding stays in place until
// it is replaced or unbindImages() runs.
bool Program::setArgument(std::string_view name, Texture const& texture) {
  if (!ensureBuilt()) return false;
  UniformInfo const* info = findUniform(name);
  if (!info) return false;
  if (!isSamplerType(info->type)) {
    Log::warn("GL", "uniform \"{}\" is not a sampler", name);
    return false;
  }
  int const unit = unitFor(std::string(name), m_textureUnits, m_nextTextureUnit,
                           getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS));
  if (unit < 0) return false;
  glBindTextureUnit(static_cast<GLuint>(unit), texture.id());
  // Keyed by unit, so a new texture for the same name replaces the old entry.
  // ImageProgram::compute() reads this record to detect a target that is also an input.
  m_boundTextures[unit] = texture.id();
  glProgramUniform1i(m_id, info->location, unit);
  return true;
}

// The texture overload has to succeed first, because it assigns the unit that is looked up here.
// The unit is remembered so that unbindImages() also removes the sampler, which would otherwise
// override the parameters of the next texture bound there.
bool Program::setArgument(std::string_view name, Texture const& texture, Sampler const& sampler) {
  if (!setArgument(name, texture)) return false;
  int const unit = m_textureUnits[std::string(name)];
  sampler.bind(unit);
  m_boundSamplers.push_back(unit);
  return true;
}

// Image units are numbered separately from texture units, so both can start at 0. Level 0 is bound
// with the texture's own internal format. These bindings are not part of boundTextures().
bool Program::setImageArgument(std::string_view name, Texture const& texture, GLenum access) {
  if (!ensureBuilt()) return false;
  UniformInfo const* info = findUniform(name);
  if (!info) return false;
  if (!isImageType(info->type)) {
    Log::warn("GL", "uniform \"{}\" is not an image", name);
    return false;
  }
  int const unit = unitFor(std::string(name), m_imageUnits, m_nextImageUnit, getInt(GL_MAX_IMAGE_UNITS));
  if (unit < 0) return false;
  // Layered binding exposes all slices of a 3-D or array texture to the shader; 2-D and buffer
  // textures have a single layer.
  GLboolean const layered =
      texture.target() == TextureTarget::Texture2D || texture.target() == TextureTarget::TextureBuffer ? GL_FALSE
                                                                                                         : GL_TRUE;
  glBindImageTexture(static_cast<GLuint>(unit), texture.id(), 0, layered, 0, access, texture.internalFormat());
  glProgramUniform1i(m_id, info->location, unit);
  return checkError("setImageArgument", __FILE__, __LINE__) == GL_NO_ERROR;
}

// Clears the bindings made through the argument setters. With resetUnits false the names keep
// their units, so the uniforms stay valid and the textures just need to be set again. With true
// the numbering restarts, as build() needs for a new program. Image units are released in both
// cases, before their map may be cleared.
void Program::unbindImages(bool resetUnits) {
  for (auto const& [unit, id] : m_boundTextures) glBindTextureUnit(static_cast<GLuint>(unit), 0);
  for (int unit : m_boundSamplers) Sampler::unbind(unit);
  for (auto const& [name, unit] : m_imageUnits)
    glBindImageTexture(static_cast<GLuint>(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
  m_boundTextures.clear();
  m_boundSamplers.clear();
  if (resetUnits) {
    m_textureUnits.clear();
    m_imageUnits.clear();
    m_nextTextureUnit = 0;
    m_nextImageUnit = 0;
  }
}

// One id per occupied unit, so a texture set under two names appears twice.
std::vector<GLuint> Program::boundTextures() const {
  std::vector<GLuint> ids;
  for (auto const& [unit, id] : m_boundTextures) ids.push_back(id);
  return ids;
}

// Enables the program first, building it if needed, and leaves it enabled. Arguments have to be
// set before the call.
bool Program::dispatch(int groupsX, int groupsY, int groupsZ) {
  if (!enable()) return false;
  glDispatchCompute(static_cast<GLuint>(groupsX), static_cast<GLuint>(groupsY), static_cast<GLuint>(groupsZ));
  return checkError("dispatch", __FILE__, __LINE__) == GL_NO_ERROR;
}

}  // namespace Tessarin::GL
