#include "python/arrow_export.h"

#include <memory>
#include <new>

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "python/errors.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// A C struct handed to pyarrow is ours whatever happens to it: pyarrow's import moves its
// contents out (marking it released) but never frees the struct itself, and an import that fails
// before the move leaves the contents here too. So the struct is released if still live, then
// freed.
template <typename CStruct>
struct ReleaseThenDelete {
  void operator()(CStruct* exported) const {
    if (exported->release != nullptr) exported->release(exported);
    delete exported;
  }
};
template <typename CStruct>
using ExportedPtr = std::unique_ptr<CStruct, ReleaseThenDelete<CStruct>>;

// A new C struct filled by `fill` (an Arrow export into it). Null with an exception set on
// failure.
template <typename CStruct, typename Fill>
ExportedPtr<CStruct> Export(Fill fill) {
  try {
    ExportedPtr<CStruct> exported(new CStruct{});
    if (const arrow::Status status = fill(exported.get()); !status.ok()) {
      RaiseText(PyExc_RuntimeError, status.message());
      return nullptr;
    }
    return exported;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

// pyarrow.{class_name}._import_from_c(address), which takes over the contents of `exported`.
// Returns a new reference, or NULL with an exception set (a failing import of pyarrow raises its
// own exception unchanged).
template <typename CStruct>
PyObject* ImportFromC(const char* class_name, const ExportedPtr<CStruct>& exported) {
  const OwnedRef pyarrow = OwnedRef::Steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return nullptr;
  const OwnedRef type = OwnedRef::Steal(PyObject_GetAttrString(pyarrow.get(), class_name));
  if (!type) return nullptr;
  const OwnedRef address = OwnedRef::Steal(PyLong_FromVoidPtr(exported.get()));
  if (!address) return nullptr;
  return PyObject_CallMethod(type.get(), "_import_from_c", "O", address.get());
}

}  // namespace

PyObject* RecordBatchToPython(const std::shared_ptr<arrow::RecordBatch>& batch) {
  // The one batch as a C stream. Exporting takes references to the batch's buffers, not copies.
  const ExportedPtr<ArrowArrayStream> stream =
      Export<ArrowArrayStream>([&batch](ArrowArrayStream* out) -> arrow::Status {
        ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::RecordBatchReader> reader,
                              arrow::RecordBatchReader::Make({batch}, batch->schema()));
        return arrow::ExportRecordBatchReader(reader, out);
      });
  if (!stream) return nullptr;
  const OwnedRef reader = OwnedRef::Steal(ImportFromC("RecordBatchReader", stream));
  if (!reader) return nullptr;
  return PyObject_CallMethod(reader.get(), "read_next_batch", nullptr);
}

PyObject* SchemaToPython(const arrow::Schema& schema) {
  const ExportedPtr<ArrowSchema> exported = Export<ArrowSchema>(
      [&schema](ArrowSchema* out) { return arrow::ExportSchema(schema, out); });
  if (!exported) return nullptr;
  return ImportFromC("Schema", exported);
}

}  // namespace quorix::python
