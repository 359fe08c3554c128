#include "gui/GuiRegistration.h"

#include "GL/GlObject.h"
#include "Lib/ImageDescriptor.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/Views.h"
#include "gui/ConeBeamDataDisplayHandler.h"
#include "gui/GlProjectiveObject.h"

namespace Tessarin::CT::Gui {

void registerDisplayHandlers() {
  DataDisplayHandlerFactory::get().registerHandler(ConeBeamDataDisplayHandler::kId,
                                                   [] { return std::make_unique<ConeBeamDataDisplayHandler>(); });
}

// The creators wrap the first GL object given; the data is the projection set when it is an image set.
void registerGlObjects() {
  GlObjectFactory::get().registerType("GlProjectiveObject", [](Data* data, std::vector<GlObject*> const& objects)
                                                                -> std::unique_ptr<GlObject> {
    if (objects.empty() || !objects.front()) return nullptr;
    if (auto* set = dynamic_cast<SharedImageSet*>(data)) return std::make_unique<GlProjectiveObject>(*objects.front(), *set);
    return std::make_unique<GlProjectiveObject>(*objects.front(), ImageDescriptor(), Eigen::Matrix4d::Identity());
  });
  GlObjectFactory::get().registerType("GlProjectiveAnnotation", [](Data* data, std::vector<GlObject*> const& objects)
                                                                    -> std::unique_ptr<GlObject> {
    auto* annotation = objects.empty() ? nullptr : dynamic_cast<GlAnnotation*>(objects.front());
    if (!annotation) return nullptr;
    if (auto* set = dynamic_cast<SharedImageSet*>(data)) return std::make_unique<GlProjectiveAnnotation>(*annotation, *set);
    return std::make_unique<GlProjectiveAnnotation>(*annotation, ImageDescriptor(), Eigen::Matrix4d::Identity());
  });
}

}  // namespace Tessarin::CT::Gui
