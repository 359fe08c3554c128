#pragma once
// Base of the objects that read one DICOM information object (IOD) into the data model.
namespace Tessarin::Dicom {

class IOD {
public:
  virtual ~IOD();
};

}  // namespace Tessarin::Dicom
