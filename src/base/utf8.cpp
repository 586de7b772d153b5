/*
 * Decodes and encodes UTF-8 one rune at a time, and builds rune classes and key folding on
 * decodeRune. Every scan here moves forward by the size decodeRune returns, which is at least 1
 * inside the text. Invalid bytes are therefore stepped over one at a time, and no loop stalls.
 */
#include "base/utf8.h"

namespace drovik::base {

DecodedRune decodeRune(std::string_view s, size_t pos) {
  // Past the end, the size is 0, the only case where no byte is consumed.
  if (pos >= s.size()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kReplacementChar, 1, false};
  size_t need;
  char32_t rune;
  char32_t min;
  // C0 and C1 could only start overlong two-byte forms, and F5 and up would exceed U+10FFFF, so
  // these fail at once. min catches overlong three- and four-byte forms such as E0 80 80, which
  // decodes to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // The last continuation byte sits at pos+need, so that index must be inside s; a truncated
  // sequence fails with size 1.
  if (pos + need >= s.size()) return bad;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return bad;
    // For example, C3 A9 gives rune 0x03, then (0x03<<6)|0x29 = 0xE9, with size 2.
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return bad;
  return {rune, need + 1, true};
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF are written as U+FFFD. For example, 0x20AC gives E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  // Leading runes are skipped while they are valid white space; an invalid byte stops the skip.
  while (begin < s.size()) {
    const DecodedRune d = decodeRune(s, begin);
    if (!d.valid || !isSpace(d.rune)) break;
    begin += d.size;
  }
  size_t end = begin;
  // Trailing space is found scanning forward: end moves past each rune that is not space. For
  // example, " a" followed by U+00A0 gives begin 1 and end 2, so the result is "a".
  for (size_t pos = begin; pos < s.size();) {
    const DecodedRune d = decodeRune(s, pos);
    pos += d.size;
    if (!d.valid || !isSpace(d.rune)) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool isPrint(char32_t r) {
  // C0 and C1 controls and DEL are never printable, and every other ASCII character is.
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  if (r == 0xAD || isSpace(r)) return false;
  // Format characters (Cf).
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x890 ||
      r == 0x891 || r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD ||
      r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  // Private use and noncharacters.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  // Surrogates are excluded here.
  return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
}

namespace {

// Calls `piece` with the folded form of each rune of `s` in turn (invalid bytes as they are) until
// it returns false; returns whether it never did.
template <class Piece>
bool foldKeyPieces(std::string_view s, Piece piece) {
  for (size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      // ASCII is lowered through a one-byte local, so the view given to piece is valid only during
      // that call.
      const char c = b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      if (!piece(std::string_view(&c, 1))) return false;
      ++pos;
      continue;
    }
    const DecodedRune d = decodeRune(s, pos);
    std::string_view folded = s.substr(pos, d.size);
    // Other runes, and invalid bytes one at a time, pass through unchanged.
    if (d.valid && d.rune == 0x212A) folded = "k";  // KELVIN SIGN
    if (d.valid && d.rune == 0x17F) folded = "s";   // LATIN SMALL LETTER LONG S
    if (!piece(folded)) return false;
    pos += d.size;
  }
  return true;
}

}  // namespace

std::string foldKey(std::string_view s) {
  std::string out;
  // Folding never lengthens the text: ASCII keeps its size, and the two folded runes shrink from
  // three or two bytes to one.
  out.reserve(s.size());
  foldKeyPieces(s, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

bool foldKeyEquals(std::string_view s, std::string_view folded) {
  size_t at = 0;
  return foldKeyPieces(s,
                       [&](std::string_view piece) {
                         // Each piece must match folded at the current offset. For example, "Id"
                         // against "id" gives pieces "i" and "d", matching at 0 and 1. The final
                         // at == size test rejects a folded that runs longer than s's folding.
                         if (folded.substr(at, piece.size()) != piece) return false;
                         at += piece.size();
                         return true;
                       }) &&
         at == folded.size();
}

}  // namespace drovik::base
