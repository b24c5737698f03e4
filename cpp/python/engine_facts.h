// What the engine decides that the Python layers need as well, published as private names of
// quorix.__core so that no Python module spells a fact a second time. Each comes from the
// definition the engine itself uses (core/candles/data_layout.h, the candle and funding files,
// the run tables, the strategy bridge). The schemas import pyarrow when asked for, so that
// importing quorix does not. Not part of the published API.
#pragma once

#include "python/python.h"

namespace quorix::python {

// _candle_schema(): the pyarrow.Schema of every candle table and file (CandleSchema): time
// timestamp[ns, tz=Asia/Shanghai], open, high, low, close, volume float64, finish bool, none
// nullable. New reference, or NULL with an exception set (pyarrow missing).
PyObject* CandleSchemaFunction(PyObject* module, PyObject* unused);

// _funding_file_schema(): the pyarrow.Schema of the funding files quorix.data writes
// (FundingFileSchema): time, rate, min, max. New reference, or NULL with an exception set.
PyObject* FundingFileSchemaFunction(PyObject* module, PyObject* unused);

// _funding_table_schema(): the pyarrow.Schema of the funding table of a run that paid no funding
// (EmptyFundingSchema), what a result without the funding option holds. New reference, or NULL
// with an exception set.
PyObject* FundingTableSchemaFunction(PyObject* module, PyObject* unused);

// _candle_path(code, data_dir) and _funding_path(code, data_dir): the path, as a str
// (os.fsdecode of its bytes), of the pair's candle file or the swap's funding file under the
// data folder `data_dir` (a str or os.PathLike, converted as Backtest converts its data_dir):
// CandleFilePath and FundingFilePath, which a launch opens under its data folder. A Backtest
// holds a relative data_dir made absolute against the working directory of its construction, so
// a launch opens the path given for that absolute folder, and names it in its errors. "" as
// `data_dir` gives the path relative to the data folder. The arguments bind as a Python
// function's would; TypeError "argument 'code': ..." or "argument 'data_dir': ..." for one of
// another type. New reference, or NULL with an exception set.
PyObject* CandlePathFunction(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* FundingPathFunction(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

// Sets on `module` the constants:
//   _HOOKS  the twelve hook names as a tuple of str, in the order in which a launch looks them up
//           on the strategy object (HookNames), "__on_inject_context__" ... "__on_margin__";
//   _ZONE   the datetime.timezone of UTC+08:00 that every datetime the module makes carries.
// False with an exception set on failure.
bool PublishEngineFacts(PyObject* module);

}  // namespace quorix::python
