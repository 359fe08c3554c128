/*
 * Stores a factory's name and listing flag, both fixed at construction.
 */
#include "Core/FactoryBase.h"

#include <utility>

namespace Tessarin {

FactoryBase::FactoryBase(std::string name, bool listed) : m_name(std::move(name)), m_listed(listed) {}

FactoryBase::~FactoryBase() = default;

}  // namespace Tessarin
