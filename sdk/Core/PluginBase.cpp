#include "Core/PluginBase.h"

namespace Tessarin {

PluginBase::PluginBase() = default;
PluginBase::~PluginBase() = default;

std::string PluginBase::author() const { return {}; }
std::string PluginBase::description() const { return {}; }
std::vector<std::string> PluginBase::dependencies() const { return {}; }
void PluginBase::setApplicationController(ApplicationController&) {}
std::string PluginBase::state() const { return {}; }

}  // namespace Tessarin
