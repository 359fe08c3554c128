#pragma once
// What `run`, `pipeline`, `describe` and `demo` share: reading inputs, creating an algorithm and configuring it
// strictly, computing it with a progress bar and Ctrl-C, checking the output folder and saving outputs.
#include "Lib/DataList.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Tessarin {
class Algorithm;
class Data;
class Properties;
}  // namespace Tessarin

namespace Tessarin::App {

/// Exit codes of every command.
enum ExitCode : int { Ok = 0, Failed = 1, UsageError = 2, Interrupted = 130 };

/// Prints "tessarin: <message>" on stderr and returns `code`.
int report(int code, std::string const& message);

/// Reads an image file (NRRD, MetaImage), a native data file (every item in it) or DICOM (a file or a folder:
/// one image set per series) into `out`.
bool loadInput(std::string const& path, OwningDataList& out, std::string& error);

/// One line about a data item: "cone-beam projections, 24 frames of 24x24 float" and the like.
std::string describeData(Data const& data);

/// The kinds of input, among those users hand over ("no input", "a volume", "cone-beam projections and a
/// volume", ...), that the algorithm's compatibility test accepts.
std::vector<std::string> acceptedInputs(std::string const& algorithmId);

/// Small sample data of the first kind the algorithm accepts (empty for "no input"); `kind` names it. False when
/// it accepts none of the kinds.
bool sampleInputs(std::string const& algorithmId, OwningDataList& out, std::string& kind);

/// Creates the algorithm for the inputs; null with an error that names what it was given and what it accepts.
std::unique_ptr<Algorithm> createAlgorithm(std::string const& algorithmId, DataList const& inputs,
                                           std::string& error);

/// Configures the algorithm from the tree and checks that every key was read and every value parsed. A key
/// nothing read, or a value that does not parse, is reported with its path (`source` names the file) and
/// gives UsageError; with `lenient` it is a warning and the result is Ok.
int configureStrictly(Algorithm& algorithm, Properties const& config, bool lenient, std::string const& source);

/// Computes with a progress bar on stderr; Ctrl-C cancels. The algorithm's status, Cancelled after Ctrl-C.
int computeWithProgress(Algorithm& algorithm);

/// Creates the folder and writes and removes a probe file in it, so a run fails before it computes.
bool prepareOutputFolder(std::string const& dir, std::string& error);

/// Saves outputs into a folder: an image set that carries data components (its geometry) as the native data
/// file NAME.tsr plus an NRRD copy NAME.nrrd for viewers, any other image set as NAME.nrrd, other data together
/// in one native file. Each written path is printed on stdout.
class OutputWriter {
public:
  explicit OutputWriter(std::string dir) : m_dir(std::move(dir)) {}
  /// False when a file could not be written (reported on stderr) or Ctrl-C stopped the saving.
  bool save(DataList const& outputs, std::string const& fallbackStem);
  /// Removes every file this writer wrote (a cancelled run leaves nothing).
  void removeWritten();
  std::vector<std::string> const& written() const { return m_written; }

private:
  std::string stem(std::string const& name, std::size_t index);
  bool saveOne(Data& data, std::string const& stem);

  std::string m_dir;
  std::set<std::string> m_used;
  std::vector<std::string> m_written;
};

}  // namespace Tessarin::App
