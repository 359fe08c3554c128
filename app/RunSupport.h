#pragma once
// What `run`, `pipeline`, `describe` and `demo` share: reading inputs, creating an algorithm and configuring it
// strictly, computing it with a progress bar and Ctrl-C, checking the output folder and saving outputs.
#include "Core/StagingFolder.h"
#include "Lib/DataList.h"

#include <memory>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Tessarin {
class Algorithm;
class Data;
class PointCloud;
class SharedImageSet;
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
/// volume", "a surface mesh", ...), that the algorithm's compatibility test accepts; `commonOnly` leaves out
/// those few users have open (surfaces, a biplanar pair).
std::vector<std::string> acceptedInputs(std::string const& algorithmId, bool commonOnly = false);

/// What a refusal says of an algorithm that takes none of those kinds.
inline constexpr char const* kNoKnownKind =
    "none of the kinds of input tried here (images and image sets from NRRD, MetaImage, native .tsr or DICOM, STL "
    "and OBJ surfaces, alone or in the usual pairs)";

/// Small sample data of the first kind the algorithm accepts (empty for "no input"); `kind` names it. False when
/// it accepts none of the kinds.
bool sampleInputs(std::string const& algorithmId, OwningDataList& out, std::string& kind);

/// The volumes among the inputs that are not marked as CT when the algorithm refuses the inputs as they are and
/// would take them with those volumes marked (the registrations and CT post-processing ask for CT volumes);
/// empty otherwise.
std::vector<SharedImageSet*> volumesToMarkAsCT(std::string const& algorithmId, DataList const& inputs);

/// Creates the algorithm for the inputs; null with an error that names what it was given and what it accepts.
std::unique_ptr<Algorithm> createAlgorithm(std::string const& algorithmId, DataList const& inputs,
                                           std::string& error);

/// Configures the algorithm from the tree and checks that every key was read and every value parsed. A key
/// nothing read, or a value that does not parse, is reported with its path (`source` names the file) and
/// gives UsageError; with `lenient` it is a warning and the result is Ok, and an algorithm with a key "lenient"
/// (one that reads parameter files of its own) gets it set.
int configureStrictly(Algorithm& algorithm, Properties const& config, bool lenient, std::string const& source);

class OutputWriter;

/// Folders the algorithm writes into of its own (keys of type "OpenDirectory" such as a matrix save's "path",
/// and "outputFolder") and files it writes of its own (a key "outputFile", such as the beam-hardening
/// compensation's coefficient file) are taken inside the output folder and written through `writer`'s staging
/// folder, so that its files join the outputs' whole-or-nothing commit and are listed with them: an empty
/// folder is the output folder (an empty file key asks for no file), a relative or absolute path inside it
/// keeps its place there, and one that leaves it ("../", an absolute path elsewhere, a symlink out of the
/// folder) is refused (UsageError, the key named with `source`). Ok otherwise.
int confineOutputFolders(Algorithm& algorithm, std::string const& outputDir, OutputWriter& writer,
                         std::string const& source);

/// Computes with a progress bar on stderr; Ctrl-C cancels. The algorithm's status, Cancelled after Ctrl-C.
int computeWithProgress(Algorithm& algorithm);

/// The output folder of a command: made (with its missing parents) and probed with a file before anything is
/// computed. Unless keep() is called, the destructor removes the folders prepare() made, as far as they are
/// empty, so a failed or cancelled run leaves no empty folder behind.
class OutputFolder {
public:
  OutputFolder() = default;
  ~OutputFolder();
  OutputFolder(OutputFolder const&) = delete;
  OutputFolder& operator=(OutputFolder const&) = delete;
  /// False with `error` set when the folder cannot be made or written into.
  bool prepare(std::string const& dir, std::string& error);
  /// The run succeeded: the folder stays.
  void keep();

private:
  std::vector<std::string> m_made;  ///< the folders prepare() created, deepest first
};

/// What a command does before it reads any input: the optional configuration file (`path` empty: none) is read
/// into `config` and the output folder prepared. Ok, or the exit code after the problem was reported.
int readConfigurationAndPrepare(std::string const& path, std::unique_ptr<Properties>& config,
                                std::string const& outputDir, OutputFolder& folder);

/// Saves outputs into a folder, whole or nothing: an image set that carries data components (its geometry) as
/// the native data file NAME.tsr plus an NRRD copy NAME.nrrd for viewers, any other image set as NAME.nrrd, a
/// point cloud as the bead file NAME.txt (the count, then "x y z" per point), other data together in one native
/// file. save() writes into a hidden staging folder inside the output
/// folder (Filesystem::StagingFolder), locked (flock) while the run lives, so that another run's clean-up never
/// takes it; commit() moves every file into place, or none (files of an earlier run keep their contents when
/// any step fails or is cancelled), and marks the commit finished on disk before anything is removed. Each
/// committed path is printed on stdout. A staging folder no live run holds is taken by the next run into the
/// folder: a finished commit's is removed, an unfinished commit is undone (its new files go, the earlier files
/// it moved aside come back).
class OutputWriter {
public:
  explicit OutputWriter(std::string dir);
  /// Discards what was not committed.
  ~OutputWriter();
  OutputWriter(OutputWriter const&) = delete;
  OutputWriter& operator=(OutputWriter const&) = delete;

  /// False when a file could not be written (reported on stderr) or Ctrl-C stopped the saving.
  bool save(DataList const& outputs, std::string const& fallbackStem);
  /// Stages one more file: `write` gets its path in the staging folder (which the writers reach through the
  /// folder's descriptor, see Filesystem::anchorFolder) and returns false (reported) on failure.
  bool saveFile(std::string const& fileName, std::function<bool(std::string const& path)> const& write);
  /// Moves every saved file into the output folder, replacing files of the same name. On a failure (reported
  /// on stderr) the files already moved are taken back, the replaced ones restored, and the result is false.
  bool commit();
  /// Removes every file saved and not committed; the output folder keeps what it had.
  void discard();
  /// The staging folder (made and locked on first use), for algorithms that write files of their own (the
  /// writers reach it through its descriptor, see Filesystem::anchorFolder); every file found in it is committed
  /// with the outputs. Empty (reported) when it cannot be made.
  std::string stagingFolder();
  /// The paths in the output folder, once committed.
  std::vector<std::string> const& written() const { return m_written; }

private:
  std::string stem(std::string const& name, std::size_t index);
  bool saveOne(Data& data, std::string const& stem);
  bool savePoints(PointCloud const& cloud, std::string const& stem);
  /// The staging folder, made on first use; empty (reported) when it cannot be made.
  std::string staging();

  std::string m_dir;
  Filesystem::StagingFolder m_folder;
  std::set<std::string> m_used;
  std::vector<std::string> m_staged;  ///< file names saved into the staging folder, in order
  std::vector<std::string> m_written;
};

}  // namespace Tessarin::App
