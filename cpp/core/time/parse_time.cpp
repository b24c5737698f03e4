#include "core/time/parse_time.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/time/texts.h"

namespace quorix {
namespace {

// ---- Pattern items -----------------------------------------------------------------------------

enum class Field : unsigned char { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction };
constexpr std::size_t kFieldCount = 7;
// Every field but the fraction must appear in the pattern.
constexpr std::size_t kRequiredFields = 6;

struct FieldRange {
  std::uint32_t min;
  std::uint32_t max;
};
// Indexed by Field. Day 31 is checked against the month once both are known.
constexpr std::array<FieldRange, kFieldCount> kFieldRanges = {{
    {0, 9999}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 60}, {0, 999'999'999},
}};

struct FieldItem {
  std::string_view name;  // what follows the '%'
  Field field;
  std::size_t min_digits;
  std::size_t max_digits;
  bool full_stop;  // the digits are preceded by '.'
};

constexpr FieldItem kFieldItems[] = {
    {"Y", Field::kYear, 1, 4, false},       {"m", Field::kMonth, 1, 2, false},
    {"d", Field::kDay, 1, 2, false},        {"H", Field::kHour, 1, 2, false},
    {"M", Field::kMinute, 1, 2, false},     {"S", Field::kSecond, 1, 2, false},
    {"3f", Field::kFraction, 3, 3, false},  {"6f", Field::kFraction, 6, 6, false},
    {"9f", Field::kFraction, 9, 9, false},  {".3f", Field::kFraction, 3, 3, true},
    {".6f", Field::kFraction, 6, 6, true},  {".9f", Field::kFraction, 9, 9, true},
};

// One step of a pattern: a field, or (when `field` is null) a literal byte.
struct Item {
  const FieldItem* field = nullptr;
  char literal = 0;
};

// Reads the item at the front of `pattern` and removes it; nullopt for an unknown or incomplete
// item. Precondition: `pattern` is not empty.
std::optional<Item> TakeItem(std::string_view& pattern) noexcept {
  if (pattern.front() != '%') {
    const char literal = pattern.front();
    pattern.remove_prefix(1);
    return Item{nullptr, literal};
  }
  const std::string_view spec = pattern.substr(1);
  if (spec.starts_with('%')) {
    pattern.remove_prefix(2);
    return Item{nullptr, '%'};
  }
  for (const FieldItem& item : kFieldItems) {
    if (spec.starts_with(item.name)) {
      pattern.remove_prefix(1 + item.name.size());
      return Item{&item, 0};
    }
  }
  return std::nullopt;
}

// ---- Failures ----------------------------------------------------------------------------------

enum class Failure : unsigned char {
  kBadFormat, kInvalid, kTooShort, kOutOfRange, kImpossible, kTooLong, kNotEnough,
};

// Indexed by Failure.
constexpr std::string_view kFailureTexts[] = {
    "bad or unsupported format string",
    "input contains invalid characters",
    "premature end of input",
    "input is out of range",
    "no possible date and time matching input",
    "trailing input",
    "input is not enough for unique date and time",
};

Error Fail(Failure failure) {
  return Error::Message(std::string(kFailureTexts[static_cast<std::size_t>(failure)]));
}

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

unsigned DaysInMonth(std::int64_t year, unsigned month) noexcept {
  const std::int64_t next_year = month == 12 ? year + 1 : year;
  const unsigned next_month = month == 12 ? 1 : month + 1;
  return static_cast<unsigned>(DaysFromCivil(next_year, next_month, 1) -
                               DaysFromCivil(year, month, 1));
}

// ---- The engine's text form ------------------------------------------------------------------

struct Completion {
  std::size_t length;       // of the text as given
  std::string_view suffix;  // appended to reach the full form
};

struct TextForm {
  std::string_view pattern;
  std::size_t full_length;
  std::span<const Completion> completions;
};

constexpr Completion kDashedCompletions[] = {
    {7, "-01 00:00:00.000"}, {10, " 00:00:00.000"}, {13, ":00:00.000"},
    {16, ":00.000"},         {19, ".000"},          {23, ""},
};
// Microseconds, a datetime's precision, so that its own text (isoformat) reads back as the same
// instant. A form of its own, so that the shorter texts are read, and refused, as they always were.
constexpr Completion kDashedMicrosCompletions[] = {{26, ""}};
constexpr Completion kCompactCompletions[] = {
    {4, "0101000000000"}, {6, "01000000000"}, {8, "000000000"}, {10, "0000000"},
    {12, "00000"},        {14, "000"},        {17, ""},
};

constexpr TextForm kDashedForm = {"%Y-%m-%d %H:%M:%S%.3f", 23, kDashedCompletions};
constexpr TextForm kDashedMicrosForm = {"%Y-%m-%d %H:%M:%S%.6f", 26, kDashedMicrosCompletions};
constexpr TextForm kCompactForm = {"%Y%m%d%H%M%S%3f", 17, kCompactCompletions};
constexpr std::size_t kLongestForm = 26;

// The forms of a text with a '-', and of one without.
constexpr const TextForm* kDashedForms[] = {&kDashedForm, &kDashedMicrosForm};
constexpr const TextForm* kCompactForms[] = {&kCompactForm};

constexpr bool CompletesToFullLength(const TextForm& form) {
  for (const Completion& completion : form.completions) {
    if (completion.length + completion.suffix.size() != form.full_length) return false;
  }
  return form.full_length <= kLongestForm;
}
static_assert(CompletesToFullLength(kDashedForm) && CompletesToFullLength(kDashedMicrosForm) &&
              CompletesToFullLength(kCompactForm));

// ---- ISO 8601 ----------------------------------------------------------------------------------

// Where the 'T' between the date and the time of day stands: after "YYYY-MM-DD".
constexpr std::size_t kIsoSeparatorAt = 10;

constexpr bool IsTimeOfDayByte(char c) noexcept { return IsDigit(c) || c == ':' || c == '.'; }

// The offset in seconds that the ISO 8601 zone designator `zone` at the end of `text` names: none
// (UTC+08:00, as for every engine text), "Z", "±HH", "±HHMM" or "±HH:MM". Errors: "无效时间字符串:
// {text}" for any other designator, "input is out of range" for hours above 23 or minutes above
// 59.
Result<std::int32_t> ZoneOffset(std::string_view zone, std::string_view text) {
  auto invalid = [text] { return Error::Message(texts::InvalidTimeText(text)); };
  if (zone.empty()) return Timestamp::kChinaOffset;
  if (zone == "Z") return 0;
  if (zone.front() != '+' && zone.front() != '-') return invalid();
  const std::int32_t sign = zone.front() == '-' ? -1 : 1;
  zone.remove_prefix(1);
  std::array<char, 4> digits{'0', '0', '0', '0'};
  if (zone.size() == 5 && zone[2] == ':') {
    digits = {zone[0], zone[1], zone[3], zone[4]};
  } else if (zone.size() == 2 || zone.size() == 4) {
    std::copy(zone.begin(), zone.end(), digits.begin());
  } else {
    return invalid();
  }
  if (!std::all_of(digits.begin(), digits.end(), IsDigit)) return invalid();
  const std::int32_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const std::int32_t minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  if (hours > 23 || minutes > 59) return Fail(Failure::kOutOfRange);
  return sign * (hours * 3600 + minutes * 60);
}

// The same instant shown at UTC+08:00; nullopt when its date there is outside years 1..9999.
std::optional<Timestamp> AtChinaOffset(const Timestamp& instant) noexcept {
  return Timestamp::FromUnix(instant.unix_seconds(), instant.nanos(), Timestamp::kChinaOffset);
}

}  // namespace

