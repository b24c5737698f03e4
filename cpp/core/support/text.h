// Text(parts...): a text built in one expression from its parts, in the manner of Arrow's
// Status::Invalid("Schema at index ", i, " was different").
//
//   std::string text = Text("开始时间不能大于结束时间: ", begin, " - ", end);
//
// Each part is appended in its text form:
//   - text (a literal, std::string, std::string_view, a char): as it is;
//   - an integer: its decimal digits, as std::to_string writes them;
//   - a std::filesystem::path: its native string;
//   - an enumeration of the catalogue (Codes, Direction, ...): its display name, EnumName;
//   - any other value with a ToString() member (Decimal, Timestamp, Duration, ...): that text.
// Anything else (a bool, a double, whose text is a choice) does not compile: a double is given
// through the text function that fixes its form (ShortestFixedText).
#pragma once

#include <charconv>
#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorix {
namespace text_detail {

template <typename T>
concept Textual = std::convertible_to<const T&, std::string_view> || std::same_as<T, char>;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Found by argument-dependent lookup where the enumeration is declared (core/catalogue), which
// this header does not include.
template <typename T>
concept Named = std::is_enum_v<T> && requires(const T& value) {
  { EnumName(value) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept Printable = requires(const T& value) {
  { value.ToString() } -> std::convertible_to<std::string_view>;
};

}  // namespace text_detail

// What Text accepts as a part.
template <typename T>
concept TextPart = text_detail::Textual<T> || text_detail::Integer<T> ||
                   std::same_as<T, std::filesystem::path> || text_detail::Named<T> ||
                   text_detail::Printable<T>;

namespace text_detail {

template <TextPart T>
void AppendPart(std::string& out, const T& part) {
  if constexpr (std::same_as<T, char>) {
    out += part;
  } else if constexpr (Textual<T>) {
    out += std::string_view(part);
  } else if constexpr (Integer<T>) {
    char digits[24];  // the longest 64-bit integer has 20 digits and a sign
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, part);
    out.append(digits, end.ptr);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    out += part.string();
  } else if constexpr (Named<T>) {
    out += EnumName(part);
  } else {
    out += part.ToString();
  }
}

}  // namespace text_detail

// Appends every part to `out`, in order.
template <TextPart... Parts>
void AppendText(std::string& out, const Parts&... parts) {
  (text_detail::AppendPart(out, parts), ...);
}

template <TextPart... Parts>
std::string Text(const Parts&... parts) {
  std::string out;
  AppendText(out, parts...);
  return out;
}

}  // namespace quorix
