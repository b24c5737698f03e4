#include "python/conversions.h"

#include <climits>
#include <cstdint>

#include "datetime.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// Borrowed reference to `decimal.Decimal`, imported on first use and kept for the process.
PyObject* DecimalClass() {
  static PyObject* decimal_class = nullptr;
  if (decimal_class == nullptr) {
    OwnedRef module = OwnedRef::Steal(PyImport_ImportModule("decimal"));
    if (!module) return nullptr;
    decimal_class = PyObject_GetAttrString(module.get(), "Decimal");
  }
  return decimal_class;
}

// The fixed-offset timezone, as a new reference; +08:00 is cached since almost every timestamp
// carries it.
PyObject* TimezoneFor(std::int32_t offset) {
  static PyObject* china = nullptr;
  auto make = [](std::int32_t seconds) -> PyObject* {
    OwnedRef delta = OwnedRef::Steal(PyDelta_FromDSU(0, seconds, 0));
    if (!delta) return nullptr;
    return PyTimeZone_FromOffset(delta.get());
  };
  if (offset == Timestamp::kChinaOffset) {
    if (china == nullptr) china = make(offset);
    return Py_XNewRef(china);
  }
  return make(offset);
}

}  // namespace

bool ImportDateTime() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

PyObject* ChinaTimezone() {
  if (!ImportDateTime()) return nullptr;
  return TimezoneFor(Timestamp::kChinaOffset);
}

namespace {

// Builds a new decimal.Decimal with the value's digits and scale.
PyObject* NewPythonDecimal(const Decimal& value) {
  PyObject* decimal_class = DecimalClass();
  if (decimal_class == nullptr) return nullptr;
  // A whole number of scale 0 is built from an int, which decimal.Decimal takes faster than its
  // text; a negative zero must go through the text to keep its sign.
  if (value.scale() == 0 && value.mantissa() <= static_cast<uint128_t>(INT64_MAX) &&
      !(value.IsZero() && value.IsSignNegative())) {
    const auto magnitude = static_cast<long long>(value.mantissa());
    OwnedRef number = OwnedRef::Steal(PyLong_FromLongLong(value.IsNegative() ? -magnitude : magnitude));
    if (!number) return nullptr;
    return PyObject_CallOneArg(decimal_class, number.get());
  }
  // Otherwise the text form: the cheapest exact construction that keeps the scale (a digit tuple
  // or an int scaled by scaleb costs more than parsing).
  char text[Decimal::kMaxTextLength];
  const std::size_t length = value.Format(text);
  OwnedRef string =
      OwnedRef::Steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
  if (!string) return nullptr;
  return PyObject_CallOneArg(decimal_class, string.get());
}

// Building a decimal.Decimal costs far more than the engine's arithmetic, and a strategy reads
// the same prices and balances again and again. decimal.Decimal is immutable, so a read may
// hand back the object made for an earlier read of the very same digits, scale and sign. A small
// direct-mapped cache, touched only with the interpreter lock held, keeps those objects.
class DecimalCache {
 public:
  PyObject* Get(const Decimal& value) {
    Entry& entry = entries_[Slot(value)];
    if (entry.object != nullptr && Same(entry.value, value)) return Py_NewRef(entry.object);
    PyObject* object = NewPythonDecimal(value);
    if (object == nullptr) return nullptr;
    entry.value = value;
    Py_XSETREF(entry.object, Py_NewRef(object));
    return object;
  }

 private:
  static constexpr std::size_t kSize = 512;
  struct Entry {
    Decimal value;
    PyObject* object = nullptr;
  };

  // The same text form, not only the same number: 1.0 and 1.00 are different objects.
  static bool Same(const Decimal& a, const Decimal& b) {
    return a.mantissa() == b.mantissa() && a.scale() == b.scale() &&
           a.IsSignNegative() == b.IsSignNegative();
  }
  static std::size_t Slot(const Decimal& value) {
    const uint128_t mantissa = value.mantissa();
    std::uint64_t h = static_cast<std::uint64_t>(mantissa) ^
                      (static_cast<std::uint64_t>(mantissa >> 64) * 0x9E3779B97F4A7C15ULL) ^
                      (std::uint64_t{value.scale()} << 56) ^
                      (std::uint64_t{value.IsSignNegative()} << 63);
    h *= 0xFF51AFD7ED558CCDULL;
    return static_cast<std::size_t>(h >> 55) % kSize;
  }

  Entry entries_[kSize];
};

}  // namespace

PyObject* DecimalToPython(const Decimal& value) {
  static DecimalCache cache;
  return cache.Get(value);
}

std::optional<Decimal> DecimalFromPython(PyObject* object) {
  if (PyLong_CheckExact(object) || PyLong_Check(object)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (number == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow == 0) return Decimal::FromInt(number);
  }
  OwnedRef text = OwnedRef::Steal(PyObject_Str(object));
  if (!text) return std::nullopt;
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length);
  if (utf8 == nullptr) return std::nullopt;
  Result<Decimal> parsed = Decimal::Parse(std::string_view(utf8, static_cast<std::size_t>(length)));
  if (!parsed.ok()) {
    PyErr_SetString(PyExc_ValueError, parsed.error().text().c_str());
    return std::nullopt;
  }
  return *parsed;
}

