#pragma once
// What the plug-in's registration steps register of gui/, callable without Qt's headers.
namespace Tessarin::CT::Gui {

/// "Tessarin.CT.ConeBeamDataDisplayHandler" with the host's display-handler factory.
void registerDisplayHandlers();
/// "GlProjectiveObject" and "GlProjectiveAnnotation" with the host's GL-object factory. Their creators need an
/// image set as data (the frames to project through): without one they make nothing and log why.
void registerGlObjects();

}  // namespace Tessarin::CT::Gui
