/*
 * Drives an operation over a data item and holds the state derived operations share: parameters,
 * random generator, device and progress. For an item, process picks the image elements by field
 * filter and policy, replaces each set with what processImages returns, and then treats the key
 * points. The overloads for a bare set or key-point set go straight to the virtual hooks, without
 * filter, policy or cancellation check.
 */
#include "ML/Operation.h"

#include "ML/DataItem.h"
#include "ML/OperationFactory.h"

#include "Core/Log.h"
#include "Core/Parameter.h"
#include "Core/Properties.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>

namespace Tessarin::ML {

Operation::Operation(std::string name, ProcessingPolicy policy) : m_name(std::move(name)), m_policy(policy) {}
Operation::~Operation() = default;

std::vector<SISBasedElement*> Operation::imageElementsToProcess(DataItem const& item) const {
  std::vector<SISBasedElement*> out;
  for (auto const& [name, element] : item.elements()) {
    // No filter lets every name through, whereas a filter holding an empty set of names selects
    // nothing.
    if (m_fields && !m_fields->count(name)) continue;
    // The cast also yields null for a null element, so such entries are skipped along with key
    // points.
    auto* images = dynamic_cast<SISBasedElement*>(element.get());
    if (!images) continue;
    bool const target = images->isTarget();
    if ((m_policy == EverythingButLabels && target) || (m_policy == OnlyLabels && !target)) continue;
    out.push_back(images);
  }
  return out;
}

void Operation::process(DataItem& item) {
  // The elements are held while they are processed, whatever processImages does to the item.
  std::vector<std::shared_ptr<DataElement>> held;
  for (auto const& [name, element] : item.elements()) held.push_back(element);
  // The list is complete before the first call, so image elements added during the loop are not
  // processed in this run.
  for (SISBasedElement* images : imageElementsToProcess(item)) {
    throwIfCancelled();
    // Each result is stored at once; a cancellation or error at a later element leaves the earlier
    // ones already changed.
    images->setSis(processImages(images->sis()));
  }
  throwIfCancelled();
  // Key points obey the field filter only; neither the policy nor the target tag is consulted.
  for (auto const& [name, element] : item.elements()) {
    if (m_fields && !m_fields->count(name)) continue;
    if (auto* points = dynamic_cast<KeypointsElement*>(element.get()))
      points->setKeypoints(processPoints(points->keypoints()));
  }
}

std::shared_ptr<SharedImageSet> Operation::process(std::shared_ptr<SharedImageSet> input) {
  return processImages(std::move(input));
}

std::shared_ptr<KeypointSet> Operation::process(std::shared_ptr<KeypointSet> input) {
  return processPoints(std::move(input));
}

bool Operation::configure(Properties const& properties) {
  // If a parameter throws, those registered before it keep their new values.
  for (ParameterBase* p : m_parameters) p->configure(&properties);
  return true;
}

Properties Operation::configuration() const {
  Properties p;
  for (ParameterBase const* parameter : m_parameters) parameter->configuration(&p);
  return p;
}

// Goes through the virtual 64-bit form, so an operation overriding that one is reached by both
// calls.
void Operation::seedRandomEngine(unsigned int seed) { seedRandomStream(seed); }
void Operation::seedRandomStream(std::uint64_t seed) { m_random.reseed(seed); }

void Operation::registerParameter(ParameterBase* parameter) {
  // Refusing null here lets configure and configuration dereference every entry unchecked.
  if (!parameter) return;
  if (std::find(m_parameters.begin(), m_parameters.end(), parameter) != m_parameters.end()) return;
  m_parameters.push_back(parameter);
}

void Operation::unregisterParameter(ParameterBase* parameter) {
  m_parameters.erase(std::remove(m_parameters.begin(), m_parameters.end(), parameter), m_parameters.end());
}

void Operation::throwOperationError(std::string const& message) const {
  throw OperationException("[ML." + m_name + "] " + message);
}

bool Operation::cancelled() const { return m_progress && m_progress->wasCanceled(); }

void Operation::throwIfCancelled() const {
  if (cancelled()) throw OperationCancelled("[ML." + m_name + "] Cancelled");
}

std::shared_ptr<SharedImageSet> Operation::processImages(std::shared_ptr<SharedImageSet> input) const { return input; }
std::shared_ptr<KeypointSet> Operation::processPoints(std::shared_ptr<KeypointSet> input) const { return input; }

bool Operation::inputIsEmptyOrNull(std::shared_ptr<SharedImageSet> const& input) const {
  return !input || input->empty();
}

void Operation::prepareInputForDevice(SharedImageSet& set) const {
  // Default returns before touching any image. For the other devices a failed move is only logged,
  // and the loop goes on with the next image.
  if (m_device == ComputingDevice::Default) return;
  for (int i = 0; i < set.size(); ++i) {
    SharedImage* image = set.get(i);
    if (!image) continue;
    if (m_device == ComputingDevice::Gpu) {
      if (!image->gl())
        Log::warn("ML." + m_name, "Image {} could not be moved to the GPU; it is processed on the CPU", i);
    } else if (image->hasGl() && !image->makeExclusive(Image::Memory)) {
      Log::warn("ML." + m_name, "Image {} could not be moved to the CPU", i);
    }
  }
}

void Operation::warnOperationUnexpectedBehaviour(std::string const& message) const {
  // The throwing call never returns, so the message is either thrown or logged, not both.
  if (m_errorOnUnexpectedBehaviour) throwOperationError(message);
  Log::warn("ML." + m_name, "{}", message);
}

OperationFactory& getCppOperationFactory() {
  // Built on the first call and shared by all callers, so code running during static
  // initialisation can already register with it.
  static OperationFactory factory;
  return factory;
}

}  // namespace Tessarin::ML
