#pragma once
// The integer-list parameter, compiled once here (IntListParameter.cpp) for every operation that uses it.
#include "Core/Parameter.h"

#include <vector>

extern template class Tessarin::Parameter<std::vector<int>>;
