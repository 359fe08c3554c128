/*
 * Keeps one process-wide function pointer per GPU entry point and forwards calls to it. The
 * setters store a pointer atomically; the forwarding functions load it, test it for null and call
 * it. A null pointer gives the same false as an implementation that declines, so callers handle
 * one fallback case.
 */
#include "Lib/ImageMath/GlRuntime.h"

#include <atomic>

namespace Tessarin::ImageMath::internal {

namespace {
std::atomic<GlAssigner> g_assigner{nullptr};
std::atomic<GlReducer> g_reducer{nullptr};
std::atomic<GlMaskedAssigner> g_maskedAssigner{nullptr};
}  // namespace

void setGlAssigner(GlAssigner assigner) { g_assigner.store(assigner); }
void setGlReducer(GlReducer reducer) { g_reducer.store(reducer); }
void setGlMaskedAssigner(GlMaskedAssigner assigner) { g_maskedAssigner.store(assigner); }

bool assignGlMasked(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr,
                    std::array<bool, 4> const& mask, int layoutChannels) {
  // Loaded once into a local, so the null test and the call use the same pointer even if a setter
  // runs in between.
  GlMaskedAssigner a = g_maskedAssigner.load();
  return a && a(target, image, expr, mask, layoutChannels);
}

bool assignGl(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr) {
  GlAssigner a = g_assigner.load();
  return a && a(target, image, expr);
}

bool reduceGl(GlExprInterface const& expr, char const* operation, Eigen::VectorXd& result,
              std::vector<Eigen::Vector4i>* positions) {
  GlReducer r = g_reducer.load();
  return r && r(expr, operation, result, positions);
}

}  // namespace Tessarin::ImageMath::internal
