// The Context class: the strategy's view of its account, over the context record.
#pragma once

#include "core/records/context.h"
#include "generated/docstrings.h"
#include "python/record_type.h"

namespace quorix::python {

template <>
struct RecordTraits<ContextData> {
  static const char* const kClassName;
  static constexpr const char* kDoc = docs::kContext;
  static constexpr bool kKeepsEngine = true;
  static const PyGetSetDef kProperties[];
  static const PyMethodDef* Methods();
};

}  // namespace quorix::python
