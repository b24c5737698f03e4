// The static time helpers of Context: str_to_time, to_time, time_to_str, nanos_to_time,
// millis_to_time and new_id. Each converts its arguments, calls the core and converts the result; errors of the
// core are raised as RuntimeError with their message.
#pragma once

#include "python/python.h"

namespace quorix::python {

// METH_STATIC methods, zero-terminated, for the Context class to include in its method table.
extern const PyMethodDef kContextTimeMethods[];

}  // namespace quorix::python
