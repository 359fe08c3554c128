// `tessarin ml NAME`: one machine-learning operation, created by name from the host's operation factory, on one
// data item built from the input files, then every element of the item saved.
#include "AvailableMemory.h"
#include "Commands.h"
#include "Interrupt.h"
#include "RunSupport.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "ML/DataItem.h"
#include "ML/OperationFactory.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;

namespace Tessarin::App {

namespace {

std::string knownOperations() {
  std::string out;
  for (auto const& name : ML::getCppOperationFactory().availableTypes()) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "none" : out;
}

}  // namespace

// Parses line by line: points gather in frame, and a blank line moves them to points. The lines "0
// 0 0", "1 0 0", blank, "2 0 0" give two frames, of two points and one.
bool readKeypoints(std::string const& path, ML::KeypointSet& out, std::string& error) {
  // A FIFO or device would block or never end: only regular files, of a size a key-point list can have.
  constexpr std::uintmax_t kMaxBytes = 64u << 20;
  constexpr std::size_t kMaxLine = 4096;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    error = path + ": is not a regular file; key points are read from a text file";
    return false;
  }
  // ec is tested first because a failed file_size also returns a huge value, which would otherwise
  // pass for a file that is too large.
  if (std::uintmax_t const size = fs::file_size(path, ec); ec || size > kMaxBytes) {
    error = path + (ec ? ": its size cannot be read" : ": is larger than 64 MiB; a key-point list is not that long");
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be opened";
    return false;
  }
  ML::KeypointSet points;
  ML::KeypointSet::Frame frame;
  std::string line;
  std::uintmax_t read = 0;
  // Cleared so that the message after the loop does not quote an errno left by an earlier call.
  errno = 0;
  for (int number = 1; std::getline(in, line); ++number) {
    // The 1 stands for the newline. A last line without one is counted a byte too long, hence the
    // + 1 in the limit below.
    read += line.size() + 1;
    if (line.size() > kMaxLine || read > kMaxBytes + 1) {
      error = path + ":" + std::to_string(number) + ": the line is longer than 4096 characters";
      return false;
    }
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first.starts_with('#')) {
      // first is empty only for a blank line, so a '#' line inside a frame does not split it.
      // Several blank lines in a row close one frame and add no empty ones.
      if (first.empty() && !frame.empty()) points.addFrame(std::move(frame)), frame.clear();
      continue;
    }
    // The line is parsed afresh, since words has already used up its first word. Reading rest must
    // fail: "1 2 3 4" is refused like "1 2".
    std::istringstream all(line);
    Eigen::Vector3d p;
    std::string rest;
    if (!(all >> p[0] >> p[1] >> p[2]) || (all >> rest)) {
      error = path + ":" + std::to_string(number) + ": expected three numbers 'x y z'";
      return false;
    }
    frame.push_back(p);
  }
  // A read that failed (EIO, EINVAL) ends the loop as the end of the file would: the list would be cut short.
  if (in.bad()) {
    error = path + ": cannot be read: " + (errno ? std::strerror(errno) : "a read error");
    return false;
  }
  // The last frame needs no blank line after it.
  if (!frame.empty()) points.addFrame(std::move(frame));
  // Assigned only here, so a failed read leaves the caller's set as it was.
  out = std::move(points);
  return true;
}

// Builds the whole text in memory, in the form readKeypoints accepts, and hands it to the atomic
// writer in one piece.
bool writeKeypoints(std::string const& path, ML::KeypointSet const& points, std::string& error) {
  std::ostringstream text;
  // With max_digits10 (17 for an IEEE double) each finite coordinate reads back as the same value.
  text.precision(std::numeric_limits<double>::max_digits10);
  text << "# key points: x y z per line (mm), frames separated by a blank line\n";
  for (int f = 0; f < points.size(); ++f) {
    if (f) text << "\n";
    for (auto const& p : points.frame(f)) text << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
  }
  IO::AtomicFileWriter writer(path);
  // The chain stops at the first call that fails; discard() then drops what was begun.
  if (!writer.open() || !writer.write(text.str()) || !writer.commit()) {
    error = writer.error().empty() ? path + ": cannot be written" : writer.error();
    writer.discard();
    return false;
  }
  return true;
}

