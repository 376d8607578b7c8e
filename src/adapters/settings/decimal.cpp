/*
 * Turns plain decimal text into a double: a scan admits only digits and dots, then std::from_chars
 * converts the whole text, whatever the locale.
 */
#include "adapters/settings/decimal.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace adapters {

std::optional<double> ParseDecimal(std::string_view text) {
  std::size_t digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  // Refuses empty text, "." and "1.2.3".
  if (digits == 0 || dots > 1) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace adapters
