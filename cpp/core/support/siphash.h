// SipHash-1-3 (one compression round, three finalisation rounds), the hash that every
// enumeration value presents to Python. Written out here because the only other copy on hand is
// private to CPython.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorix {

std::uint64_t SipHash13(std::uint64_t key0, std::uint64_t key1,
                        std::span<const std::uint8_t> data) noexcept;

// The hash of an enumeration value: SipHash-1-3 with an all-zero key over the value as a signed
// 64-bit little-endian integer, read back as signed; -1 (Python's error marker) becomes -2.
std::int64_t EnumValueHash(std::int64_t value) noexcept;

}  // namespace quorix
