#include "base/TessarinCTXRayDataRepository.h"

#include "Core/Cryptography.h"
#include "Core/Log.h"
#include "base/XRayDataNames.h"
#include "Resources/EmbeddedResources.h"

#include <optional>
#include <string>
#include <unordered_set>

namespace Tessarin::CT {

namespace {

using XRayData::kMaterials;
using XRayData::kSpectrumVoltages;

std::string spectrumName(int kV) { return "Spectrum_kV" + std::to_string(kV) + "_anodeAngle7_dE1.bin"; }

// Every listed name is answered by contains; the data of an entry comes from the generated
// table, and a listed entry without stored data in this build fails its query with an error line.
class Repository_TessarinCTXRayData : public Resource::Repository {
public:
  explicit Repository_TessarinCTXRayData(std::span<Resources::EmbeddedEntry const> stored)
      : m_resources(Resources::makeTable(stored)), m_key(Resources::resourceKey()) {
    for (char const* material : kMaterials) addName(std::string("MuRho_") + material + ".bin");
    for (int kV : kSpectrumVoltages) addName(spectrumName(kV));
    for (auto const& name : Resources::sortedNames(m_resources)) addName(name);
    Resource::addRepository(this);
  }
  // Leave the registry before the tables go (see Repository_TessarinCT).
  ~Repository_TessarinCTXRayData() override { Resource::removeRepository(this); }

  std::string name() const override { return "TessarinCTXRayData"; }

  bool contains(std::string_view const& name) const override { return m_listed.find(name) != m_listed.end(); }

  std::optional<ByteBuffer> query(std::string_view const& name) const override {
    if (!contains(name)) return std::nullopt;
    if (m_resources.find(name) == m_resources.end()) {
      if (Log::isAccepted(Log::Error, Resources::kLogCategory))
        Log::log(Log::Error, Resources::kLogCategory,
                 "No data stored for resource " + std::string(name) + " from repository " + this->name(), {}, -1);
      return std::nullopt;
    }
    return Resources::query(m_resources, m_key, name, this->name());
  }

  /// In list order: materials, spectra, then any further stored entry.
  std::vector<std::string> entryNames() const override { return m_names; }

private:
  void addName(std::string name) {
    if (m_listed.insert(name).second) m_names.push_back(std::move(name));
  }

  Resources::Table m_resources;
  std::optional<Cryptography::Key> m_key;
  std::vector<std::string> m_names;
  std::unordered_set<std::string, Resources::StringHash, std::equal_to<>> m_listed;
};

Repository_TessarinCTXRayData repositoryInstance(Resources::xrayDataResources());

}  // namespace

Resource::Repository const& xrayDataRepository() { return repositoryInstance; }

std::unique_ptr<Resource::Repository> makeXRayDataRepository(std::span<Resources::EmbeddedEntry const> stored) {
  return std::make_unique<Repository_TessarinCTXRayData>(stored);
}

std::span<char const* const> xrayDataMaterials() { return kMaterials; }

std::span<int const> xrayDataSpectrumVoltages() { return kSpectrumVoltages; }

}  // namespace Tessarin::CT
