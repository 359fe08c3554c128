#pragma once
// A format plug-in of the native data file (TessarinFile.h): it claims data of its own kinds by a
// type code, writes a block of its own for such data and restores the data from that block.
//
// Saving: the file asks every registered plug-in for `saveType(data)`; the first non-zero code
// wins and is stored as the item's type code. When the data is an image set, the file writes its
// frames, properties and timestamps itself; then it calls `save` with a stream whose bytes become
// the item's plug-in block.
// Loading: for each stored item the file asks the plug-ins for `loadInstance(typeCode, version)`;
// the first one that returns data owns the item. The file reads frames, properties and timestamps
// into it (when it is an image set) and then calls `load` with a stream over exactly the bytes
// that `save` wrote. Both streams are in memory: a plug-in cannot read past its block.
// Exceptions thrown by a plug-in are caught by the file and fail the save or load.
#include <istream>
#include <memory>
#include <ostream>

namespace Tessarin {

class Data;
class Progress;
class Properties;

class TessarinFilePlugin {
public:
  virtual ~TessarinFilePlugin() = default;

  /// New empty data for a stored type code, owned by the caller; null when the code is not this
  /// plug-in's. `hostArgument` is the file format version (never 0).
  virtual Data* loadInstance(unsigned int typeCode, unsigned int hostArgument) = 0;
  /// The type code under which this plug-in stores `data`; 0 when it does not store it.
  virtual unsigned int saveType(Data const* data) = 0;
  /// Reads the plug-in block into data that `loadInstance` made; the result is stored as the
  /// plug-in's status (0 success) but does not fail the file.
  virtual int load(unsigned int hostArgument, Data* data, std::istream& in, Progress* progress) = 0;
  /// Writes the plug-in block of `data`.
  virtual int save(Data* data, std::ostream& out, Progress* progress) = 0;

  /// Extra properties stored with the item (none by default).
  virtual std::unique_ptr<Properties> customPropertiesToSave(Data const* data) const;
  /// Receives the extra properties when the item is loaded (ignored by default).
  virtual void loadCustomProperties(Data* data, Properties const& properties);
  /// Called last when an item has been loaded, to bring the data into its consistent state.
  virtual void applyFlipToEnsureConsistency(Data* data);

  /// Hooks around the plug-in block; `setBlockType` is told the item's type code first.
  virtual void beginBlockWrite(std::ostream& out);
  virtual void endBlockWrite(std::ostream& out);
  virtual void beginBlockRead(std::istream& in);
  virtual void endBlockRead(std::istream& in);
  virtual void setBlockType(unsigned int typeCode);
};

}  // namespace Tessarin
