// Tube spectra: stored tables and generation through the Python plug-in's interpreter.
#include "simulation/spectral/Spectral.h"

#include "Core/Log.h"
#include "Core/PluginManager.h"
#include "Core/Resource.h"
#include "base/TessarinCTXRayDataRepository.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "python/PythonPlugin.h"

#include <charconv>
#include <map>
#include <regex>
#include <string_view>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Tessarin::CT::Spectral {

namespace {

// Links the repository's object into every program that uses these functions: its instance
// registers itself, and nothing else refers to it outside the plug-in.
[[maybe_unused]] Resource::Repository const& g_xrayData = xrayDataRepository();

// The float values of the first image of an entry of `variables`, or false.
bool readBack(PythonInterpreter::Variables const& variables, char const* name, std::vector<float>& values) {
  auto it = variables.find(name);
  auto set = it == variables.end() ? nullptr : std::dynamic_pointer_cast<SharedImageSet>(it->second);
  SharedImage* image = set && set->size() > 0 ? set->get(0) : nullptr;
  MemImage const* mem = image ? image->mem() : nullptr;
  if (!mem || mem->descriptor().pixelType() != PixelType::Float) {
    Log::error(kLogCategory, "The spectrum script left no float values in '{}'", name);
    return false;
  }
  std::size_t n = mem->elementCount();
  values.resize(n);
  if (n) std::memcpy(values.data(), mem->data(), n * sizeof(float));
  return true;
}

// "30, 40, ... kV at anode angle 7 degrees and energy step 1 keV": the tube spectra the repository holds, read
// from its entry names, voltages in increasing order for each anode angle and energy step.
std::string storedSpectraText() {
  std::map<std::pair<std::string, std::string>, std::map<float, std::string>> groups;
  static std::regex const pattern("^Spectrum_kV([0-9.]+)_anodeAngle([0-9.]+)_dE([0-9.]+)\\.bin$");
  for (std::string const& name : xrayDataRepository().entryNames()) {
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) continue;
    groups[{m[2].str(), m[3].str()}][std::stof(m[1].str())] = m[1].str();
  }
  std::string text;
  for (auto const& [angleAndStep, voltages] : groups) {
    if (!text.empty()) text += "; ";
    std::string list;
    for (auto const& [value, name] : voltages) list += (list.empty() ? "" : ", ") + name;
    text += list + " kV at anode angle " + angleAndStep.first + " degrees and energy step " + angleAndStep.second + " keV";
  }
  return text.empty() ? "no tube voltages" : text;
}

}  // namespace

// to_chars rather than printf: the host's locale must not turn the point into a comma.
std::string fixedText(float value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, double(value), std::chars_format::fixed, 6);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

std::string numberText(float value) {
  std::string s = fixedText(value);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool loadXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies,
                      std::vector<float>& spectrum) {
  std::string name = "Spectrum_kV" + numberText(kV) + "_anodeAngle" + numberText(anodeAngle) + "_dE" +
                     numberText(dE) + ".bin";
  auto bytes = Resource::query(kRepository, name);
  if (!bytes) {
    Log::warn(kLogCategory, "Spectrum with tube voltage = {} kV and anode angle = {}degree not available in repository",
              numberText(kV), numberText(anodeAngle));
    return false;
  }
  std::size_t n = bytes->size() / 4;
  energies.resize(n);
  for (std::size_t i = 0; i < n; ++i) energies[i] = (float(i + 1) + 0.5f) * dE;
  spectrum.resize(n);
  if (n) std::memcpy(spectrum.data(), bytes->data(), 4 * n);
  return true;
}

std::string const& spectrumScript() {
  static std::string const script =
      "\n"
      "import tessarin as tsn\n"
      "import numpy as np\n"
      "import spekpy as sp\n"
      "\n"
      "def calculate_spectrum(tsn_spectrum: tsn.SharedImageSet, tsn_energy_bins: tsn.SharedImageSet, dE : float, "
      "kvp : float, anode_angle: float):\n"
      "\ts = sp.Spek(kvp=kvp, targ='W', th=anode_angle, dk=dE, physics='kqp')\n"
      "\tspectrum_data = s.get_spectrum()\n"
      "\tenergy_bins = spectrum_data[0].reshape([1,-1,1])  # keV\n"
      "\tspectrum = spectrum_data[1].reshape([1,-1,1])  # photons / cm^2 \n"
      "\ttsn_spectrum.assign_array(spectrum.astype(np.float32))\n"
      "\ttsn_energy_bins.assign_array(energy_bins.astype(np.float32))\n"
      "\t\t\t";
  return script;
}

std::string spectrumExpression(float dE, float kV, float anodeAngle) {
  return "calculate_spectrum(spectrum, energyBins, " + fixedText(dE) + "," + fixedText(kV) + "," +
         fixedText(anodeAngle) + ")";
}

bool generateXRaySpectrum(float dE, float kV, float anodeAngle, std::vector<float>& energies,
                          std::vector<float>& spectrum) {
  PythonPlugin* python = nullptr;
  for (auto const& entry : PluginManager::get().entries()) {
    if (entry.status != PluginManager::Status::Loaded || !entry.plugin) continue;
    if ((python = dynamic_cast<PythonPlugin*>(entry.plugin))) break;
  }
  if (!python) {
    Log::error(kLogCategory, "Python interpreter not available");
    return false;
  }
  // One caller at a time: the script's definitions must still be the ones evaluated.
  auto lock = python->lockInterpreter();
  if (!python->isInterpreterRunning()) {
    Log::error(kLogCategory, "Python interpreter not running");
    return false;
  }
  PythonInterpreter* interpreter = python->interpreter();
  PythonInterpreter::Variables variables;
  variables.emplace("spectrum", std::make_shared<SharedImageSet>());
  variables.emplace("energyBins", std::make_shared<SharedImageSet>());
  try {
    interpreter->execute(spectrumScript());
    interpreter->evaluate(spectrumExpression(dE, kV, anodeAngle), variables);
  } catch (std::runtime_error const& e) {
    // The package the script models the tube with is the one a user can install: say so in one line, with the
    // voltages that need no Python at all, rather than a traceback.
    if (std::string_view(e.what()).find("No module named 'spekpy'") != std::string_view::npos) {
      Log::error(kLogCategory,
                 "The spectrum for {} kV needs the Python package spekpy, which the Python environment lacks; the "
                 "built-in spectra are for {}",
                 numberText(kV), storedSpectraText());
      return false;
    }
    Log::error(kLogCategory, "{}", e.what());
    return false;
  }
  std::vector<float> w, e;
  if (!readBack(variables, "spectrum", w) || !readBack(variables, "energyBins", e)) return false;
  if (w.size() != e.size()) {
    Log::error(kLogCategory, "The spectrum script gave {} weights for {} energies", w.size(), e.size());
    return false;
  }
  spectrum = std::move(w);
  energies = std::move(e);
  return true;
}

}  // namespace Tessarin::CT::Spectral
