/*
 * Emits the template code that the header's extern declaration promises to its includers.
 */
#include "ml/IntListParameter.h"

template class Tessarin::Parameter<std::vector<int>>;
