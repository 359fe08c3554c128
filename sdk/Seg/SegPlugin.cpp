/*
 * Supplies the plug-in's fixed identity strings and an init() that does no work and returns 0.
 */
#include "Seg/SegPlugin.h"

namespace Tessarin::Seg {

char const* SegPlugin::id() { return "Tessarin.Seg"; }
std::string SegPlugin::author() const { return "Tessarin GmbH"; }
std::string SegPlugin::description() const { return "Image segmentation"; }
int SegPlugin::init() { return 0; }

}  // namespace Tessarin::Seg
