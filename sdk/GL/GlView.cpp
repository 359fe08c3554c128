/*
 * Draws 2-D and 3-D scenes into an offscreen framebuffer and reads the pixels back into memory.
 * GlView::render runs the fixed sequence: fit the target to the view size, let the subclass set
 * the camera, draw its background, then the added objects, and read back. The slice view paints
 * its image sets as background through the textured-quad renderer, while the volume view supplies
 * just an orbit camera. Camera, viewport, zoom and pan live in the view, and drawing code reads
 * the matrices from its view state, so the camera must be set before anything is drawn.
 */
#include "GL/GlView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlObject.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/Mask.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin {

// Owns the GL names of one framebuffer and its two renderbuffers, along with the size they were
// allocated for. GL names can only be deleted with a context current, so without one the
// destructor makes no GL calls.
struct GlView::Target {
  GLuint fbo = 0, color = 0, depth = 0;
  int width = 0, height = 0;
  ~Target() {
    if (!GL::Context::current()) return;
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (color) glDeleteRenderbuffers(1, &color);
    if (depth) glDeleteRenderbuffers(1, &depth);
  }
};

// Sizes are kept at 1 or more, here and in resize(), because the cameras divide width by height.
GlView::GlView(int width, int height) : m_width(std::max(1, width)), m_height(std::max(1, height)) {
  m_state.setViewport(0, 0, m_width, m_height);
}

GlView::~GlView() = default;

// Touches no GL objects, so it needs no context; render() notices the new size and replaces its
// target.
void GlView::resize(int width, int height) {
  m_width = std::max(1, width);
  m_height = std::max(1, height);
  m_state.setViewport(0, 0, m_width, m_height);
}

void GlView::addObject(GlObject* object) {
  if (object && !hasObject(object)) m_objects.push_back(object);
}

void GlView::removeObject(GlObject* object) { std::erase(m_objects, object); }

bool GlView::hasObject(GlObject const* object) const {
  return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
}

Eigen::AlignedBox3d GlView::sceneBounds() const {
  Eigen::AlignedBox3d b;
  // Stays an empty box when nothing visible has bounds, which fitToScene() tests for.
  for (GlObject* o : m_objects) {
    if (!o->visible() && !o->alwaysVisible()) continue;
    Eigen::AlignedBox3d ob = o->bounds();
    if (!ob.isEmpty()) b.extend(ob);
  }
  return b;
}

void GlView::zoomAt(double factor, Eigen::Vector2d const& ndc) {
  double const zoom = std::clamp(m_zoom * factor, 0.05, 100.0);
  // Taken from the clamped zoom, so at a limit f is 1 and the pan does not drift.
  double const f = zoom / m_zoom;
  // Solves for the pan that keeps the point fixed. From zoom 1 and pan 0, factor 2 at x = 0.5
  // gives pan 0.5 - 2 * 0.5 = -0.5, and the point lands at 2 * 0.5 - 0.5 = 0.5 again.
  m_pan = ndc - f * (ndc - m_pan);
  m_zoom = zoom;
}

void GlView::panBy(Eigen::Vector2d const& ndc) { m_pan += ndc; }

void GlView::resetNavigation() {
  m_zoom = 1;
  m_pan.setZero();
}

Eigen::Matrix4d GlView::navigated(Eigen::Matrix4d const& projection) const {
  Eigen::Matrix4d n = Eigen::Matrix4d::Identity();
  n(0, 0) = n(1, 1) = m_zoom;
  // Times w: a shift in normalised device units, perspective or not.
  n(0, 3) = m_pan.x();
  n(1, 3) = m_pan.y();
  // Multiplied from the left, so zoom and pan act on the projection's result and need not know
  // which camera made it.
  return n * projection;
}

void GlView::drawObjects() {
  // A copy is sorted so that m_objects keeps the order of adding, which the stable sort uses among
  // objects of equal rendering order.
  std::vector<GlObject*> ordered(m_objects);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](GlObject const* a, GlObject const* b) { return a->renderingOrder() < b->renderingOrder(); });
  for (GlObject* o : ordered)
    if (o->visible() || o->alwaysVisible()) o->draw(*this);
}

