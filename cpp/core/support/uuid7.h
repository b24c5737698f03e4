// Identifiers: UUID version 7 (RFC 9562) written as 32 lower-case hexadecimal digits.
//
// Layout, most significant bit first: 48 bits of Unix milliseconds, the version 0b0111, a 12-bit
// counter (the RFC's rand_a used as a "fixed bit-length dedicated counter"), the variant 0b10 and
// 62 random bits. Identifiers made by one generator are strictly increasing: within one
// millisecond the counter grows by one; a counter that would pass 0xFFF moves the timestamp one
// millisecond ahead of the clock and starts again; a clock that goes back is ignored and the last
// timestamp kept. A new millisecond starts the counter at a random value below 0x800, so at least
// 2048 identifiers fit in every millisecond before the timestamp has to run ahead.
//
// The random bits come from a Mersenne Twister seeded once from std::random_device: they make
// identifiers unlikely to collide across processes, and are not meant to be unguessable.
#pragma once

#include <compare>
#include <cstdint>
#include <random>
#include <string>

namespace quorix {

// The 128 bits of a UUID; comparison follows the order of the hexadecimal text.
struct Uuid {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  // 32 lower-case hexadecimal digits, most significant first, no hyphens.
  std::string ToHex() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// The generator's rules without a clock or a lock, so that they can be driven with chosen times.
// Not thread-safe by itself.
class Uuid7Generator {
 public:
  explicit Uuid7Generator(std::uint64_t seed) noexcept : random_(seed) {}

  // The next identifier, at wall-clock time `unix_millis` (clamped to 0..2^48-1).
  Uuid Next(std::int64_t unix_millis) noexcept;

 private:
  std::mt19937_64 random_;
  std::uint64_t last_millis_ = 0;
  std::uint32_t counter_ = 0;
};

// A new identifier from the process-wide generator, reading the system clock. Every thread shares
// one generator behind one mutex, so identifiers are strictly increasing in creation order.
std::string NewId();

}  // namespace quorix
