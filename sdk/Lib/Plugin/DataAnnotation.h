#pragma once
// Base of the annotations a plug-in attaches to data shown by the host.
namespace Tessarin {

class DataAnnotation {
public:
  DataAnnotation();
  virtual ~DataAnnotation();
  DataAnnotation(DataAnnotation const&) = delete;
  DataAnnotation& operator=(DataAnnotation const&) = delete;
};

}  // namespace Tessarin
