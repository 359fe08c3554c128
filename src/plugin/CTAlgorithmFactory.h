#pragma once
// The plug-in's algorithm factory: the host lists, offers, tests and creates the library's
// algorithms through it. The constructor registers, in the order of `registrationTable()`, every
// algorithm class of the library under its id ("CT." + id) and menu path, with no attributes
// and no presets. Each algorithm's creator and compatibility test come from its static
// createCompatible (Lib/AlgorithmFactory.h).
// Tests: tests/plugin/CTAlgorithmFactoryTest.cpp.
#include "Lib/AlgorithmFactory.h"

#include <span>
#include <string>

namespace Tessarin::CT {

class CTAlgorithmFactory : public AlgorithmFactory {
public:
  /// One row of the registration table. `registerInto` is null for a row whose algorithm class the
  /// library does not hold yet; such a row is skipped and keeps its place for when it arrives.
  struct Registration {
    char const* id;
    char const* menuPath;
    void (*registerInto)(AlgorithmFactory& factory, std::string id, std::string menuPath);
  };

  CTAlgorithmFactory();
  ~CTAlgorithmFactory() override;

  /// All rows in registration order.
  static std::span<Registration const> registrationTable();
};

}  // namespace Tessarin::CT
