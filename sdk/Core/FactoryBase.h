#pragma once
// Common base of the host's named factories (algorithms, controllers, data annotations).
#include <string>

namespace Tessarin {

class FactoryBase {
public:
  /// `listed`: whether the factory's entries are offered to the user (menus, listings).
  FactoryBase(std::string name, bool listed);
  virtual ~FactoryBase();
  FactoryBase(FactoryBase const&) = delete;
  FactoryBase& operator=(FactoryBase const&) = delete;

  std::string const& name() const { return m_name; }
  bool listed() const { return m_listed; }

private:
  std::string m_name;
  bool m_listed;
};

}  // namespace Tessarin