// Runs in a fixed order: check the options, load the inputs into one item, configure the
// operation, check the memory, process the item in place, save its elements. What can be refused
// cheaply is refused before process(), and folder.keep() is reached only after a successful
// commit.
int runMLOperation(PluginManager const&, MLOptions const& options) {
  auto& factory = ML::getCppOperationFactory();
  if (!factory.hasType(options.name))
    return report(Failed, "unknown ML operation " + options.name + " (known: " + knownOperations() + ")");
  if (options.outputDir.empty()) return report(UsageError, "ml needs --output DIR");
  if (options.inputs.empty()) return report(UsageError, "ml needs --input FILE...");

  std::unique_ptr<Properties> config;
  OutputFolder folder;
  if (int rc = readConfigurationAndPrepare(options.config, config, options.outputDir, folder); rc != Ok) return rc;
  std::string error;

  // Element names are the file stems (with "_<k>" for the k-th of several items in one file); label maps
  // become targets; ".txt" files are key points.
  ML::DataItem item;
  for (auto const& path : options.inputs) {
    std::string const stem = fs::path(path).stem().string();
    auto add = [&](std::string const& name, std::shared_ptr<ML::DataElement> element) {
      if (item.get(name)) {
        error = "two inputs would both be named " + name;
        return false;
      }
      item.set(name, std::move(element));
      return true;
    };
    if (fs::path(path).extension() == ".txt") {
      auto points = std::make_shared<ML::KeypointSet>();
      if (!readKeypoints(path, *points, error)) return report(Failed, "cannot read input " + error);
      if (!add(stem, std::make_shared<ML::KeypointsElement>(points))) return report(UsageError, error);
      continue;
    }
    OwningDataList loaded;
    if (!loadInput(path, loaded, error)) return report(Failed, "cannot read input " + error);
    auto items = loaded.extractAll();
    int k = 0;
    for (auto& data : items) {
      // For data of another type the cast gives null and data still frees the object. Otherwise
      // set and data both own it until release(), so no return or throwing call may come between.
      std::shared_ptr<SharedImageSet> set(dynamic_cast<SharedImageSet*>(data.get()));
      if (!set) return report(Failed, path + ": holds data other than images, which ML operations do not take");
      data.release();
      // k counts from 0: a file scan with three items gives scan_0, scan_1 and scan_2, and with a
      // single item just scan.
      std::string const name = items.size() > 1 ? stem + "_" + std::to_string(k) : stem;
      ++k;
      auto element = std::make_shared<ML::ImageElement>(set);
      if (set->modality() == Data::LABEL) element->tagAsTarget();
      if (!add(name, element)) return report(UsageError, error);
    }
  }
  if (interrupted()) return report(Interrupted, options.name + " was cancelled; nothing was saved");

  auto op = factory.create(options.name);
  if (!op) return report(Failed, "ML operation " + options.name + " could not be created");
  // Configured also without --config: a missing required key is refused before anything is computed.
  if (!config) config = std::make_unique<Properties>();
  // Messages name the configuration file when there is one, else the operation.
  std::string const source = options.config.empty() ? options.name : options.config;
  {
    // Marks left by earlier reads would hide keys, so they are cleared first: unreadKeys() below
    // must list what configure() itself did not ask for.
    config->clearReadMarks();
    std::vector<Log::Record> logged;
    std::string refused;
    {
      // A refused key is logged by its parameter and thrown: it is reported once, below.
      Log::ScopedCapture capture;
      try {
        op->configure(*config);
      } catch (std::exception const& e) {
        refused = e.what();
      }
      logged = capture->records();
    }
    // Captured records are passed on after the capture has ended. Left out is only a record of
    // level Error or above whose text equals the exception's, because the return below reports
    // that text.
    for (auto const& r : logged)
      if (refused.empty() || r.level < Log::Error || r.message != refused) Log::log(r.level, r.category, r.message);
    if (!refused.empty()) return report(UsageError, source + ": " + refused + "; nothing was computed");
    int problems = 0;
    // All unread and unparsable keys are printed before the return, so one run shows every mistake
    // in the file.
    for (auto const& key : config->unreadKeys()) {
      ++problems;
      std::fprintf(stderr, "tessarin: %s: %s reads no key '%s'\n", options.config.c_str(), options.name.c_str(),
                   key.c_str());
    }
    for (auto const& bad : config->unparsableKeys()) {
      ++problems;
      std::fprintf(stderr, "tessarin: %s: the value '%s' of key '%s' is not readable\n", options.config.c_str(),
                   bad.text.c_str(), bad.path.c_str());
    }
    if (problems) {
      // The key list comes from the operation's own configuration, so it follows what the
      // operation offers.
      Properties known = op->configuration();
      std::string keys;
      for (auto const& k : known.paramNames()) keys += (keys.empty() ? "" : ", ") + k;
      return report(UsageError,
                    "nothing was computed; " + options.name + " reads " + (keys.empty() ? "no keys" : keys));
    }
  }
  // A seed of 0 counts as given, since the test is whether a seed is there and not its value.
  if (options.seed) op->seedRandomEngine(*options.seed);
  // The estimate comes after configure() because it may depend on the keys as well as the inputs.
  // A have of 0 or less skips the check. The message divides by 2^20: 3221225472 bytes read as
  // 3072 MiB.
  if (double const need = op->estimatedBytes(item), have = availableMemoryBytes(); have > 0 && need > have)
    return report(Failed, options.name + " needs about " + std::to_string(std::llround(need / (1 << 20))) +
                              " MiB for these inputs and keys, but only " +
                              std::to_string(std::llround(have / (1 << 20))) +
                              " MiB of memory are available; nothing was computed");

  // A Ctrl-C or SIGTERM stops the operation between its frames and steps.
  Progress progress;
  // Declared after progress and so destroyed before it, which keeps the reference it was given
  // valid for its whole life.
  InterruptCancels cancels(progress);
  op->setProgress(&progress);
  try {
    op->process(item);
  } catch (std::exception const& e) {
    // An exception after an interrupt counts as the cancellation, not as a failure of the
    // operation.
    if (interrupted()) return report(Interrupted, options.name + " was cancelled; nothing was saved");
    return report(Failed, options.name + " failed: " + e.what() + "; nothing was saved");
  }
  op->setProgress(nullptr);
  // process() may also return normally after a cancellation, with the item half done, so the flag
  // is asked again before saving.
  if (interrupted()) return report(Interrupted, options.name + " was cancelled; nothing was saved");

  OutputWriter writer(options.outputDir);
  DataList images;
  std::vector<std::pair<std::string, std::shared_ptr<ML::KeypointSet>>> points;
  // process() worked on item itself, so this covers the inputs still in it as well as new
  // elements. Elements without data, or of neither kind below, are passed over.
  for (auto const& [name, element] : item.elements()) {
    if (auto* e = dynamic_cast<ML::SISBasedElement*>(element.get())) {
      if (!e->sis()) continue;
      e->sis()->setName(name);
      // The list gets a bare pointer; item keeps the image alive until the saving is over.
      images.add(e->sis().get());
    } else if (auto* k = dynamic_cast<ML::KeypointsElement*>(element.get())) {
      if (k->keypoints()) points.emplace_back(name, k->keypoints());
    }
  }
  bool saved = writer.save(images, options.name);
  for (auto const& [name, set] : points) {
    // After the first failure nothing more is written, since the commit below will not take place.
    if (!saved) break;
    saved = writer.saveFile(name + ".txt", [&, &set = set](std::string const& path) {
      if (writeKeypoints(path, *set, error)) return true;
      report(Failed, error);  // the staging folder named as the output folder
      return false;
    });
  }
  // Asked before commit(), the step that puts the outputs in the folder, so an interrupt during
  // saving leaves none there.
  if (interrupted()) return report(Interrupted, options.name + " was cancelled while saving; nothing was saved");
  // Every output is written: they go into the folder together, or none does.
  if (!saved || !writer.commit())
    return report(Failed, options.name + ": an output could not be saved; the outputs already written were removed");
  folder.keep();
  return Ok;
}

}  // namespace Tessarin::App
