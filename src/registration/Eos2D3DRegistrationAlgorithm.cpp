#include "registration/Eos2D3DRegistrationAlgorithm.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "io/ConvertToConeBeamData.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.XRay2D3DRegistration.Algorithm";

std::unique_ptr<SharedImageSet> checked(std::unique_ptr<SharedImageSet> set) {
  if (!set) throw std::runtime_error("the image pair could not be converted to cone-beam projections");
  return set;
}
}  // namespace

std::unique_ptr<SharedImageSet> Eos2D3DRegistrationAlgorithm::convert(SharedImageSet const& pair) {
  auto firstSet = [](OwningDataList& out, bool needImageSet) -> std::unique_ptr<SharedImageSet> {
    for (std::unique_ptr<Data>& d : out.extractAll()) {
      auto* s = dynamic_cast<SharedImageSet*>(d.get());
      if (!s || (needImageSet && s->kind() != Data::IMAGESET)) continue;
      d.release();
      return std::unique_ptr<SharedImageSet>(s);
    }
    return nullptr;
  };
  ConeBeamMetadata const* md = nullptr;
  for (DataComponentBase* c : pair.components().components())
    if ((md = dynamic_cast<ConeBeamMetadata const*>(c))) break;
  std::unique_ptr<SharedImageSet> result;
  if (md && md->geometry().useFanBeam) {
    // The conversion only reads its input (it copies the frames).
    ConvertToConeBeamData conv(const_cast<SharedImageSet&>(pair));
    conv.compute();
    OwningDataList out = conv.takeOutput();
    result = firstSet(out, false);
    // The conversion copies the geometry only. The intensity model says whether the frames are photon counts
    // (i0 above 0) or line integrals: without it the DRRs are line integrals compared with counts, and the
    // registration runs away from the pose.
    if (ConeBeamMetadata* converted = result ? ConeBeamMetadata::get(*result) : nullptr) {
      converted->p_intensityMode = md->p_intensityMode.value();
      converted->p_globalScaling = md->p_globalScaling.value();
      converted->p_i0 = md->p_i0.value();
    }
  } else {
    // The pair's own frames, not copies: the converted set shares their pixels (until the driver's `prepare`).
    std::unique_ptr<SharedImageSet> frames = pair.clone(SharedImageSet::ShareImages);
    ConvertToConeBeamData conv(*frames);
    conv.p_loadAsEOS = true;
    conv.setInputsExpendable(true);
    conv.compute();
    OwningDataList out = conv.takeOutput();
    result = firstSet(out, true);
  }
  if (!result) Log::error(kCategory, "The image pair could not be converted to cone-beam projections");
  return result;
}

Eos2D3DRegistrationAlgorithm::Eos2D3DRegistrationAlgorithm(SharedImageSet const& pair, SharedImageSet& volume)
    : XRay2D3DRegistrationAlgorithm(checked(convert(pair)), volume) {
  pair.signalSelectionChanged.connect(this, [this, &pair] { shots().setSelection(pair.selection()); });
  std::vector<MemImage const*> pairPixels;
  for (int i = 0; i < pair.size(); ++i) pairPixels.push_back(pair.get(i)->mem());
  std::vector<int> shared;
  for (int i = 0; i < shots().size(); ++i)
    if (MemImage const* m = shots().get(i)->mem(); m && std::count(pairPixels.begin(), pairPixels.end(), m) > 0)
      shared.push_back(i);
  // The shots get pixels of their own before any work on them, so that an edit of the pair in place does not
  // reach them (nor a registration reach the pair).
  setDataPreparation([this, shared] {
    for (int i : shared) {
      SharedImage* frame = shots().get(i);
      std::unique_ptr<SharedImage> own = frame ? frame->clone() : nullptr;
      std::shared_ptr<MemImage> pixels = own ? own->sharedMem() : nullptr;
      if (!pixels) {
        Log::error(kCategory, "The frames of the image pair could not be copied");
        return false;
      }
      frame->assign(std::move(pixels));
    }
    return true;
  });
}

Eos2D3DRegistrationAlgorithm::~Eos2D3DRegistrationAlgorithm() = default;

bool Eos2D3DRegistrationAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  SharedImageSet* volume = data.getImage(Data::VOLUMESET, Data::CT);
  if (!volume) volume = data.getImage(Data::VOLUME, Data::CT);
  if (!volume) return false;
  SharedImageSet* pair = data.getImage(Data::IMAGESET, Data::NA);
  if (!pair || pair->size() != 2) return false;
  if (out) *out = new Eos2D3DRegistrationAlgorithm(*pair, *volume);
  return true;
}

}  // namespace Tessarin::CT
