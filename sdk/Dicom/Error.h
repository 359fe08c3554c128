#pragma once
// Problems found while reading a DICOM object. They are collected, never thrown: an import goes on and
// reports them with the data it read. An ErrorRecorder keeps the errors registered on it and passes each one
// to its handlers, so that a module's errors reach the IOD (or sequence item) that holds the module.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Tessarin::Dicom {

struct Error {
  /// Codes: 1 a mandatory element is missing, 2 an element has an invalid or inconsistent value,
  /// 7 a value is not recognised.
  enum Code : int { MissingElement = 1, InvalidValue = 2, UnrecognizedValue = 7 };
  /// Types: 0 a problem of a value, 1 a problem of the object's structure (a missing or short sequence).
  enum Type : int { ValueProblem = 0, StructureProblem = 1 };

  int code = InvalidValue;
  int type = ValueProblem;
  std::string text;
  DcmTagKey tag;
  bool hasTag = false;

  Error() = default;
  Error(int c, int t, std::string message) : code(c), type(t), text(std::move(message)) {}
  Error(int c, int t, std::string message, DcmTagKey const& key)
      : code(c), type(t), text(std::move(message)), tag(key), hasTag(true) {}

  /// "text (gggg,eeee)", or the text alone without a tag.
  std::string describe() const;
};

class ErrorRecorder {
public:
  using Handler = std::function<void(Error const&)>;

  ErrorRecorder() = default;
  ErrorRecorder(ErrorRecorder const&) = delete;
  ErrorRecorder& operator=(ErrorRecorder const&) = delete;
  virtual ~ErrorRecorder() = default;

  /// Returns an id for unregisterErrorHandler.
  virtual int registerErrorHandler(Handler handler);
  virtual void unregisterErrorHandler(int id);
  /// Keeps the error and passes it to every handler.
  virtual void registerError(Error const& error);

  std::vector<Error> const& errors() const { return m_errors; }
  void clearErrors() { m_errors.clear(); }

private:
  std::vector<Error> m_errors;
  std::map<int, Handler> m_handlers;
  int m_nextId = 1;
};

}  // namespace Tessarin::Dicom
