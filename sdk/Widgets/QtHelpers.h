#pragma once
// Small Qt helpers shared by the host's widgets.
#include <QIcon>

#include <string>
#include <vector>

namespace Tessarin::QtHelpers {

/// An icon of the host's icon set in 16, 24, 32 and 48 pixels; the first name the set knows
/// wins ("IconAdd", "IconRemove"). An empty icon when none is known.
QIcon generateMultiSizeIcon(std::vector<std::string> const& names);

}  // namespace Tessarin::QtHelpers
