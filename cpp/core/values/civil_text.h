// The one writer of date-time text. Timestamp::ToString, FormatTime and the log's two time stamps
// (the simulated minute and the wall clock) write their fields here, into a buffer of the
// caller's: nothing allocates, so the log's worker writes a line's time with no heap traffic.
//
// Every function writes at `out` and returns the end of what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/values/timestamp.h"

namespace quorix {

// Room for the longest "YYYY-MM-DD HH:MM:SS": a year of up to 20 digits (see WriteDateTime).
inline constexpr std::size_t kDateTimeTextMax = 20 + 15;
// Room for the longest fraction, "." and nine digits.
inline constexpr std::size_t kFractionTextMax = 10;
// Room for the longest offset, "+HH:MM:SS".
inline constexpr std::size_t kOffsetTextMax = 9;

// 10^0 to 10^19: the least value of each count of digits.
inline constexpr std::uint64_t kPowersOfTen[20] = {
    1u,
    10u,
    100u,
    1'000u,
    10'000u,
    100'000u,
    1'000'000u,
    10'000'000u,
    100'000'000u,
    1'000'000'000u,
    10'000'000'000u,
    100'000'000'000u,
    1'000'000'000'000u,
    10'000'000'000'000u,
    100'000'000'000'000u,
    1'000'000'000'000'000u,
    10'000'000'000'000'000u,
    100'000'000'000'000'000u,
    1'000'000'000'000'000'000u,
    10'000'000'000'000'000'000u,
};

// `value` in decimal, padded on the left with `pad` to at least `width` characters (at most 20).
inline char* WriteDigits(char* out, std::uint64_t value, int width, char pad = '0') noexcept {
  if (pad == '0' && width >= 1 && width < 20 && value < kPowersOfTen[width]) {
    // Every field of a valid date, time or offset: exactly `width` digits, a loop that a
    // constant width unrolls.
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    return out + width;
  }
  int length = width < 1 ? 1 : width;
  while (length < 20 && value >= kPowersOfTen[length]) ++length;
  char* const end = out + length;
  char* digit = end;
  do {
    *--digit = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (digit != out) *--digit = pad;
  return end;
}

// "YYYY-MM-DD HH:MM:SS". The year has at least four digits; a year below 0, which no Timestamp
// holds but a wall clock set far back could give, is written as its 64-bit two's complement, as
// the log always has.
char* WriteDateTime(char* out, const CivilDateTime& local) noexcept;

// The first `digits` (1..9) digits of the nanoseconds, truncated: no full stop.
char* WriteFraction(char* out, std::uint32_t nanos, int digits) noexcept;

// Nothing for a whole second; otherwise "." and 3, 6 or 9 digits, the fewest that are exact.
char* WriteShortestFraction(char* out, std::uint32_t nanos) noexcept;

// Nothing for a whole second; otherwise "." and the nine digits without their trailing zeros.
char* WriteTrimmedFraction(char* out, std::uint32_t nanos) noexcept;

// The sign, the hours and the minutes, then the seconds when the offset has any: "+08:00" with
// `colons`, "+0800" without.
char* WriteOffset(char* out, std::int32_t offset, bool colons) noexcept;

// WriteDigits appended to a string.
void AppendDigits(std::string& out, std::uint64_t value, int width, char pad = '0');

}  // namespace quorix
