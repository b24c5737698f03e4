// Error values of the core. An engine operation never throws across its API: it returns a
// Result<T> (below) that holds either its value or an Error.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/text.h"

namespace quorix {

// An error raised outside the core (a Python exception raised by a strategy hook) that travels
// through the engine untouched. The core only keeps it alive; the binding layer that created it
// knows how to re-raise it.
class ForeignError {
 public:
  virtual ~ForeignError() = default;
};

class Error {
 public:
  enum class Kind : unsigned char {
    // A refusal or invalid input, reported to the caller with its message (RuntimeError).
    kMessage,
    // A broken arithmetic or internal invariant (Decimal overflow, division by zero, an
    // operation that does not exist). It ends the current call; it never aborts the process.
    kFatal,
    // An error from the host language, carried through unchanged.
    kForeign,
  };

  static Error Message(std::string text, std::vector<std::string> causes = {});
  // A message error whose text is built from its parts by Text (core/support/text.h):
  //   return Error::Message("无效的时间戳: ", millis);
  template <TextPart... Parts>
    requires(sizeof...(Parts) >= 1)
  static Error Message(const Parts&... parts) {
    return Message(Text(parts...));
  }
  static Error Fatal(std::string_view text,
                     std::source_location where = std::source_location::current());
  static Error Foreign(std::shared_ptr<ForeignError> error);

  Kind kind() const noexcept { return data_->kind; }
  const std::string& text() const noexcept { return data_->text; }
  // Underlying causes of a message error, outermost first.
  const std::vector<std::string>& causes() const noexcept { return data_->causes; }
  const std::source_location& where() const noexcept { return data_->where; }
  const std::shared_ptr<ForeignError>& foreign() const noexcept { return data_->foreign; }

  // The message followed, when there are causes, by a blank line, "Caused by:" and the causes
  // one per line, indented.
  std::string Describe() const;

 private:
  struct Data {
    Kind kind;
    std::string text;
    std::vector<std::string> causes;
    std::source_location where;
    std::shared_ptr<ForeignError> foreign;
  };
  explicit Error(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}

  // Errors are rare and copied along the failure path only; one shared allocation keeps the
  // success path of Result<T> as small as the value it carries.
  std::shared_ptr<const Data> data_;
};

}  // namespace quorix
