#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drovik::cli {

// A set of text flags with the usual single-dash syntax: -x v, -x=v, --x v, --x=v; parsing stops
// at the first argument that is not a flag ("-" alone included) or after a lone "--"; a flag given
// twice keeps its last value. On a parse failure or a help request (-h, -help) the diagnostic and
// the usage listing go to `diag` and parse() returns the error.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text flag with an empty default.
  void define(std::string name, std::string usage);

  base::Error parse(const std::vector<std::string>& args, std::ostream& diag);

  // Whether the flag was given on the command line, and its value (empty when not given).
  bool given(std::string_view name) const;
  const std::string& value(std::string_view name) const;
  // The arguments left after the flags.
  const std::vector<std::string>& positional() const { return positional_; }

  // "Usage of NAME:" and one entry per flag in name order.
  void printUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string usage;
    std::string value;
    bool given = false;
  };
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> positional_;
};

}  // namespace drovik::cli