void GlView::render() {
  if (!GL::Context::current()) {
    Log::error("GL", "No OpenGL context is current: the view is not drawn");
    return;
  }
  // The target is made on the first render and again after a size change; otherwise it is reused.
  if (!m_target || m_target->width != m_width || m_target->height != m_height) {
    m_target = std::make_unique<Target>();
    m_target->width = m_width;
    m_target->height = m_height;
    glGenFramebuffers(1, &m_target->fbo);
    glGenRenderbuffers(1, &m_target->color);
    glGenRenderbuffers(1, &m_target->depth);
    glBindRenderbuffer(GL_RENDERBUFFER, m_target->color);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, m_width, m_height);
    glBindRenderbuffer(GL_RENDERBUFFER, m_target->depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, m_width, m_height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, m_target->fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_target->color);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_target->depth);
  }
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, m_target->fbo);
  m_state.setViewport(0, 0, m_width, m_height);
  // Comes after the viewport is set and before any drawing, as the background and the objects take
  // their matrices from the view state.
  updateCamera();
  m_state.viewport().apply();
  glClearColor(static_cast<float>(m_background[0]), static_cast<float>(m_background[1]),
               static_cast<float>(m_background[2]), 1.f);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  drawBackground();
  drawObjects();
  glDisable(GL_BLEND);
  glFinish();
  std::vector<unsigned char> raw(static_cast<std::size_t>(m_width) * m_height * 4);
  // Rows are packed without padding, so each takes exactly width * 4 bytes, as the copy below
  // assumes.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  m_image.resize(raw.size());
  std::size_t const row = static_cast<std::size_t>(m_width) * 4;
  // GL returns the bottom row first, so rows are copied in reverse: with height 3, output row 0
  // comes from raw row 2.
  for (int y = 0; y < m_height; ++y)
    std::copy_n(raw.data() + (m_height - 1 - y) * row, row, m_image.data() + y * row);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  GL::checkError("GlView::render", __FILE__, __LINE__);
}

// Keeps a full copy of the state and a reference to the view, so the view must outlive the guard.
GlView::ViewStateGuard::ViewStateGuard(GlView const& view) : m_view(view), m_saved(view.viewState()) {}

GlView::ViewStateGuard::~ViewStateGuard() {
  m_view.viewState() = m_saved;
  // Assigning the state restores the values held by the view; the viewport is also GL state and
  // has to be applied again.
  if (GL::Context::current()) m_saved.viewport().apply();
}

// --- image quads -----------------------------------------------------------------------------------
namespace {
GLuint compileShader(GLenum type, char const* source) {
  GLuint s = glCreateShader(type);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  return s;
}
char const* kQuadVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex;
uniform mat4 mvp;
out vec2 vTex;
void main() { gl_Position = mvp * vec4(position, 1.0); vTex = tex; })";
// Maps lo..hi linearly to 0..1 and clamps: with lo 0 and hi 200, a value of 50 gives 0.25. The
// lower bound on the divisor avoids dividing by zero when lo equals hi; a pixel of just that value
// then gives 0. The option's alpha multiplies the colour's own, and the blending enabled in
// render() uses the product.
char const* kQuadFragment = R"(#version 330 core
in vec2 vTex;
uniform sampler2D image;
uniform sampler2D lut;
uniform int useLut;
uniform float lo;
uniform float hi;
uniform float alpha;
out vec4 fragColor;
void main() {
  float r = texture(image, vTex).r;
  if (isnan(r)) discard;  // outside the frame's mask
  float v = clamp((r - lo) / max(hi - lo, 1e-20), 0.0, 1.0);
  vec4 c = useLut != 0 ? texture(lut, vec2(v, 0.5)) : vec4(v, v, v, 1.0);
  fragColor = vec4(c.rgb, c.a * alpha);
})";
}  // namespace

// GL names used by one renderer. They stay 0 until the first draw, so a renderer can be
// constructed without a context; the destructor deletes whatever was made if a context is current.
struct GlSliceRendererImage::Impl {
  GLuint program = 0, texture = 0, lut = 0, vao = 0, vbo = 0;
  ~Impl() {
    if (!GL::Context::current()) return;
    if (program) glDeleteProgram(program);
    if (texture) glDeleteTextures(1, &texture);
    if (lut) glDeleteTextures(1, &lut);
    if (vbo) glDeleteBuffers(1, &vbo);
    if (vao) glDeleteVertexArrays(1, &vao);
  }
};

