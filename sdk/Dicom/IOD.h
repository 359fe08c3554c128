#pragma once
// Base of the objects that read one DICOM information object (IOD) into the data model.
//
// The import (DicomImport.h) makes one IOD per dataset through the registry, then asks it for its frames
// (loadFrames), lets the first IOD of a series order and group the frames of all its datasets
// (sortAndGroupFrames: one group per image of the set, in set order), loads each frame's pixels
// (loadFrameData), gives each descriptor its index in the set and finally calls loadFrameProperties once
// per image, in set order. Errors of the IOD's modules reach the IOD's own recorder.
#include "Dicom/Element.h"
#include "Dicom/Error.h"
#include "Dicom/Module.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Tessarin {
class MemImage;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::Dicom {

class IOD;

struct FrameDescriptor {
  IOD* iod = nullptr;
  /// Frame number within the IOD's pixel data, from 0.
  int frameNumber = 0;
  /// Image-to-world pose of the frame; used when hasPose is set.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  bool hasPose = false;
  /// Index of the image in the set being filled; assigned by the import before loadFrameProperties.
  int index = -1;
};

using FrameGroup = std::vector<FrameDescriptor>;

class IOD : public ModuleList, public ElementList, public ErrorRecorder {
public:
  IOD(DcmDataset& dataset, std::string sopClassUid);
  ~IOD() override;

  DcmDataset& dataset() const { return *m_dataset; }
  std::string const& sopClassUid() const { return m_sopClassUid; }
  /// Also passes every error of the module on to this IOD.
  void addModule(Module const& module) override;

  virtual std::vector<FrameDescriptor> loadFrames();
  /// Default: one group per descriptor, in input order.
  virtual std::vector<FrameGroup> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const;
  /// The pixels of one frame, or null (an error registered).
  virtual std::unique_ptr<MemImage> loadFrameData(FrameDescriptor const& frame);
  virtual void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set);
  /// Checks every module and the IOD's own elements.
  virtual void checkErrors(bool ignoreMissing);

private:
  DcmDataset* m_dataset;
  std::string m_sopClassUid;
};

}  // namespace Tessarin::Dicom
