#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace drovik::base {

// `s` double-quoted with escapes, as Go's strconv.Quote writes it: \a \b \f \n \r \t \v \\ \",
// \xNN for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for runes that are not printable.
std::string quote(std::string_view s);

// One argument of format(): a text, an integer or an error.
class FmtArg {
 public:
  FmtArg(std::string_view s) : kind_(kText), text_(s) {}    // NOLINT: implicit by design
  FmtArg(const std::string& s) : kind_(kText), text_(s) {}  // NOLINT
  FmtArg(const char* s) : kind_(kText), text_(s) {}         // NOLINT
  template <std::signed_integral T>
  FmtArg(T v) : kind_(kSigned), signed_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  FmtArg(T v) : kind_(kUnsigned), unsigned_(v) {}  // NOLINT
  FmtArg(bool) = delete;
  FmtArg(const Error& e) : kind_(kError), error_(&e) {}  // NOLINT

 private:
  friend struct Formatter;
  enum Kind { kText, kSigned, kUnsigned, kError } kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  const Error* error_ = nullptr;
};

// printf-style formatting with the verbs this system's messages use:
//   %s %v  text, decimal number, or an error's text
//   %d     decimal number
//   %q     quote() of a text
//   %x     lowercase hexadecimal of a text's bytes or of a number
//   %w     an error's text (errorf() also keeps the error as the cause)
//   %%     a percent sign
// A verb without an argument prints "%!v(MISSING)"; surplus arguments are ignored.
std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FmtArg(args)...});
}

// An error with the formatted text; the argument at the first %w becomes its cause.
Error errorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return errorfArgs(fmt, {FmtArg(args)...});
}

}  // namespace drovik::base