Result<CivilDateTime> ParseLocalDateTime(std::string_view text, std::string_view pattern) {
  // A bad pattern is reported whatever the text, so it is checked as a whole first.
  for (std::string_view rest = pattern; !rest.empty();) {
    if (!TakeItem(rest)) return Fail(Failure::kBadFormat);
  }

  std::array<std::optional<std::uint32_t>, kFieldCount> values;
  while (!pattern.empty()) {
    const Item item = *TakeItem(pattern);
    if (item.field == nullptr) {
      if (text.empty()) return Fail(Failure::kTooShort);
      if (text.front() != item.literal) return Fail(Failure::kInvalid);
      text.remove_prefix(1);
      continue;
    }

    const FieldItem& field = *item.field;
    if (field.full_stop) {
      if (text.empty()) return Fail(Failure::kTooShort);
      if (text.front() != '.') return Fail(Failure::kInvalid);
      text.remove_prefix(1);
    }
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (digits < field.max_digits && digits < text.size() && IsDigit(text[digits])) {
      value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits < field.min_digits) {
      return Fail(digits == text.size() ? Failure::kTooShort : Failure::kInvalid);
    }
    text.remove_prefix(digits);
    if (field.field == Field::kFraction) {
      for (std::size_t scale = digits; scale < 9; ++scale) value *= 10;
    }

    const std::size_t index = static_cast<std::size_t>(field.field);
    if (value < kFieldRanges[index].min || value > kFieldRanges[index].max) {
      return Fail(Failure::kOutOfRange);
    }
    if (values[index].has_value() && *values[index] != value) return Fail(Failure::kImpossible);
    values[index] = value;
  }
  if (!text.empty()) return Fail(Failure::kTooLong);
  for (std::size_t i = 0; i < kRequiredFields; ++i) {
    if (!values[i].has_value()) return Fail(Failure::kNotEnough);
  }

  auto get = [&values](Field field) { return *values[static_cast<std::size_t>(field)]; };
  CivilDateTime local;
  local.year = static_cast<std::int32_t>(get(Field::kYear));
  local.month = static_cast<std::uint8_t>(get(Field::kMonth));
  local.day = static_cast<std::uint8_t>(get(Field::kDay));
  local.hour = static_cast<std::uint8_t>(get(Field::kHour));
  local.minute = static_cast<std::uint8_t>(get(Field::kMinute));
  local.second = static_cast<std::uint8_t>(get(Field::kSecond));
  local.nanosecond = values[static_cast<std::size_t>(Field::kFraction)].value_or(0);
  if (local.day > DaysInMonth(local.year, local.month)) return Fail(Failure::kOutOfRange);
  return local;
}

