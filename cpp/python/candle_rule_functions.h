// The engine's candle rules as module functions, for the Python layer that checks and imports
// candle files (quorix.data): it applies the core's own choice of columns and value rules rather
// than a copy of them. Not part of the published API.
#pragma once

#include "python/python.h"

namespace quorix::python {

// _candle_columns(names, /): the positions of the seven candle columns among a file's column
// names, in candle order (CandleColumnsOf). New reference, or NULL with an exception set.
PyObject* CandleColumnsFunction(PyObject* module, PyObject* names);

// _candle_row_problems(open, high, low, volume, /): four one-dimensional, C-contiguous buffers of
// float64 of one length (numpy arrays); a dict from each rule name (CandleRuleName, every rule,
// in the order of CandleRule) to the rows that break it, ascending, as a memoryview of int64
// (format "q"; numpy.asarray takes it without a copy). TypeError for another buffer, ValueError
// for lengths that differ. New reference, or NULL with an exception set.
PyObject* CandleRowProblemsFunction(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace quorix::python
