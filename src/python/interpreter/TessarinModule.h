#pragma once
// The host SDK's Python module "tessarin", built into the embedded interpreter. Its type
// `tessarin.SharedImageSet` wraps a host image set without copying it: frames read as numpy arrays
// over the frame's own memory (writes land in the frame), `set[i] = array` writes a frame,
// `append` adds one, `assign_array` leaves the set with the one image of the array's values and type,
// in the array's element order. numpy is imported on first use of a frame.
//
// Every function here needs the GIL, except registerTessarinModule, which runs before Python starts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Lib/PixelType.h"

#include <memory>
#include <optional>

namespace Tessarin {

class SharedImageSet;

/// numpy's name of a pixel type ("float32", ...); null for a type numpy lacks.
char const* dtypeName(PixelType type);
/// The pixel type of a numpy dtype name.
std::optional<PixelType> pixelTypeOf(char const* name);

/// Makes "tessarin" importable; call before the interpreter starts.
void registerTessarinModule();
/// A new reference to a `tessarin.SharedImageSet` sharing `set`; null with a Python error set on failure.
PyObject* wrapImageSet(std::shared_ptr<SharedImageSet> set);
/// The host set a `tessarin.SharedImageSet` shares; null for any other object (no Python error).
std::shared_ptr<SharedImageSet> unwrapImageSet(PyObject* object);

}  // namespace Tessarin