Result<Timestamp> StrToTime(std::string_view text) {
  auto invalid = [text] { return Error::Message(texts::InvalidTimeText(text)); };
  if (text.size() <= 1) return invalid();

  // ISO 8601: the date, 'T', the time of day as the dashed form has it, then an optional zone.
  // The 'T' becomes the dashed form's space; without a zone the text is at UTC+08:00 as before.
  std::string_view local_text = text;
  std::int32_t offset = Timestamp::kChinaOffset;
  const bool iso = text.size() > kIsoSeparatorAt && text[kIsoSeparatorAt] == 'T' &&
                   text.substr(0, kIsoSeparatorAt).find('-') != std::string_view::npos;
  if (iso) {
    const std::size_t zone_at = static_cast<std::size_t>(
        std::find_if_not(text.begin() + kIsoSeparatorAt + 1, text.end(), IsTimeOfDayByte) -
        text.begin());
    QUORIX_ASSIGN_OR_RETURN(offset, ZoneOffset(text.substr(zone_at), text));
    local_text = text.substr(0, zone_at);
  }

  using Forms = std::span<const TextForm* const>;
  const bool dashed = local_text.find('-') != std::string_view::npos;
  const Forms forms = dashed ? Forms(kDashedForms) : Forms(kCompactForms);
  const TextForm* form = nullptr;
  const Completion* completion = nullptr;
  for (const TextForm* candidate_form : forms) {
    for (const Completion& candidate : candidate_form->completions) {
      if (candidate.length == local_text.size()) {
        form = candidate_form;
        completion = &candidate;
      }
    }
  }
  if (completion == nullptr) return invalid();

  std::array<char, kLongestForm> buffer{};
  const auto end = std::copy(local_text.begin(), local_text.end(), buffer.begin());
  std::copy(completion->suffix.begin(), completion->suffix.end(), end);
  if (iso) buffer[kIsoSeparatorAt] = ' ';
  Result<CivilDateTime> local =
      ParseLocalDateTime(std::string_view(buffer.data(), form->full_length), form->pattern);
  if (!local.ok()) return std::move(local).error();

  // Year 0 parses as a calendar date but lies outside the timestamp range, and an offset may
  // move a time near either end of it out.
  const std::optional<Timestamp> instant = Timestamp::FromLocal(*local, offset);
  const std::optional<Timestamp> shown = instant ? AtChinaOffset(*instant) : std::nullopt;
  if (!shown) return invalid();
  return *shown;
}

Result<Timestamp> ReadTime(const TimeInput& time) {
  if (const std::string* text = std::get_if<std::string>(&time)) return StrToTime(*text);
  const Timestamp& instant = std::get<Timestamp>(time);
  const std::optional<Timestamp> shown = AtChinaOffset(instant);
  if (!shown) return Error::Message(texts::TimeOutsideChinaRange(instant));
  return *shown;
}

}  // namespace quorix
