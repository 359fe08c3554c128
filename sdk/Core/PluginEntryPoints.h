#pragma once
// The three C entry points through which the host identifies a plug-in library and gets its
// plug-in object. A library defines them once, in a unit compiled only into the shared library:
//
//   extern "C" TESSARIN_PLUGIN_EXPORT Tessarin::PluginBase* tessarinCreatePlugin();
//   extern "C" TESSARIN_PLUGIN_EXPORT char const* tessarinPluginId();
//   extern "C" TESSARIN_PLUGIN_EXPORT char const* const tessarinPluginDescriptor;
#include "Core/PluginAutoRegistrationGuard.h"
#include "Core/PluginBase.h"
#include "Core/PluginDescriptor.h"

#define TESSARIN_PLUGIN_EXPORT __attribute__((visibility("default")))

namespace Tessarin::PluginEntryPoints {
inline constexpr char const createSymbol[] = "tessarinCreatePlugin";
inline constexpr char const idSymbol[] = "tessarinPluginId";
inline constexpr char const descriptorSymbol[] = "tessarinPluginDescriptor";

using CreateFunction = PluginBase* (*)();
using IdFunction = char const* (*)();
}  // namespace Tessarin::PluginEntryPoints

/// Defines the three entry points and the auto-registration guard for a plug-in class `Class`
/// with a static `id()` and a default constructor.
#define TESSARIN_DEFINE_PLUGIN_ENTRY_POINTS(Class)                                                   \
  extern "C" TESSARIN_PLUGIN_EXPORT ::Tessarin::PluginBase* tessarinCreatePlugin() { return new Class; } \
  extern "C" TESSARIN_PLUGIN_EXPORT char const* tessarinPluginId() { return Class::id(); }          \
  extern "C" TESSARIN_PLUGIN_EXPORT char const* const tessarinPluginDescriptor =                     \
      ::Tessarin::PluginDescriptor::text;                                                           \
  namespace {                                                                                        \
  ::Tessarin::PluginAutoRegistrationGuard const tessarinPluginGuard(&Class::id);                     \
  }
