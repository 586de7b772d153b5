/*
 * Implements FlagSet. define() registers flags in a name-ordered map. parse() walks the arguments,
 * setting each flag's value and given mark and keeping the rest as positionals, and given() and
 * value() read the results afterwards.
 */
#include "cli/flags.h"

#include "base/format.h"

namespace drovik::cli {

void FlagSet::define(std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{std::move(usage), "", false};
}

bool FlagSet::given(std::string_view name) const {
  const auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

const std::string& FlagSet::value(std::string_view name) const {
  // An undefined name reads as this shared empty string, so the returned reference stays valid.
  static const std::string empty;
  const auto it = flags_.find(name);
  return it == flags_.end() ? empty : it->second.value;
}

void FlagSet::printUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    out << "  -" << name << " string\n    \t" << flag.usage << "\n";
  }
}

base::Error FlagSet::parse(const std::vector<std::string>& args, std::ostream& diag) {
  const auto fail = [&](std::string text) {
    diag << text << "\n";
    printUsage(diag);
    return base::Error(std::move(text));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-", or a word not starting with "-", ends the flags without being consumed and
    // becomes the first positional.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // A leading "=" was refused above, so "-a=b=c" sets flag a to "b=c".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are answered only when no flag of that name is defined. The usage is printed
      // without a failure line.
      if (name == "help" || name == "h") {
        printUsage(diag);
        return base::Error("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without "=", the next argument is taken as the value even when it starts with "-": "-dir
    // -addr" sets dir to "-addr".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    it->second.value = value;
    it->second.given = true;
  }
  // i is the first unconsumed argument, already past a lone "--".
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace drovik::cli
