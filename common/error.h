// common/error: error values compared by identity, wrapped with context, never thrown.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tarn {

// The identity of a fixed error. Declare one per error that callers compare against:
//   inline constexpr ErrorKind kRxTimeout{"rx timeout"};
// Two errors are "the same" when they point at the same ErrorKind object, never by text.
struct ErrorKind {
  std::string_view text;
};

// A cheap copyable error value: an optional kind (identity), its own text, and an optional cause.
// The full message is the own text followed by the cause's message: Wrap(err, "discover: ") reads
// "discover: " + err.Message() and still answers Is() for every kind in err's chain, so a layer adds
// its context without hiding the cause from callers that test for it.
class Error {
 public:
  // A fixed error of the given kind with the kind's text.
  Error(const ErrorKind& kind) : kind_(&kind), text_(kind.text) {}  // NOLINT: implicit on purpose
  // A fixed error of the given kind with a text of its own (identity still the kind).
  Error(const ErrorKind& kind, std::string text) : kind_(&kind), text_(std::move(text)) {}

  // An ad-hoc error that only carries a text.
  static Error New(std::string text) { return Error(nullptr, std::move(text), nullptr); }
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps a cause: message = prefix + cause message + suffix; Is() sees through to the cause.
  static Error Wrap(Error cause, std::string prefix, std::string suffix = {}) {
    auto c = std::make_shared<const Error>(std::move(cause));
    Error e(nullptr, std::move(prefix), std::move(c));
    e.suffix_ = std::move(suffix);
    return e;
  }
  // Wraps a cause under a kind of its own: Is() matches both the kind and the cause chain.
  static Error WrapAs(const ErrorKind& kind, Error cause, std::string prefix) {
    auto c = std::make_shared<const Error>(std::move(cause));
    return Error(&kind, std::move(prefix), std::move(c));
  }

  std::string Message() const {
    if (!cause_) return text_ + suffix_;
    return text_ + cause_->Message() + suffix_;
  }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the given kind.
  bool Is(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

 private:
  Error(const ErrorKind* kind, std::string text, std::shared_ptr<const Error> cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  const ErrorKind* kind_ = nullptr;
  std::string text_;
  std::string suffix_;
  std::shared_ptr<const Error> cause_;
};

inline bool Is(const Error& err, const ErrorKind& kind) { return err.Is(kind); }
inline Error Wrap(Error cause, std::string prefix, std::string suffix = {}) {
  return Error::Wrap(std::move(cause), std::move(prefix), std::move(suffix));
}

// Result<T>: a value or an Error. Status: success or an Error.
template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

namespace detail {
template <typename T>
T TakeValue(tl::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TakeValue(tl::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace tarn

// TRY(expr): evaluates a Result/Status; on error returns it from the enclosing function (which must
// return a Result or Status), otherwise yields the value (void for Status).
#define TRY(expr)                                                                    \
  ({                                                                                 \
    auto _tarn_try_result = (expr);                                                  \
    if (!_tarn_try_result) return ::tarn::Fail(std::move(_tarn_try_result).error()); \
    ::tarn::detail::TakeValue(std::move(_tarn_try_result));                          \
  })

template <>
struct fmt::formatter<tarn::Error> : fmt::formatter<std::string> {
  auto format(const tarn::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
