/*
 * Builds date-time, fraction and offset text from zero-padded WriteDigits fields, chaining each
 * call on the end pointer returned by the one before; AppendDigits alone writes into a
 * std::string, through a stack buffer.
 */
#include "core/values/civil_text.h"

#include <cstdlib>

namespace quorix {

char* WriteDateTime(char* out, const CivilDateTime& local) noexcept {
  out = WriteDigits(out, static_cast<std::uint64_t>(local.year), 4);
  *out++ = '-';
  out = WriteDigits(out, local.month, 2);
  *out++ = '-';
  out = WriteDigits(out, local.day, 2);
  *out++ = ' ';
  out = WriteDigits(out, local.hour, 2);
  *out++ = ':';
  out = WriteDigits(out, local.minute, 2);
  *out++ = ':';
  return WriteDigits(out, local.second, 2);
}

char* WriteFraction(char* out, std::uint32_t nanos, int digits) noexcept {
  // Keeps the leading digits by dividing off the rest: 123456789 with 3 digits is 123456789 / 10^6
  // = 123.
  return WriteDigits(out, nanos / kPowersOfTen[9 - digits], digits);
}

char* WriteShortestFraction(char* out, std::uint32_t nanos) noexcept {
  if (nanos == 0) return out;
  *out++ = '.';
  // 120000000 is a whole count of milliseconds and gives .120, while 120000 gives .000120.
  if (nanos % 1'000'000 == 0) return WriteDigits(out, nanos / 1'000'000, 3);
  if (nanos % 1000 == 0) return WriteDigits(out, nanos / 1000, 6);
  return WriteDigits(out, nanos, 9);
}

char* WriteTrimmedFraction(char* out, std::uint32_t nanos) noexcept {
  if (nanos == 0) return out;
  int digits = 9;
  // The loop ends because nanos is non-zero here: 120000000 leaves 12 with two digits, written
  // .12.
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  *out++ = '.';
  return WriteDigits(out, nanos, digits);
}

char* WriteOffset(char* out, std::int32_t offset, bool colons) noexcept {
  *out++ = offset < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint32_t>(std::abs(offset));
  // Takes hours, minutes and seconds from the offset in seconds: 19800 gives +05:30, or +0530,
  // with no seconds field.
  out = WriteDigits(out, magnitude / 3600, 2);
  if (colons) *out++ = ':';
  out = WriteDigits(out, magnitude / 60 % 60, 2);
  if (magnitude % 60 != 0) {
    if (colons) *out++ = ':';
    out = WriteDigits(out, magnitude % 60, 2);
  }
  return out;
}

void AppendDigits(std::string& out, std::uint64_t value, int width, char pad) {
  char digits[20];
  out.append(digits, WriteDigits(digits, value, width, pad));
}

}  // namespace quorix