PyObject* TimestampToPython(const Timestamp& value) {
  if (!ImportDateTime()) return nullptr;
  const CivilDateTime local = value.Local();
  int second = local.second;
  int microsecond = static_cast<int>(local.nanosecond / 1000);
  if (second == 60) {
    second = 59;
    microsecond = 999'999;
  }
  OwnedRef tz = OwnedRef::Steal(TimezoneFor(value.offset()));
  if (!tz) return nullptr;
  return PyDateTimeAPI->DateTime_FromDateAndTime(local.year, local.month, local.day, local.hour,
                                                 local.minute, second, microsecond, tz.get(),
                                                 PyDateTimeAPI->DateTimeType);
}

std::optional<Timestamp> TimestampFromPython(PyObject* object, std::string_view argument) {
  if (!ImportDateTime()) return std::nullopt;
  const int argument_length = static_cast<int>(argument.size());
  if (!PyDateTime_Check(object)) {
    RaiseConversionError(argument, object, "PyDateTime");
    return std::nullopt;
  }
  PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(object);  // borrowed
  if (tzinfo == Py_None) {
    PyErr_Format(PyExc_TypeError, "argument '%.*s': expected a datetime with non-None tzinfo",
                 argument_length, argument.data());
    return std::nullopt;
  }
  OwnedRef offset = OwnedRef::Steal(PyObject_CallMethod(tzinfo, "utcoffset", "O", Py_None));
  if (!offset) return std::nullopt;
  if (offset.get() == Py_None) {
    PyErr_Format(PyExc_TypeError, "argument '%.*s': %R is not a fixed offset timezone",
                 argument_length, argument.data(), tzinfo);
    return std::nullopt;
  }
  if (!PyDelta_Check(offset.get())) {
    RaiseConversionError(argument, offset.get(), "PyDelta");
    return std::nullopt;
  }
  // A timedelta keeps days signed and seconds and microseconds non-negative, so a whole number
  // of seconds has no microseconds.
  const long long seconds =
      static_cast<long long>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86'400 +
      PyDateTime_DELTA_GET_SECONDS(offset.get());
  if (PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) != 0 || seconds > Timestamp::kMaxOffset ||
      seconds < -Timestamp::kMaxOffset) {
    PyErr_SetString(PyExc_ValueError, "fixed offset out of bounds");
    return std::nullopt;
  }

  const CivilDateTime local{
      PyDateTime_GET_YEAR(object),
      static_cast<std::uint8_t>(PyDateTime_GET_MONTH(object)),
      static_cast<std::uint8_t>(PyDateTime_GET_DAY(object)),
      static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(object)),
      static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(object)),
      static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(object)),
      static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(object)) * 1000,
  };
  // Every datetime's fields are valid and its year within 1..9999, so only the offset can fail.
  std::optional<Timestamp> time = Timestamp::FromLocal(local, static_cast<std::int32_t>(seconds));
  if (!time) PyErr_SetString(PyExc_ValueError, "fixed offset out of bounds");
  return time;
}

std::optional<TimeInput> TimeInputFromPython(PyObject* object, std::string_view argument) {
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> text = TextArgument(object, argument);
    if (!text) return std::nullopt;
    return TimeInput(std::string(*text));
  }
  if (!ImportDateTime()) return std::nullopt;
  if (!PyDate_Check(object)) {
    RaiseConversionError(argument, object, "str | datetime | date");
    return std::nullopt;
  }

  // A date is its midnight; a datetime (a subclass of date) at UTC+08:00 by now.
  OwnedRef shown = OwnedRef::Borrow(object);
  CivilDateTime local{PyDateTime_GET_YEAR(object),
                      static_cast<std::uint8_t>(PyDateTime_GET_MONTH(object)),
                      static_cast<std::uint8_t>(PyDateTime_GET_DAY(object))};
  if (PyDateTime_Check(object)) {
    // Python calls a datetime aware when utcoffset() says so, whatever its tzinfo; astimezone
    // would read any other as the machine's local time, which no engine text means.
    const OwnedRef offset = OwnedRef::Steal(PyObject_CallMethod(object, "utcoffset", nullptr));
    if (!offset) {
      PrefixPendingError(argument);
      return std::nullopt;
    }
    if (offset.get() != Py_None) {
      const OwnedRef china = OwnedRef::Steal(ChinaTimezone());
      if (!china) return std::nullopt;
      shown = OwnedRef::Steal(PyObject_CallMethod(object, "astimezone", "O", china.get()));
      if (!shown) {
        PrefixPendingError(argument);
        return std::nullopt;
      }
    }
    local = CivilDateTime{
        PyDateTime_GET_YEAR(shown.get()),
        static_cast<std::uint8_t>(PyDateTime_GET_MONTH(shown.get())),
        static_cast<std::uint8_t>(PyDateTime_GET_DAY(shown.get())),
        static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(shown.get())),
        static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(shown.get())),
        static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(shown.get())),
        static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(shown.get())) * 1000,
    };
  }
  // Every date's fields are valid and its year within 1..9999, the timestamp's own range.
  return TimeInput(*Timestamp::FromLocal(local, Timestamp::kChinaOffset));
}

}  // namespace quorix::python
