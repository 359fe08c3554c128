#pragma once
// A randomised form of one owned operation: each process call draws u in [0, 1) (a double, which never
// rounds to 1) from the wrapper's own generator and acts only when u < "probability", so 0 never acts and
// 1 always does. Acting, it copies its field filter and computing device to the wrapped operation, lets the
// derived class draw the wrapped parameters (randomizeOperation) and hands the item on; a skipped call
// changes nothing.
//
// Random streams: the wrapped operation draws from its own generator (a metal wire, for instance), seeded
// with Random::deriveSeed(seed, kWrappedStream) when the wrapper is seeded with `seed`; an unseeded wrapper
// counts as seeded with 0. So the wrapped operation never repeats the wrapper's draws, and one seed still
// fixes both.
//
// configure: a key that names only a wrapper parameter goes to the wrapper, one that names only a wrapped
// parameter to the wrapped operation, any other key to both; a false answer of the wrapped operation stops
// before the wrapper's own parameters are read. configuration: the wrapped operation's, without the
// randomised parameters, merged with the wrapper's own. Settings (policy, seed, device, error flag) reach
// both. setRandomizedParameters makes the listed wrapped parameters optional. Tests: tests/ml/RandomOperationsTest.
#include "ml/AdvancedParameter.h"

#include "Core/Properties.h"
#include "Core/ScopeGuard.h"
#include "ML/DataItem.h"
#include "ML/Operation.h"

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace Tessarin::ML {

template <typename Op>
class RandomOperation : public Operation {
public:
  RandomOperation(std::string const& name, std::unique_ptr<Op> wrapped, double probability)
      : Operation(name, wrapped ? wrapped->processingPolicy() : Everything), m_wrapped(std::move(wrapped)) {
    if (!m_wrapped) throw std::invalid_argument("RandomOperation needs an operation to wrap");
    p_probability = probability;
    // A chance: NaN or -1 would never act and 2 always, silently.
    p_probability.accept(ValueRange::between(0, 1));
    seedRandomStream(0);
  }
  ~RandomOperation() override { m_randomized.clear(); }

  AdvancedParameter<double> p_probability{"probability", 1.0, this, ParamRequired::No};

  Op& wrapped() { return *m_wrapped; }
  Op const& wrapped() const { return *m_wrapped; }

  /// The sub-stream id of the wrapped operation's generator.
  static constexpr std::uint64_t kWrappedStream = 1;

  void process(DataItem& item) override {
    if (drawForItem(item)) m_wrapped->process(item);
  }
  /// The draws of one process call without the wrapped operation's work: whether it acts on the item and,
  /// when it does, the wrapped parameters (set on the wrapped operation). True when it acts.
  bool drawForItem(DataItem const& item) {
    double const u = randomGenerator().getUniform();
    if (!(u < p_probability.value())) return false;
    m_wrapped->setActiveFields(activeFields());
    m_wrapped->setComputingDevice(computingDevice());
    randomizeOperation(item);
    return true;
  }
  using Operation::process;

  bool configure(Properties const& properties) override {
    // The shares are unread copies whose marks come back, so that a key neither side reads stays unread and a
    // strict host refuses it as it does for a plain operation.
    Properties forWrapped = properties.copyUnread();
    for (ParameterBase const* p : parameters())
      if (!hasName(m_wrapped->parameters(), p->name())) forWrapped.removeParam(p->name());
    bool ok = false;
    {
      Utils::ScopeGuard back([&] { properties.takeReadMarks(forWrapped); });
      ok = m_wrapped->configure(forWrapped);
    }
    if (!ok) return false;
    Properties forSelf = properties.copyUnread();
    for (ParameterBase const* p : m_wrapped->parameters())
      if (!hasName(parameters(), p->name())) forSelf.removeParam(p->name());
    Utils::ScopeGuard back([&] { properties.takeReadMarks(forSelf); });
    return Operation::configure(forSelf);
  }

  Properties configuration() const override {
    Properties out = m_wrapped->configuration();
    for (ParameterBase const* p : m_randomized) {
      Properties one;
      p->configuration(&one);
      for (auto const& key : one.paramNames()) out.removeParam(key);
    }
    out.copyFrom(Operation::configuration());
    return out;
  }

  void setProcessingPolicy(ProcessingPolicy policy) override {
    Operation::setProcessingPolicy(policy);
    m_wrapped->setProcessingPolicy(policy);
  }
  void seedRandomEngine(unsigned int seed) override { seedRandomStream(seed); }
  void seedRandomStream(std::uint64_t seed) override {
    Operation::seedRandomStream(seed);
    m_wrapped->seedRandomStream(Random::deriveSeed(seed, kWrappedStream));
  }
  void setComputingDevice(ComputingDevice device) override {
    Operation::setComputingDevice(device);
    m_wrapped->setComputingDevice(device);
  }
  void setErrorOnUnexpectedBehaviour(bool error) override {
    Operation::setErrorOnUnexpectedBehaviour(error);
    m_wrapped->setErrorOnUnexpectedBehaviour(error);
  }
  bool doesNotModifyInput() const override { return m_wrapped->doesNotModifyInput(); }
  double estimatedBytes(DataItem const& item) const override { return m_wrapped->estimatedBytes(item); }

  /// The wrapped parameters whose values are drawn for every item: they become optional and are left out
  /// of the configuration.
  void setRandomizedParameters(std::unordered_set<ParameterBase*> const& parameters) {
    if (&parameters != &m_randomized) m_randomized = parameters;
    for (ParameterBase* p : m_randomized) {
      Properties one;
      p->configuration(&one);
      for (auto const& key : one.paramNames()) one.setParamAttributes(key, "required: false");
      p->configure(&one);
    }
  }
  std::unordered_set<ParameterBase*> const& randomizedParameters() const { return m_randomized; }

protected:
  /// Draws for one element; nothing here.
  virtual void randomizeOperation(DataElement const* element) { (void)element; }
  /// Draws for the item: by default for its first non-target image element, else its first non-target
  /// element, else its first element.
  virtual void randomizeOperation(DataItem const& item) {
    auto const& fields = activeFields();
    DataElement const* image = nullptr;
    DataElement const* other = nullptr;
    DataElement const* any = nullptr;
    for (auto const& [name, element] : item.elements()) {
      if (!element || (fields && !fields->count(name))) continue;
      if (!any) any = element.get();
      if (element->isTarget()) continue;
      if (!other) other = element.get();
      if (!image && element->kind() == DataElement::Kind::Image) image = element.get();
    }
    DataElement const* chosen = image ? image : other ? other : any;
    if (!chosen) warnOperationUnexpectedBehaviour("Could not find a relevant data to randomize the random operation.");
    randomizeOperation(chosen);
  }

private:
  static bool hasName(std::vector<ParameterBase*> const& list, std::string const& name) {
    for (ParameterBase const* p : list)
      if (p->name() == name) return true;
    return false;
  }

  std::unique_ptr<Op> m_wrapped;
  std::unordered_set<ParameterBase*> m_randomized;
};

}  // namespace Tessarin::ML
