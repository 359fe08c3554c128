#pragma once
// The smallest processing unit of a pipeline: one list of data in, one list of data out.
#include "reconstruction/Status.h"

namespace Tessarin {
class DataList;
}

namespace Tessarin::CT {

class Block {
public:
  virtual ~Block() = default;
  /// The default block does nothing and answers NotHandled.
  virtual Status runBlock(DataList& /*in*/, DataList& /*out*/) { return NotHandled; }
};

}  // namespace Tessarin::CT
