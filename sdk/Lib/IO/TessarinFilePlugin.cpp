/*
 * Supplies do-nothing defaults for the optional plug-in hooks, so a format overrides just the ones
 * it needs; the null from customPropertiesToSave means that the item has no extra properties.
 */
#include "Lib/IO/TessarinFilePlugin.h"

#include "Core/Properties.h"

namespace Tessarin {

std::unique_ptr<Properties> TessarinFilePlugin::customPropertiesToSave(Data const*) const { return nullptr; }
void TessarinFilePlugin::loadCustomProperties(Data*, Properties const&) {}
void TessarinFilePlugin::applyFlipToEnsureConsistency(Data*) {}
void TessarinFilePlugin::beginBlockWrite(std::ostream&) {}
void TessarinFilePlugin::endBlockWrite(std::ostream&) {}
void TessarinFilePlugin::beginBlockRead(std::istream&) {}
void TessarinFilePlugin::endBlockRead(std::istream&) {}
void TessarinFilePlugin::setBlockType(unsigned int) {}

}  // namespace Tessarin