GlSliceRendererImage::GlSliceRendererImage(bool interpolate) : m_impl(std::make_unique<Impl>()), m_interpolate(interpolate) {}
GlSliceRendererImage::~GlSliceRendererImage() = default;

bool GlSliceRendererImage::draw(GlView const& view, SharedImageSet const& set, DisplayOptions2d const& options,
                                Slice const& slice, int frame) {
  SharedImage* image = set.get(frame);
  MemImage* mem = image ? image->mem() : nullptr;
  // A missing frame or one without a CPU image ends here, before any GL state is touched.
  if (!mem) return false;
  Impl& d = *m_impl;
  // The program stands for the whole set of GL objects: they are all created together on the first
  // draw and reused afterwards.
  if (!d.program) {
    GLuint vs = compileShader(GL_VERTEX_SHADER, kQuadVertex), fs = compileShader(GL_FRAGMENT_SHADER, kQuadFragment);
    d.program = glCreateProgram();
    glAttachShader(d.program, vs);
    glAttachShader(d.program, fs);
    glLinkProgram(d.program);
    // GL keeps attached shaders alive until the program goes, so they can be flagged for deletion
    // right after linking.
    glDeleteShader(vs);
    glDeleteShader(fs);
    glGenTextures(1, &d.texture);
    glGenTextures(1, &d.lut);
    glGenVertexArrays(1, &d.vao);
    glGenBuffers(1, &d.vbo);
  }
  ImageDescriptor const& desc = image->descriptor();
  int const w = desc.width(), h = desc.height();
  std::vector<float> pixels(static_cast<std::size_t>(w) * h);
  float lo = 0, hi = 0;
  bool anyFinite = false;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Only the first channel of the first slice is shown.
      float v = static_cast<float>(mem->valueAt(x, y, 0, 0));
      pixels[static_cast<std::size_t>(y) * w + x] = v;
      // NaN marks pixels left undrawn (outside a mask, or beside a volume's oblique slice).
      if (!std::isfinite(v)) continue;
      // The first finite value seeds both ends of the range; without any, lo and hi stay 0.
      if (!anyFinite) lo = hi = v;
      anyFinite = true;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // A positive window replaces the data range: level 100 and window 50 show 75 to 125. Zero or
  // less keeps the minimum and maximum found above, which were taken before masking, so the mask
  // does not change the contrast.
  if (options.p_window.value() > 0) {
    lo = static_cast<float>(options.p_level.value() - options.p_window.value() / 2);
    hi = static_cast<float>(options.p_level.value() + options.p_window.value() / 2);
  }
  // Masking mode 1 draws only the pixels inside the frame's mask; the others become NaN and are discarded.
  if (std::shared_ptr<Mask> const mask = options.maskingMode() == 1 ? image->mask() : nullptr) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float& v = pixels[static_cast<std::size_t>(y) * w + x];
        // The mask receives the pixel's value along with its position, so its verdict may depend
        // on both.
        if (mask->maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f(v, 0, 0, 0)) == 0)
          v = std::numeric_limits<float>::quiet_NaN();
      }
  }
  bool const useLut = !options.transferFunction().empty();
  if (useLut) {
    std::vector<float> table(256 * 4);
    for (int i = 0; i < 256; ++i) {
      // Dividing by 255 makes entry 0 the colour at 0.0 and entry 255 the colour at 1.0.
      Eigen::Vector4d const c = options.transferFunction().evaluate(i / 255.0);
      for (int k = 0; k < 4; ++k) table[std::size_t(i) * 4 + std::size_t(k)] = static_cast<float>(c[k]);
    }
    // The lookup table goes to texture unit 1, matching the `lut` uniform set below, while the
    // image uses unit 0.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, d.lut);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 256, 1, 0, GL_RGBA, GL_FLOAT, table.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Back to unit 0, or binding the image texture next would displace the table on unit 1.
    glActiveTexture(GL_TEXTURE0);
  }
  glBindTexture(GL_TEXTURE_2D, d.texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // The pixels are uploaded anew on each draw, so changes in the data, window or mask need no
  // tracking.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, w, h, 0, GL_RED, GL_FLOAT, pixels.data());
  GLint const filter = m_interpolate ? GL_LINEAR : GL_NEAREST;
  // The filter has to be set: GL's default minifying filter expects mipmaps, and this texture has
  // none.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

  Eigen::Matrix4d placement = slice.matrix;
  // The slice matrix acts first, then the image's pose carries the result into the world.
  if (!m_ignoreMatrix) placement = image->matrixToWorld() * placement;
  float quad[4][5];
  // Corner order for a triangle strip: the two lower corners, then the two upper ones.
  double const corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (int i = 0; i < 4; ++i) {
    Eigen::Vector4d p = placement * Eigen::Vector4d(corners[i][0] * slice.halfWidth, corners[i][1] * slice.halfHeight, 0, 1);
    for (int k = 0; k < 3; ++k) quad[i][k] = static_cast<float>(p[k]);
    // Brings the corner from -1..1 to 0..1. With textureU0 0.25 and textureU1 0.5, the left
    // corners sample at 0.25 and the right ones at 0.5, so the quad shows just that strip.
    double const u = (corners[i][0] + 1) / 2;
    quad[i][3] = static_cast<float>(slice.textureU0 + u * (slice.textureU1 - slice.textureU0));  // row 0 first
    quad[i][4] = static_cast<float>((corners[i][1] + 1) / 2);
  }
  glBindVertexArray(d.vao);
  glBindBuffer(GL_ARRAY_BUFFER, d.vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
  glEnableVertexAttribArray(0);
  // Each vertex is five floats, three of position and two of texture coordinates; the attribute
  // numbers match the locations in the vertex shader.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(float), nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
  glUseProgram(d.program);
  Eigen::Matrix4f mvp = view.viewState().modelViewProjection().cast<float>();
  // Eigen stores matrices by column, as GL expects, so no transpose is requested.
  glUniformMatrix4fv(glGetUniformLocation(d.program, "mvp"), 1, GL_FALSE, mvp.data());
  glUniform1f(glGetUniformLocation(d.program, "lo"), lo);
  glUniform1f(glGetUniformLocation(d.program, "hi"), hi);
  glUniform1f(glGetUniformLocation(d.program, "alpha"), static_cast<float>(options.p_alpha.value()));
  glUniform1i(glGetUniformLocation(d.program, "image"), 0);
  glUniform1i(glGetUniformLocation(d.program, "lut"), 1);
  glUniform1i(glGetUniformLocation(d.program, "useLut"), useLut ? 1 : 0);
  glActiveTexture(GL_TEXTURE0);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  if (useLut) {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
  }
  glUseProgram(0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return true;
}

// --- 2-D view --------------------------------------------------------------------------------------
GlSlice::Entry const* GlSlice::top() const {
  // Searches from the back, because later sets are painted over earlier ones. The returned pointer
  // refers into m_data and is only good until the data is replaced.
  for (auto it = m_data.rbegin(); it != m_data.rend(); ++it) {
    if (!it->first) continue;
    SharedImage* img = it->first->get(-1);
    if (img && img->descriptor().size()[2] <= 1) return &*it;
  }
  return nullptr;
}

void GlSliceView::updateCamera() {
  double ex = 100, ey = 100;
  if (GlSlice::Entry const* top = m_slice.top()) {
    if (SharedImage* img = top->first->get(-1)) {
      Eigen::Vector3d e = img->descriptor().extent();
      ex = e[0];
      ey = e[1];
    }
  }
  double const aspect = static_cast<double>(width()) / height();
  double hw = ex / 2, hh = ey / 2;
  // Enlarges one half extent until the ratio matches the view, so the whole image fits
  // undistorted. A 200 x 100 mm image in a square view has hw 100 and hh 50; their ratio 2 is not
  // below 1, so hh becomes 100.
  if (hw / hh < aspect) hw = hh * aspect;
  else hh = hw / aspect;
  Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
  p(0, 0) = 1 / hw;
  p(1, 1) = -1 / hh;  // row 0 of the image at the top
  // Shrinks depth so that z within +-10000 stays inside the clip range.
  p(2, 2) = -1e-4;
  viewState().setProjection(navigated(p));
  // The quads are drawn around the origin without their pose, so world coordinates already are
  // millimetres from the centre.
  viewState().setModelView(Eigen::Matrix4d::Identity());
}

void GlSliceView::drawBackground() {
  // Sets are painted in list order, each over the one before. One renderer serves them all, as
  // each draw uploads its own pixels.
  for (auto const& [set, options] : m_slice.data()) {
    if (!set) continue;
    SharedImage* img = set->get(-1);
    if (!img || img->descriptor().size()[2] > 1) continue;  // 2-D frames only; volumes go to the MPR views
    if (!m_renderer) {
      m_renderer = std::make_unique<GlSliceRendererImage>(false);
      // With the image's pose applied, the quad could land away from the origin this view's camera
      // looks at.
      m_renderer->setIgnoreMatrix(true);
    }
    Eigen::Vector3d e = img->descriptor().extent();
    Slice s;
    s.halfWidth = e[0] / 2;
    s.halfHeight = e[1] / 2;
    DisplayOptions2d defaults;
    m_renderer->draw(*this, *set, options ? *options : defaults, s, -1);
  }
}

// --- 3-D view --------------------------------------------------------------------------------------
void GlVolumeView::setCamera(Eigen::Vector3d const& center, double distance, double azimuth, double elevation) {
  m_center = center;
  m_distance = distance;
  m_azimuth = azimuth;
  m_elevation = elevation;
  // Stops updateCamera() from replacing this camera with an automatic fit.
  m_fitted = true;
}

void GlVolumeView::fitToScene() {
  Eigen::AlignedBox3d b = sceneBounds();
  // An empty scene leaves m_fitted as it was, so a view not yet fitted tries again at the next
  // updateCamera().
  if (b.isEmpty()) return;
  m_center = b.center();
  // Half the diagonal is the radius of a sphere around the bounds; the minimum keeps the distance
  // above zero for a single point.
  double const r = std::max(1e-3, 0.5 * b.diagonal().norm());
  // At r / sin(15 degrees) the sphere just touches a cone of that half angle, and 1.1 leaves a
  // margin: radius 100 gives a distance of about 425. The angle must match the one in
  // updateCamera().
  m_distance = 1.1 * r / std::sin(15.0 * M_PI / 180.0);
  m_fitted = true;
}

void GlVolumeView::updateCamera() {
  if (!m_fitted) fitToScene();
  double const az = m_azimuth * M_PI / 180, el = m_elevation * M_PI / 180;
  // Direction from the centre to the eye: both angles 0 look from +x, and elevation 90 looks from
  // +z.
  Eigen::Vector3d dir(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
  Eigen::Vector3d eye = m_center + m_distance * dir;
  Eigen::Vector3d f = (m_center - eye).normalized();
  // Within about 8 degrees of vertical, the z axis is nearly parallel to the view direction and
  // the cross product below would degenerate, so y serves as up.
  Eigen::Vector3d up = std::abs(f.z()) > 0.99 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitZ();
  Eigen::Vector3d s = f.cross(up).normalized();
  Eigen::Vector3d u = s.cross(f);
  Eigen::Matrix4d mv = Eigen::Matrix4d::Identity();
  // The rows are the camera's right, up and backward axes; the last column moves the eye to the
  // origin.
  mv.block<1, 3>(0, 0) = s.transpose();
  mv.block<1, 3>(1, 0) = u.transpose();
  mv.block<1, 3>(2, 0) = -f.transpose();
  mv(0, 3) = -s.dot(eye);
  mv(1, 3) = -u.dot(eye);
  mv(2, 3) = f.dot(eye);
  // The clip planes scale with the distance: 500 gives 5 and 5000.
  double const n = m_distance * 0.01, fa = m_distance * 10, aspect = static_cast<double>(width()) / height();
  double const t = 1 / std::tan(15.0 * M_PI / 180.0);
  Eigen::Matrix4d p = Eigen::Matrix4d::Zero();
  p(0, 0) = t / aspect;
  p(1, 1) = t;
  // These two entries map depth -n to -1 and -fa to 1 after the division by w, which the next
  // entry makes equal to -z.
  p(2, 2) = -(fa + n) / (fa - n);
  p(2, 3) = -2 * fa * n / (fa - n);
  p(3, 2) = -1;
  viewState().setProjection(navigated(p));
  viewState().setModelView(mv);
}

}  // namespace Tessarin
