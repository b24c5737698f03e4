#include "python/arrow_export.h"

#include <memory>
#include <new>

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "python/errors.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// The stream struct is ours whatever happens to it: pyarrow's import moves its contents out
// (marking it released) but never frees the struct itself, and an import that fails before the
// move leaves the contents here too. So the struct is released if still live, then freed.
struct StreamDeleter {
  void operator()(ArrowArrayStream* stream) const {
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
  }
};
using StreamPtr = std::unique_ptr<ArrowArrayStream, StreamDeleter>;

// The same for an exported schema.
struct SchemaDeleter {
  void operator()(ArrowSchema* schema) const {
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
  }
};
using SchemaPtr = std::unique_ptr<ArrowSchema, SchemaDeleter>;

void RaiseArrowError(const arrow::Status& status) {
  RaiseText(PyExc_RuntimeError, status.message());
}

// The one batch as a C stream. Exporting takes references to the batch's buffers, not copies.
// False with an exception set on failure.
bool Export(const std::shared_ptr<arrow::RecordBatch>& batch, StreamPtr& stream) {
  try {
    arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> reader =
        arrow::RecordBatchReader::Make({batch}, batch->schema());
    if (!reader.ok()) {
      RaiseArrowError(reader.status());
      return false;
    }
    stream.reset(new ArrowArrayStream{});
    const arrow::Status exported = arrow::ExportRecordBatchReader(*reader, stream.get());
    if (!exported.ok()) {
      RaiseArrowError(exported);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

// The schema as a C schema struct. False with an exception set on failure.
bool Export(const arrow::Schema& schema, SchemaPtr& exported) {
  try {
    exported.reset(new ArrowSchema{});
    const arrow::Status status = arrow::ExportSchema(schema, exported.get());
    if (!status.ok()) {
      RaiseArrowError(status);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

// pyarrow's `name` class, or NULL with the import's exception set. New reference.
PyObject* PyarrowClass(const char* name) {
  const OwnedRef pyarrow = OwnedRef::Steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return nullptr;
  return PyObject_GetAttrString(pyarrow.get(), name);
}

}  // namespace

PyObject* RecordBatchToPython(const std::shared_ptr<arrow::RecordBatch>& batch) {
  const OwnedRef reader_class = OwnedRef::Steal(PyarrowClass("RecordBatchReader"));
  if (!reader_class) return nullptr;

  StreamPtr stream;
  if (!Export(batch, stream)) return nullptr;
  const OwnedRef address = OwnedRef::Steal(PyLong_FromVoidPtr(stream.get()));
  if (!address) return nullptr;
  const OwnedRef reader = OwnedRef::Steal(
      PyObject_CallMethod(reader_class.get(), "_import_from_c", "O", address.get()));
  if (!reader) return nullptr;
  return PyObject_CallMethod(reader.get(), "read_next_batch", nullptr);
}

PyObject* SchemaToPython(const arrow::Schema& schema) {
  const OwnedRef schema_class = OwnedRef::Steal(PyarrowClass("Schema"));
  if (!schema_class) return nullptr;

  SchemaPtr exported;
  if (!Export(schema, exported)) return nullptr;
  const OwnedRef address = OwnedRef::Steal(PyLong_FromVoidPtr(exported.get()));
  if (!address) return nullptr;
  return PyObject_CallMethod(schema_class.get(), "_import_from_c", "O", address.get());
}

}  // namespace quorix::python
