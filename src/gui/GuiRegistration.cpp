#include "gui/GuiRegistration.h"

#include "Core/Log.h"
#include "GL/GlObject.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/Views.h"
#include "gui/ConeBeamDataDisplayHandler.h"
#include "gui/GlProjectiveObject.h"

namespace Tessarin::CT::Gui {

void registerDisplayHandlers() {
  DataDisplayHandlerFactory::get().registerHandler(ConeBeamDataDisplayHandler::kId,
                                                   [] { return std::make_unique<ConeBeamDataDisplayHandler>(); });
}

// The creators wrap the first GL object given and project it through the frames of the data, which must be an
// image set: without one there is no geometry to project through (an empty image would map the whole world onto
// one point), so nothing is made and the caller is told why.
void registerGlObjects() {
  auto projectionSet = [](Data* data, char const* type) -> SharedImageSet* {
    auto* set = dynamic_cast<SharedImageSet*>(data);
    if (!set)
      Log::error("CT.GlProjectiveObject", "A {} needs the projection set it draws through; {}", type,
                 data ? "the data given is not an image set" : "no data was given");
    return set;
  };
  GlObjectFactory::get().registerType("GlProjectiveObject", [projectionSet](Data* data, std::vector<GlObject*> const& objects)
                                                                -> std::unique_ptr<GlObject> {
    if (objects.empty() || !objects.front()) return nullptr;
    auto* set = projectionSet(data, "GlProjectiveObject");
    return set ? std::make_unique<GlProjectiveObject>(*objects.front(), *set) : nullptr;
  });
  GlObjectFactory::get().registerType("GlProjectiveAnnotation", [projectionSet](Data* data, std::vector<GlObject*> const& objects)
                                                                    -> std::unique_ptr<GlObject> {
    auto* annotation = objects.empty() ? nullptr : dynamic_cast<GlAnnotation*>(objects.front());
    if (!annotation) return nullptr;
    auto* set = projectionSet(data, "GlProjectiveAnnotation");
    return set ? std::make_unique<GlProjectiveAnnotation>(*annotation, *set) : nullptr;
  });
}

}  // namespace Tessarin::CT::Gui
