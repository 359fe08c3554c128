/*
 * Resamples an item's images onto one shared square grid and turns the direction vectors to match.
 * The work runs in three stages: direction memory and images are collected and checked, the grid
 * is built and every set resampled into a local list, and then the results are swapped in and the
 * vectors turned in place. Keep anything that can throw ahead of the swap, or a failure would
 * leave the item half converted.
 */
#include "ml/XRaySamplingOperation.h"

#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/DataItem.h"

#include <complex>
#include <numbers>
#include <vector>

namespace Tessarin::CT {

XRaySamplingOperation::XRaySamplingOperation() : ML::Operation("XRaySamplingOperation", ML::Operation::Everything) {
  // A NaN grid would be resampled and then fail at saving, naming no key.
  p_rotation.accept(ValueRange::finite());
  p_centerTex.accept(ValueRange::between(0, 1));
  // A factor of 0 or less would give the grid a zero or negative pixel spacing.
  p_sideStretching.accept(ValueRange::above(0));
}
XRaySamplingOperation::~XRaySamplingOperation() = default;

void XRaySamplingOperation::process(ML::DataItem& item) {
  std::string const& fieldName = p_directionFieldName.value();
  std::shared_ptr<ML::DataElement> direction = fieldName.empty() ? nullptr : item.get(fieldName);
  if (!fieldName.empty() && !direction) throwOperationError("Missing direction field");
  auto* field = dynamic_cast<ML::VectorElement*>(direction.get());
  if (direction && !field) throwOperationError("Direction field must be a vector element");
  // The CPU copies are made now: one that cannot be had stops the call before any image is replaced.
  std::vector<TypedImage<float>*> directions;
  if (field && field->sis())
    for (int i = 0; i < field->sis()->size(); ++i) {
      SharedImage* image = field->sis()->get(i);
      if (!image || image->descriptor().pixelType() != PixelType::Float)
        throwOperationError("Direction field must be of type float");
      TypedImage<float>* mem = image->typedMem<float>();
      if (!mem) throwOperationError("Direction field cannot be read into memory");
      // Each image is either added or ends the call, so directions[i] stays in step with image i
      // of the field's set; the last loop relies on this to mark the right image dirty.
      directions.push_back(mem);
    }

  auto const& fields = activeFields();
  std::vector<ML::ImageElement*> images;
  for (auto const& [name, element] : item.elements()) {
    if (fields && !fields->count(name)) continue;
    if (name == fieldName) continue;
    if (auto* image = dynamic_cast<ML::ImageElement*>(element.get()); image && image->sis() && image->sis()->size() > 0)
      images.push_back(image);
  }
  if (images.empty()) throwOperationError("No image elements found in input data item");

  SharedImageSet const& first = *images.front()->sis();
  ImageDescriptorWorld grid = first.get(-1)->descriptorWorld();
  int const w = grid.size().x(), h = grid.size().y();
  Eigen::Vector3d const s0 = grid.spacing();
  Eigen::Vector2d const k = p_sideStretching.value();
  grid.setDimensions(w, w, grid.size().z());
  grid.setSpacing(Eigen::Vector3d(s0.x() * k.x(), s0.y() * k.y(), s0.z()), grid.isMetric());
  Eigen::Vector2d const e0(w * s0.x(), h * s0.y());
  Eigen::Vector2d const e1(w * s0.x() * k.x(), w * s0.y() * k.y());
  // Only spare extent can be shifted into. With w = 100, h = 50, unit spacing and k = (0.5, 0.5),
  // e0 - e1 is (50, 0), so a centre of (1, 0.5) moves the grid by (25, 0). Where the new grid is
  // larger than the image, the shift is 0.
  Eigen::Vector2d const offset =
      (p_centerTex.value() - Eigen::Vector2d(0.5, 0.5)).cwiseProduct((e0 - e1).cwiseMax(Eigen::Vector2d::Zero()));
  // The offset is taken in the first image's own frame: the grid's pose already holds its placement.
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  // t maps p to R * p + offset, so the rotation does not swing the offset round.
  t.block<3, 3>(0, 0) = Pose::eulerToMat(0.0, 0.0, p_rotation.value());
  t.block<3, 1>(0, 3) = Eigen::Vector3d(offset.x(), offset.y(), 0.0);
  grid.setMatrixToWorld(grid.matrixToWorld() * t);

  std::vector<std::shared_ptr<SharedImageSet>> resampled;
  for (ML::ImageElement* e : images) {
    // Every frame of every element gets the same grid, whatever its own size or placement.
    std::vector<ImageDescriptorWorld> grids(std::size_t(e->sis()->size()), grid);
    std::shared_ptr<SharedImageSet> r = m_resampler.resample(*e->sis(), grids, false);
    if (!r) throwOperationError("Failed to resample image");
    resampled.push_back(std::move(r));
  }

  // Nothing fails from here on.
  for (std::size_t i = 0; i < images.size(); ++i) images[i]->setSis(std::move(resampled[i]));
  if (!field) return;
  float const theta = static_cast<float>(p_rotation.value() / 180.0 * std::numbers::pi);
  std::complex<float> const turn = theta == 0.f ? std::complex<float>(1.f, 0.f)
                                                : std::complex<float>(std::cos(theta), std::sin(theta));
  std::complex<float> const back = std::conj(turn);
  for (std::size_t i = 0; i < directions.size(); ++i) {
    float* v = directions[i]->pointer();
    // An odd last value has no partner and stays as it is.
    std::size_t const pairs = directions[i]->elementCount() / 2;
    for (std::size_t p = 0; p < pairs; ++p) {
      std::complex<float> z(v[2 * p], v[2 * p + 1]);
      // At 90 degrees back is -i: a pair (1, 0) becomes (0, -1) among the first three and (-1, 0)
      // after them.
      z = p < 3 ? z * back : (z * back) * back;
      v[2 * p] = z.real();
      v[2 * p + 1] = z.imag();
    }
    field->sis()->get(int(i))->setDirtyMem();
  }
  std::shared_ptr<ML::DataElement> kept = item.pop(fieldName);
  item.set(fieldName, std::move(kept));
}

}  // namespace Tessarin::CT
