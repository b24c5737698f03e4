// Candle tables and the engine's schemas handed to Python as pyarrow objects.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

#include "python/python.h"

namespace quorix::python {

// A pyarrow.RecordBatch over the same buffers as `batch` (no column data is copied): the batch
// travels through the Arrow C stream interface, which pyarrow reads with
// pyarrow.RecordBatchReader._import_from_c and read_next_batch(). Imports pyarrow on each call
// (a dictionary lookup once it is loaded); a failing import raises its own exception unchanged.
// Returns a new reference, or NULL with an exception set. Requires the interpreter lock.
PyObject* RecordBatchToPython(const std::shared_ptr<arrow::RecordBatch>& batch);

// A pyarrow.Schema equal to `schema`, through the Arrow C data interface
// (pyarrow.Schema._import_from_c). Imports pyarrow as RecordBatchToPython does. Returns a new
// reference, or NULL with an exception set. Requires the interpreter lock.
PyObject* SchemaToPython(const arrow::Schema& schema);

}  // namespace quorix::python
