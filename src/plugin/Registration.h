#pragma once
// The registration steps of CTPlugin::init, in the order init runs them. Each fills one host
// registry (or one family of named-type factories) with what this library provides.
namespace Tessarin::CT::Registration {

/// "Tessarin.CT.ConeBeamDataDisplayHandler" with the host's display-handler factory.
void registerDisplayHandlers();
/// The pose-link handler of cone-beam data.
void registerPoseLinkHandlers();
/// The DICOM container factory, then the loader IODs by SOP class UID.
void registerDicomComponents();
/// Projector, problems and solvers into their CT::Factory instances.
void registerCTFrameworkComponents();
/// The geometry generators into the generator factory.
void registerGeometryGenerators();
/// "GlProjectiveObject" and "GlProjectiveAnnotation" with the host's GL object factory.
void registerGlObjects();
/// The data components with the host's data-component factory.
void registerDataComponents();
/// The machine-learning operations with ML::getCppOperationFactory().
void registerMLOperations();

}  // namespace Tessarin::CT::Registration
