// The one decimal form key-script times and setting levels are written in.
#include "adapters/settings/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace adapters {
namespace {

TEST(ParseDecimal, TakesDigitsWithAnOptionalFractionAndNothingElse) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"0", true, 0},        {"2", true, 2},    {"0.25", true, 0.25}, {"1.", true, 1},     {".5", true, 0.5},
      {"007.50", true, 7.5}, {"", false, 0},    {".", false, 0},      {"1.2.3", false, 0}, {"-1", false, 0},
      {"+1", false, 0},      {"1e3", false, 0}, {" 1", false, 0},     {"1 ", false, 0},    {"0x10", false, 0},
      {"inf", false, 0},     {"nan", false, 0}, {"1,5", false, 0},
  };
  for (const auto& c : cases) {
    const std::optional<double> v = ParseDecimal(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << "'" << c.text << "'";
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << "'" << c.text << "'";
    }
  }
}

TEST(ParseDecimal, RefusesANumberNoDoubleHolds) {
  EXPECT_FALSE(ParseDecimal(std::string(400, '9')));
  EXPECT_TRUE(ParseDecimal(std::string(300, '9')).has_value());
}

}  // namespace
}  // namespace adapters
