/*
 * Formats errors and hands them on: a recorder stores each error, then calls its handlers in order
 * of their ids.
 */
#include "Dicom/Error.h"

#include <fmt/format.h>

namespace Tessarin::Dicom {

std::string Error::describe() const {
  if (!hasTag) return text;
  return fmt::format("{} ({:04X},{:04X})", text, tag.getGroup(), tag.getElement());
}

int ErrorRecorder::registerErrorHandler(Handler handler) {
  int const id = m_nextId++;
  m_handlers.emplace(id, std::move(handler));
  return id;
}

void ErrorRecorder::unregisterErrorHandler(int id) { m_handlers.erase(id); }

void ErrorRecorder::registerError(Error const& error) {
  m_errors.push_back(error);
  // A handler may unregister itself; iterate over a copy.
  auto const handlers = m_handlers;
  // Because of the copy, a handler removed during this loop is still called for the current error.
  for (auto const& [id, handler] : handlers)
    if (handler) handler(error);
}

}  // namespace Tessarin::Dicom
