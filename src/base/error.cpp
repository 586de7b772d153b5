/*
 * Builds errors as immutable Rep chains behind shared pointers: wrap() links the new Rep to the
 * cause's, copies share one chain, and is() walks it from outer to inner.
 */
#include "base/error.h"

namespace drovik::base {

Error::Error(std::string text, ErrorKind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), kind, nullptr})) {}

Error Error::wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), ErrorKind::kOther, cause.rep_}));
}

const std::string& Error::text() const {
  // Static, so the returned reference stays valid for empty errors.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

bool Error::is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

}  // namespace drovik::base
