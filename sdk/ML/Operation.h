#pragma once
// Base of the operations of the host's machine-learning pipelines, built by name from the operation factory
// (ML/OperationFactory.h). An operation is configured through the parameters it registers (in registration
// order) and changes one data item in place per call.
//
// process(DataItem&) hands the image set of every image-based element to processImages and stores the set
// it returns; which elements take part is fixed by the processing policy:
//   EverythingButLabels (0)  elements not tagged as target;
//   Everything (1)           every image-based element;
//   OnlyLabels (2)           target elements only;
// and, when a field filter is set, only elements of those names. Key-point elements go to processPoints.
//
// Errors while processing are thrown as OperationException with the text "[ML.<name>] <message>"
// (throwOperationError); the log category of an operation is "ML.<name>". A cancelled progress object (setProgress)
// stops an operation between elements, frames and steps with OperationCancelled. Tests: tests/sdk/ML/OperationTest.
#include "Core/Random.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tessarin {
class ParameterBase;
class Progress;
class Properties;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::ML {

class DataItem;
class KeypointSet;
class SISBasedElement;

/// Thrown by an operation that rejects its configuration or input; the message says why.
class OperationException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Thrown by an operation that stopped because its progress object was cancelled (a Ctrl-C, a SIGTERM).
class OperationCancelled : public OperationException {
public:
  using OperationException::OperationException;
};

/// Where an operation computes. Default leaves every image where it is; Cpu keeps only the CPU copies of
/// its inputs, Gpu uploads them, so the expression engine runs there.
enum class ComputingDevice : int { Default = 0, Cpu = 1, Gpu = 2 };

class Operation {
public:
  enum ProcessingPolicy : int { EverythingButLabels = 0, Everything = 1, OnlyLabels = 2 };

  explicit Operation(std::string name = "Operation", ProcessingPolicy policy = EverythingButLabels);
  Operation(Operation const&) = delete;
  Operation& operator=(Operation const&) = delete;
  virtual ~Operation();

  /// The full class name ("XRayFixtureOperation"); the log category is "ML." + name.
  std::string const& name() const { return m_name; }

  /// Changes the item in place (see the header comment).
  virtual void process(DataItem& item);
  /// The set as processImages leaves it (null stays null).
  virtual std::shared_ptr<SharedImageSet> process(std::shared_ptr<SharedImageSet> input);
  virtual std::shared_ptr<KeypointSet> process(std::shared_ptr<KeypointSet> input);

  /// About how many bytes process(item) allocates at its peak with the current parameters (0: no estimate).
  /// Hosts compare it with the free memory before they run the operation.
  virtual double estimatedBytes(DataItem const& item) const {
    (void)item;
    return 0.0;
  }

  /// Every registered parameter reads itself from the tree, in registration order. True when accepted; a
  /// parameter's error propagates as its exception.
  virtual bool configure(Properties const& properties);
  /// Every registered parameter written into one tree.
  virtual Properties configuration() const;

  virtual void setProcessingPolicy(ProcessingPolicy policy) { m_policy = policy; }
  ProcessingPolicy processingPolicy() const { return m_policy; }
  /// Restarts the operation's random generator from the seed (seedRandomStream(seed)).
  virtual void seedRandomEngine(unsigned int seed);
  /// Restarts the generator from a 64-bit seed; an operation that owns another one seeds it with
  /// Random::deriveSeed of its own seed, so their draws are independent.
  virtual void seedRandomStream(std::uint64_t seed);
  Random::Generator& randomGenerator() const { return m_random; }
  virtual void setComputingDevice(ComputingDevice device) { m_device = device; }
  ComputingDevice computingDevice() const { return m_device; }
  /// When set, warnOperationUnexpectedBehaviour throws instead of logging.
  virtual void setErrorOnUnexpectedBehaviour(bool error) { m_errorOnUnexpectedBehaviour = error; }
  bool errorOnUnexpectedBehaviour() const { return m_errorOnUnexpectedBehaviour; }
  virtual bool doesNotModifyInput() const { return false; }
  virtual bool supportsInversion() const { return false; }
  virtual void setRecordIdentifier(std::string const& identifier) { m_recordIdentifier = identifier; }
  std::string const& recordIdentifier() const { return m_recordIdentifier; }
  virtual bool allowChannelBatchOnGPU() const { return false; }

  /// Only elements of these names take part in process(DataItem&); none: every element.
  void setActiveFields(std::optional<std::set<std::string>> fields) { m_fields = std::move(fields); }
  std::optional<std::set<std::string>> const& activeFields() const { return m_fields; }

  /// Appends a parameter to the ordered list that configure and configuration use; twice does nothing.
  void registerParameter(ParameterBase* parameter);
  void unregisterParameter(ParameterBase* parameter);
  std::vector<ParameterBase*> const& parameters() const { return m_parameters; }

  /// Throws OperationException("[ML." + name + "] " + message).
  [[noreturn]] void throwOperationError(std::string const& message) const;

  /// The progress object whose cancellation stops the operation between its frames and steps (none: never).
  /// It is handed on to the algorithms the operation runs.
  void setProgress(Progress* progress) { m_progress = progress; }
  Progress* progress() const { return m_progress; }
  bool cancelled() const;
  /// Throws OperationCancelled ("[ML.<name>] Cancelled") once the progress object is cancelled.
  void throwIfCancelled() const;

protected:
  /// The images of one element; the default returns the input unchanged.
  virtual std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) const;
  virtual std::shared_ptr<KeypointSet> processPoints(std::shared_ptr<KeypointSet> input) const;

  /// The image-based elements of the item that process(DataItem&) hands to processImages, in item order.
  std::vector<SISBasedElement*> imageElementsToProcess(DataItem const& item) const;
  /// A null pointer or a set without images.
  bool inputIsEmptyOrNull(std::shared_ptr<SharedImageSet> const& input) const;
  /// Moves the set's images to the computing device (see ComputingDevice).
  void prepareInputForDevice(SharedImageSet& set) const;
  /// Logs the message as a warning in "ML.<name>", or throws it when errors on unexpected behaviour are on.
  void warnOperationUnexpectedBehaviour(std::string const& message) const;
  bool useGPU() const { return m_device == ComputingDevice::Gpu; }

private:
  std::string m_name;
  ProcessingPolicy m_policy;
  ComputingDevice m_device = ComputingDevice::Default;
  bool m_errorOnUnexpectedBehaviour = false;
  std::string m_recordIdentifier;
  std::optional<std::set<std::string>> m_fields;
  std::vector<ParameterBase*> m_parameters;
  mutable Random::Generator m_random;
  Progress* m_progress = nullptr;
};

}  // namespace Tessarin::ML
