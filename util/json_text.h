#pragma once
// The JSON text the tools print: string literals and numbers.

#include <cstdio>
#include <string>

namespace json_text {

// `text` as a JSON string literal, quotes included; control characters escaped.
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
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
        } else {
          out += c;
        }
    }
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
