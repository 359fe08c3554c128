#include "python/interpreter/TessarinModule.h"

#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <cstring>
#include <optional>
#include <string>

namespace Tessarin {
namespace {

struct DtypeOf {
  PixelType type;
  char const* name;
};
constexpr DtypeOf kDtypes[] = {
    {PixelType::Byte, "int8"},     {PixelType::UByte, "uint8"},   {PixelType::Short, "int16"},
    {PixelType::UShort, "uint16"}, {PixelType::Int, "int32"},     {PixelType::UInt, "uint32"},
    {PixelType::Float, "float32"}, {PixelType::Double, "float64"}, {PixelType::HalfFloat, "float16"},
};

}  // namespace

char const* dtypeName(PixelType type) {
  for (auto const& d : kDtypes)
    if (d.type == type) return d.name;
  return nullptr;
}

std::optional<PixelType> pixelTypeOf(char const* name) {
  for (auto const& d : kDtypes)
    if (std::strcmp(name, d.name) == 0) return d.type;
  return std::nullopt;
}

namespace {

// The part of the module written in Python: the image-set type's public face, over the core's
// frame access. numpy is imported where a frame is touched, so the module imports without it.
constexpr char const* kModuleCode = R"PY(
_KNOWN = ('int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'float32', 'float64', 'float16')

def _array(value):
    import numpy
    a = numpy.asarray(value)
    if a.dtype.kind not in 'biuf':
        raise TypeError('an image holds numbers, not values of type %s' % a.dtype)
    return a

def _image(a):
    """(dtype, shape, C-contiguous array) of a new frame holding the values of `a`."""
    import numpy
    if a.ndim > 4:
        raise ValueError('an image has at most 4 axes (slices, height, width, channels), got %d' % a.ndim)
    if a.size == 0:
        raise ValueError('an image needs at least one value')
    if a.dtype.kind == 'b':
        a = a.astype('uint8')
    elif a.dtype.name not in _KNOWN:
        a = a.astype('float64')
    return (a.dtype.name, tuple(int(n) for n in a.shape), numpy.ascontiguousarray(a))

def _store(a, dtype):
    # Integer frames take rounded (half away from zero), saturated values; NaN stores as 0.
    import numpy
    target = numpy.dtype(dtype)
    if target.kind in 'iu' and a.dtype.kind == 'f':
        info = numpy.iinfo(target)
        a = numpy.nan_to_num(a.astype('float64'), nan=0.0, posinf=info.max, neginf=info.min)
        a = numpy.clip(numpy.sign(a) * numpy.floor(numpy.abs(a) + 0.5), info.min, info.max)
    elif target.kind in 'iu' and a.dtype.kind in 'iub':
        info = numpy.iinfo(target)
        a = numpy.clip(a.astype('int64') if a.dtype.kind != 'u' else a, info.min, info.max)
    return numpy.ascontiguousarray(a, dtype=target)

class SharedImageSet(_ImageSetCore):
    """An image set of the host, shared with it: no values are copied.

    set[i] is frame i as a numpy array over the frame's memory (shape [slices,] height, width[, channels]);
    writing into it writes the frame. set[i] = array writes the values into the frame in the frame's
    type when the counts agree, and makes the frame an image of the array's shape and type otherwise
    (pose and spacing stay). append(array) adds a frame, assign_array(array) leaves the set with one
    image of the array's values and type, in the array's element order. numpy.asarray(set) is the one
    frame of a one-frame set, and the frames stacked (a copy) otherwise.
    """
    __slots__ = ()

    def __len__(self):
        return self._size()

    def _index(self, i):
        i = __import__('operator').index(i)
        n = self._size()
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError('frame %d of an image set of %d frames' % (i, n))
        return i

    def __getitem__(self, i):
        import numpy
        i = self._index(i)
        dtype, shape, count = self._frame_info(i)
        return numpy.frombuffer(self._view(i), dtype=dtype, count=count).reshape(shape)

    def __setitem__(self, i, value):
        i = self._index(i)
        dtype, shape, count = self._frame_info(i)
        a = _array(value)
        if a.size == count:
            self._write(i, _store(a, dtype))
        else:
            self._replace(i, *_image(a))

    def __iter__(self):
        for i in range(self._size()):
            yield self[i]

    def append(self, value):
        self._replace(self._size(), *_image(_array(value)))

    def assign_array(self, value):
        self._replace(-1, *_image(_array(value)))

    def __array__(self, dtype=None, copy=None):
        import numpy
        n = self._size()
        if n == 0:
            raise ValueError('an empty image set has no values')
        a = self[0] if n == 1 else numpy.stack([self[i] for i in range(n)])
        return a if dtype is None else a.astype(dtype)

    def __repr__(self):
        return 'tessarin.SharedImageSet(%d frame%s)' % (self._size(), '' if self._size() == 1 else 's')
)PY";

/// A type object with its header set and every slot empty: the slots are filled by name after it.
PyTypeObject typeObjectHead() {
  PyVarObject const head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
  PyTypeObject t{};
  t.ob_base = head[0];
  return t;
}

// The memory of one frame, offered through the buffer protocol; keeps that memory alive for as long as a
// numpy array over it exists, even when the frame leaves its set.
struct FrameMemory {
  PyObject_HEAD
  std::shared_ptr<MemImage>* mem;
};

void frameMemoryDealloc(PyObject* self) {
  delete reinterpret_cast<FrameMemory*>(self)->mem;
  Py_TYPE(self)->tp_free(self);
}

int frameMemoryGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  MemImage& mem = **reinterpret_cast<FrameMemory*>(self)->mem;
  return PyBuffer_FillInfo(view, self, mem.data(), static_cast<Py_ssize_t>(mem.byteSize()), 0, flags);
}

PyBufferProcs g_frameMemoryBuffer = {frameMemoryGetBuffer, nullptr};

PyTypeObject g_frameMemoryType = [] {
  PyTypeObject t = typeObjectHead();
  t.tp_name = "tessarin._FrameMemory";
  t.tp_basicsize = sizeof(FrameMemory);
  t.tp_dealloc = frameMemoryDealloc;
  t.tp_as_buffer = &g_frameMemoryBuffer;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "The memory of one frame of a host image set.";
  return t;
}();

struct ImageSetCore {
  PyObject_HEAD
  std::shared_ptr<SharedImageSet>* set;
};

SharedImageSet& setOf(PyObject* self) { return **reinterpret_cast<ImageSetCore*>(self)->set; }

PyObject* coreNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  try {
    reinterpret_cast<ImageSetCore*>(self)->set = new std::shared_ptr<SharedImageSet>(std::make_shared<SharedImageSet>());
  } catch (std::exception const&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

void coreDealloc(PyObject* self) {
  delete reinterpret_cast<ImageSetCore*>(self)->set;
  Py_TYPE(self)->tp_free(self);
}

// Frame `index` with CPU values of a known type, or null with a Python error.
SharedImage* frameOf(PyObject* self, Py_ssize_t index) {
  SharedImageSet& set = setOf(self);
  if (index < 0 || index >= set.size()) {
    PyErr_Format(PyExc_IndexError, "frame %zd of an image set of %d frames", index, set.size());
    return nullptr;
  }
  SharedImage* image = set.get(static_cast<int>(index));
  if (!image || !image->mem() || !dtypeName(image->descriptor().pixelType()) || !image->descriptor().byteSize()) {
    PyErr_Format(PyExc_ValueError, "frame %zd has no values of a known type", index);
    return nullptr;
  }
  return image;
}

PyObject* coreSize(PyObject* self, PyObject*) { return PyLong_FromLong(setOf(self).size()); }

PyObject* coreFrameInfo(PyObject* self, PyObject* arg) {
  Py_ssize_t const index = PyLong_AsSsize_t(arg);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  SharedImage* image = frameOf(self, index);
  if (!image) return nullptr;
  ImageDescriptor const& d = image->descriptor();
  PyObject* shape = PyList_New(0);
  if (!shape) return nullptr;
  auto add = [&](long n) {
    PyObject* v = PyLong_FromLong(n);
    PyList_Append(shape, v);
    Py_XDECREF(v);
  };
  if (d.slices() > 1) add(d.slices());
  add(d.height());
  add(d.width());
  if (d.channels() > 1) add(d.channels());
  PyObject* tuple = PyList_AsTuple(shape);
  Py_DECREF(shape);
  if (!tuple) return nullptr;
  return Py_BuildValue("(sNn)", dtypeName(d.pixelType()), tuple, static_cast<Py_ssize_t>(*d.elementCount()));
}

PyObject* coreView(PyObject* self, PyObject* arg) {
  Py_ssize_t const index = PyLong_AsSsize_t(arg);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  SharedImage* image = frameOf(self, index);
  if (!image) return nullptr;
  auto mem = image->sharedMem();
  if (!mem) return PyErr_Format(PyExc_ValueError, "frame %zd has no values of a known type", index);
  // The array may be written: the CPU values are the current ones from now on.
  image->setDirtyMem();
  auto* view = PyObject_New(FrameMemory, &g_frameMemoryType);
  if (!view) return nullptr;
  view->mem = new std::shared_ptr<MemImage>(std::move(mem));
  return reinterpret_cast<PyObject*>(view);
}

PyObject* coreWrite(PyObject* self, PyObject* args) {
  Py_ssize_t index = 0;
  Py_buffer buffer;
  if (!PyArg_ParseTuple(args, "ny*", &index, &buffer)) return nullptr;
  struct Release {
    Py_buffer* b;
    ~Release() { PyBuffer_Release(b); }
  } release{&buffer};
  SharedImage* image = frameOf(self, index);
  if (!image) return nullptr;
  MemImage* mem = image->mem();
  if (static_cast<std::size_t>(buffer.len) != mem->byteSize())
    return PyErr_Format(PyExc_ValueError, "%zd bytes for a frame of %zu", buffer.len, mem->byteSize());
  std::memcpy(mem->data(), buffer.buf, mem->byteSize());
  image->setDirtyMem();
  Py_RETURN_NONE;
}

// _replace(index, dtype, shape, values): a new frame of these values at `index` (pose and spacing of the frame
// it replaces), appended at index len(set), or the set's only frame at index -1.
PyObject* coreReplace(PyObject* self, PyObject* args) {
  Py_ssize_t index = 0;
  char const* dtype = nullptr;
  PyObject* shape = nullptr;
  Py_buffer buffer;
  if (!PyArg_ParseTuple(args, "nsO!y*", &index, &dtype, &PyTuple_Type, &shape, &buffer)) return nullptr;
  struct Release {
    Py_buffer* b;
    ~Release() { PyBuffer_Release(b); }
  } release{&buffer};
  SharedImageSet& set = setOf(self);
  auto type = pixelTypeOf(dtype);
  Py_ssize_t const ndim = PyTuple_Size(shape);
  if (!type) return PyErr_Format(PyExc_TypeError, "no image holds values of type %s", dtype);
  if (ndim > 4) return PyErr_Format(PyExc_ValueError, "an image has at most 4 axes, got %zd", ndim);
  if (index < -1 || index > set.size())
    return PyErr_Format(PyExc_IndexError, "frame %zd of an image set of %d frames", index, set.size());
  long dims[4] = {1, 1, 1, 1};  // slices, height, width, channels
  static constexpr int kAxes[5][4] = {{-1, -1, -1, -1}, {2, -1, -1, -1}, {1, 2, -1, -1}, {0, 1, 2, -1}, {0, 1, 2, 3}};
  for (Py_ssize_t i = 0; i < ndim; ++i) {
    long const n = PyLong_AsLong(PyTuple_GetItem(shape, i));
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n <= 0 || n > (1L << 30)) return PyErr_Format(PyExc_ValueError, "an image axis of %ld values", n);
    dims[kAxes[ndim][i]] = n;
  }
  ImageDescriptor const descriptor(*type, static_cast<int>(dims[2]), static_cast<int>(dims[1]),
                                   static_cast<int>(dims[0]), static_cast<int>(dims[3]));
  auto const bytes = descriptor.byteSize();
  if (!bytes || *bytes != static_cast<std::size_t>(buffer.len))
    return PyErr_Format(PyExc_ValueError, "%zd bytes make no image of this shape and type", buffer.len);
  std::shared_ptr<SharedImage> image;
  try {
    auto mem = MemImage::create(descriptor);
    if (!mem) return PyErr_NoMemory();
    std::memcpy(mem->data(), buffer.buf, *bytes);
    image = std::make_shared<SharedImage>(std::move(mem));
  } catch (std::bad_alloc const&) {
    return PyErr_NoMemory();
  }
  SharedImage const* placed = index >= 0 && index < set.size() ? set.get(static_cast<int>(index))
                              : index == -1 && set.size() > 0 ? set.get(0)
                                                              : nullptr;
  if (placed) {
    image->setMatrixToWorld(placed->matrixToWorld());
    image->setSpacing(placed->descriptor().spacing(), placed->descriptor().isMetric());
  }
  if (index == -1) {
    set.clear();
    set.add(image);
  } else if (index == set.size()) {
    set.add(image);
  } else {
    set.replace(static_cast<int>(index), image);  // components and time stamp stay with the index
  }
  Py_RETURN_NONE;
}

PyMethodDef g_coreMethods[] = {
    {"_size", coreSize, METH_NOARGS, "Number of frames."},
    {"_frame_info", coreFrameInfo, METH_O, "(dtype, shape, value count) of a frame."},
    {"_view", coreView, METH_O, "The memory of a frame, writable."},
    {"_write", coreWrite, METH_VARARGS, "Copies the bytes of a buffer of the frame's size into the frame."},
    {"_replace", coreReplace, METH_VARARGS, "A new frame of a buffer's values (index: frame, count or -1)."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_coreType = [] {
  PyTypeObject t = typeObjectHead();
  t.tp_name = "tessarin._ImageSetCore";
  t.tp_basicsize = sizeof(ImageSetCore);
  t.tp_dealloc = coreDealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  t.tp_doc = "Frame access to a host image set.";
  t.tp_methods = g_coreMethods;
  t.tp_new = coreNew;
  return t;
}();

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "tessarin", "The host's data, shared with Python.", -1,
                        nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* initModule() {
  if (PyType_Ready(&g_frameMemoryType) < 0 || PyType_Ready(&g_coreType) < 0) return nullptr;
  PyObject* module = PyModule_Create(&g_module);
  if (!module) return nullptr;
  Py_INCREF(&g_coreType);
  if (PyModule_AddObject(module, "_ImageSetCore", reinterpret_cast<PyObject*>(&g_coreType)) < 0) {
    Py_DECREF(&g_coreType);
    Py_DECREF(module);
    return nullptr;
  }
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (!PyDict_GetItemString(globals, "__builtins__")) PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* done = PyRun_String(kModuleCode, Py_file_input, globals, globals);
  if (!done) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(done);
  return module;
}

}  // namespace

void registerTessarinModule() { PyImport_AppendInittab("tessarin", initModule); }

PyObject* wrapImageSet(std::shared_ptr<SharedImageSet> set) {
  PyObject* module = PyImport_ImportModule("tessarin");
  if (!module) return nullptr;
  PyObject* type = PyObject_GetAttrString(module, "SharedImageSet");
  Py_DECREF(module);
  if (!type) return nullptr;
  PyObject* object = PyObject_CallNoArgs(type);
  Py_DECREF(type);
  if (!object) return nullptr;
  *reinterpret_cast<ImageSetCore*>(object)->set = std::move(set);
  return object;
}

std::shared_ptr<SharedImageSet> unwrapImageSet(PyObject* object) {
  if (!object || !PyObject_TypeCheck(object, &g_coreType)) return nullptr;
  return *reinterpret_cast<ImageSetCore*>(object)->set;
}

}  // namespace Tessarin
