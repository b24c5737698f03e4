// What every enumeration of the system shares: a closed set of members numbered from 0 in
// declaration order, each with a name that is its attribute name and its display text.
//
// An enumeration E is a scoped enum of unsigned width; EnumTraits<E> gives its class name and the
// table of member names in value order. Code that is generic over enumerations (the Python
// classes, messages) reads only these traits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quorix {

template <typename E>
struct EnumTraits;  // specialised next to each enumeration:
//   static constexpr std::string_view kClassName;
//   static constexpr std::span<const std::string_view> Names();   // value order

template <typename E>
concept Enumeration = std::is_enum_v<E> && requires {
  { EnumTraits<E>::kClassName } -> std::convertible_to<std::string_view>;
  { EnumTraits<E>::Names() } -> std::convertible_to<std::span<const std::string_view>>;
};

template <Enumeration E>
constexpr std::size_t EnumCount() noexcept {
  return EnumTraits<E>::Names().size();
}

template <Enumeration E>
constexpr std::size_t EnumIndex(E value) noexcept {
  return static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
}

// The member of a value, or nullopt when the value is outside the enumeration.
template <Enumeration E>
constexpr std::optional<E> EnumFromIndex(std::size_t index) noexcept {
  if (index >= EnumCount<E>()) return std::nullopt;
  return static_cast<E>(index);
}

// The member name, which is also its display text ("Buy", "BTC_SWAP").
template <Enumeration E>
constexpr std::string_view EnumName(E value) noexcept {
  return EnumTraits<E>::Names()[EnumIndex(value)];
}

// Lookup by name: for tests and tools, not for hot paths.
template <Enumeration E>
constexpr std::optional<E> EnumFromName(std::string_view name) noexcept {
  const auto names = EnumTraits<E>::Names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace quorix
