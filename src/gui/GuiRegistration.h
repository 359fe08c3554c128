#pragma once
// What the plug-in's registration steps register of gui/, callable without Qt's headers.
namespace Tessarin::CT::Gui {

/// "Tessarin.CT.ConeBeamDataDisplayHandler" with the host's display-handler factory.
void registerDisplayHandlers();
/// "GlProjectiveObject" and "GlProjectiveAnnotation" with the host's GL-object factory.
void registerGlObjects();

}  // namespace Tessarin::CT::Gui
