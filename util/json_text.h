#pragma once
// The JSON text the tools print: string literals and numbers.

#include <cstddef>
#include <cstdio>
#include <string>

namespace json_text {

// One step through UTF-8 text: the bytes at the front that make one character (`valid`), or
// the longest start of a character that breaks off there, at least one byte, which is what
// one U+FFFD stands for in the Unicode Standard's replacement practice (its Table 3-8).
struct Utf8Step {
  std::size_t length;
  bool valid;
};

inline Utf8Step utf8_step(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  // The continuation bytes that may follow the lead (Unicode Table 3-7): the narrower second
  // byte after E0, ED, F0 and F4 rules out overlong forms, surrogates and beyond U+10FFFF.
  std::size_t continuations = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t n = 1; n <= continuations; ++n) {
    if (at + n >= text.size() || byte(at + n) < low || byte(at + n) > high) return {n, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true};
}

// `text` as a JSON string literal, quotes included; control characters escaped, and every
// byte sequence that is not UTF-8 (a file name in another encoding) replaced by U+FFFD, so
// that the line is always valid JSON.
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
        } else {
          const Utf8Step step = utf8_step(text, i);
          out += step.valid ? text.substr(i, step.length) : "\xEF\xBF\xBD";
          i += step.length;
          continue;
        }
    }
    ++i;
  }
  return out + "\"";
}

// `v` with 9 significant digits; null for infinities and NaN, which JSON has no words for.
inline std::string json_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  const std::string s = text;
  return s.find_first_of("ni") == std::string::npos ? s : "null";
}

}  // namespace json_text
