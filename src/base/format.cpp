#include "base/format.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace drovik::base {

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = decodeRune(s, pos);
    // An undecodable byte is escaped on its own and the scan resumes at the very next byte.
    if (!d.valid) {
      const auto b = static_cast<unsigned char>(s[pos]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      pos += 1;
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(pos, d.size));
        } else if (r < 0x80) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else {
          const int digits = r < 0x10000 ? 4 : 8;
          out += digits == 4 ? "\\u" : "\\U";
          for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(r >> (4 * i)) & 0xF]);
        }
    }
    pos += d.size;
  }
  out.push_back('"');
  return out;
}

struct Formatter {
  static void text(std::string& out, const FmtArg& a) {
    switch (a.kind_) {
      case FmtArg::kText:
        out.append(a.text_);
        break;
      case FmtArg::kSigned:
        out += std::to_string(a.signed_);
        break;
      case FmtArg::kUnsigned:
        out += std::to_string(a.unsigned_);
        break;
      case FmtArg::kError:
        out += a.error_->ok() ? "<nil>" : a.error_->text();
        break;
    }
  }

  static void hex(std::string& out, const FmtArg& a) {
    switch (a.kind_) {
      case FmtArg::kText:
        out += hexEncode(a.text_);
        break;
      case FmtArg::kSigned: {
        if (a.signed_ < 0) out.push_back('-');
        // Negating in unsigned arithmetic gives the magnitude even for the most negative int64;
        // -255 prints as -ff.
        const uint64_t mag = a.signed_ < 0 ? ~static_cast<uint64_t>(a.signed_) + 1
                                           : static_cast<uint64_t>(a.signed_);
        hexNumber(out, mag);
        break;
      }
      case FmtArg::kUnsigned:
        hexNumber(out, a.unsigned_);
        break;
      case FmtArg::kError:
        out += hexEncode(a.error_->text());
        break;
    }
  }

  static void hexNumber(std::string& out, uint64_t v) {
    char buf[17];
    int n = 0;
    // A do-while so that zero still prints one digit; digits are gathered lowest first and emitted
    // in reverse, and 16 of them cover any 64-bit value.
    do {
      buf[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
  }

  static std::string run(std::string_view fmt, std::initializer_list<FmtArg> args,
                         const Error** wrapped) {
    std::string out;
    out.reserve(fmt.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
      const char c = fmt[i];
      // A percent sign at the very end has no verb and is copied as is.
      if (c != '%' || i + 1 == fmt.size()) {
        out.push_back(c);
        continue;
      }
      const char verb = fmt[++i];
      if (verb == '%') {
        out.push_back('%');
        continue;
      }
      // The verb is still consumed: "%d" with no arguments gives "%!d(MISSING)".
      if (next == args.end()) {
        out += "%!";
        out.push_back(verb);
        out += "(MISSING)";
        continue;
      }
      const FmtArg& a = *next++;
      switch (verb) {
        case 'q':
          if (a.kind_ == FmtArg::kText) {
            out += quote(a.text_);
          } else {
            // A non-text argument is first rendered as %v would render it, then quoted, so 42
            // becomes "42" with the quotes.
            std::string t;
            text(t, a);
            out += quote(t);
          }
          break;
        case 'x':
          hex(out, a);
          break;
        case 'w':
          // Only the first %w that receives an error is remembered; later ones, and %w on
          // non-errors, just print text.
          if (wrapped != nullptr && *wrapped == nullptr && a.kind_ == FmtArg::kError) {
            *wrapped = a.error_;
          }
          text(out, a);
          break;
        default:
          text(out, a);
          break;
      }
    }
    return out;
  }
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return Formatter::run(fmt, args, nullptr);
}

Error errorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* cause = nullptr;
  std::string text = Formatter::run(fmt, args, &cause);
  // An empty error under %w prints <nil> and yields a plain Error rather than a wrapped one.
  if (cause != nullptr && !cause->ok()) return Error::wrap(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace drovik::base
