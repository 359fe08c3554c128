#pragma once
// Gives the host the user-interface controller of this plug-in's algorithms: a first-match table from
// algorithm class to controller (the default parameter panel with its flags, the loader controller, or a
// dedicated controller). Rows whose dedicated controller is not built yet give the default controller.
#include "Lib/Plugin/AlgorithmControllerFactory.h"

#include <vector>

namespace Tessarin::CT {

class CTAlgorithmControllerFactory : public AlgorithmControllerFactory {
public:
  /// One row of the table: the class it matches (an instance of a derived class matches too) and what it makes.
  struct Row {
    char const* algorithmClass;
    bool (*matches)(Algorithm*);
    AlgorithmController* (*make)(Algorithm*);
  };

  CTAlgorithmControllerFactory();
  ~CTAlgorithmControllerFactory() override;
  /// The controller of the first row the algorithm matches; null for null or an algorithm of no row.
  AlgorithmController* create(Algorithm* algorithm) const override;
  static std::vector<Row> const& rows();
};

}  // namespace Tessarin::CT
