// The one reader of the ZQ6_* switches: every reading of every value, from a table written from what each
// reading means, and the same answers through a variable of the environment as through its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "os/switches.h"
#include "support/scoped_env.h"

namespace {

// NaN and infinity are expected from the leading decimal reader for "nan", "inf" and overflowing
// "1e999".
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Fallbacks returned for unset text; 7 and 7.5 match no value in the table, so a fallback returned
// by mistake shows.
constexpr int64_t kUnsetInteger = 7;
constexpr double kUnsetDecimal = 7.5;

struct SwitchCase {
  const char* value;  // null: unset
  bool set;
  bool on;   // set and not beginning with "0"
  bool off;  // set and beginning with "0"
  // Engaged only when the whole text is a decimal integer within int64: "1 ", "1x", "0x" and one
  // past INT64_MAX give nullopt, while "+4" gives 4.
  std::optional<int64_t> integer;
  // Engaged only when the whole text reads as a finite number: "nan", "inf", "1e999" and "0x10"
  // give nullopt, while "1e3" gives 1000.
  std::optional<double> decimal;
  // Reads the integer at the start of the text: " 1" and "1x" give 1, "2.5" gives 2, text without
  // digits gives 0, and out-of-range text gives INT64_MAX or INT64_MIN.
  int64_t leading_integer;  // kUnsetInteger for null
  // Reads a number at the start of the text as strtod does: "0x10" gives 16, and "1e999" gives
  // infinity.
  double leading_decimal;   // kUnsetDecimal for null
};

const SwitchCase kSwitchCases[] = {
    {nullptr, false, false, false, std::nullopt, std::nullopt, kUnsetInteger, kUnsetDecimal},
    {"", true, true, false, std::nullopt, std::nullopt, 0, 0.0},
    {"0", true, false, true, 0, 0.0, 0, 0.0},
    {"00", true, false, true, 0, 0.0, 0, 0.0},
    {"0x", true, false, true, std::nullopt, std::nullopt, 0, 0.0},
    {"0.5", true, false, true, std::nullopt, 0.5, 0, 0.5},
    {"1", true, true, false, 1, 1.0, 1, 1.0},
    {"yes", true, true, false, std::nullopt, std::nullopt, 0, 0.0},
    {"off", true, true, false, std::nullopt, std::nullopt, 0, 0.0},  // only a first "0" turns a switch off
    {" 1", true, true, false, std::nullopt, std::nullopt, 1, 1.0},
    {"1 ", true, true, false, std::nullopt, std::nullopt, 1, 1.0},
    {"1x", true, true, false, std::nullopt, std::nullopt, 1, 1.0},
    {"-3", true, true, false, -3, -3.0, -3, -3.0},
    {"+4", true, true, false, 4, 4.0, 4, 4.0},
    {"-", true, true, false, std::nullopt, std::nullopt, 0, 0.0},
    {"1e3", true, true, false, std::nullopt, 1000.0, 1, 1000.0},
    {"2.5", true, true, false, std::nullopt, 2.5, 2, 2.5},
    {".5", true, true, false, std::nullopt, 0.5, 0, 0.5},
    {"-0.25", true, true, false, std::nullopt, -0.25, 0, -0.25},
    {"0x10", true, false, true, std::nullopt, std::nullopt, 0, 16.0},  // C's strtod reads hexadecimal
    {"nan", true, true, false, std::nullopt, std::nullopt, 0, kNan},
    {"inf", true, true, false, std::nullopt, std::nullopt, 0, kInf},
    {"-inf", true, true, false, std::nullopt, std::nullopt, 0, -kInf},
    {"9223372036854775807", true, true, false, INT64_MAX, 9223372036854775807.0, INT64_MAX, 9223372036854775807.0},
    {"9223372036854775808", true, true, false, std::nullopt, 9223372036854775808.0, INT64_MAX, 9223372036854775808.0},
    {"-9223372036854775809", true, true, false, std::nullopt, -9223372036854775809.0, INT64_MIN,
     -9223372036854775809.0},
    {"1e999", true, true, false, std::nullopt, std::nullopt, 1, kInf},
};

// Quoting keeps "" and unset apart in failure messages.
std::string Shown(const char* value) { return value ? "\"" + std::string(value) + "\"" : "unset"; }

// NaN never compares equal to itself, so for a NaN expectation only isnan of the result is
// checked.
void ExpectSameDecimal(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

TEST(Switches, EveryReadingOfEveryValueOfTheTable) {
  for (const SwitchCase& c : kSwitchCases) {
    const std::string shown = Shown(c.value);
    EXPECT_EQ(zq6os::TextOn(c.value), c.on) << shown;
    EXPECT_EQ(zq6os::TextOff(c.value), c.off) << shown;
    EXPECT_EQ(zq6os::IntegerText(c.value), c.integer) << shown;
    EXPECT_EQ(zq6os::DecimalText(c.value), c.decimal) << shown;
    EXPECT_EQ(zq6os::LeadingInteger(c.value, kUnsetInteger), c.leading_integer) << shown;
    ExpectSameDecimal(zq6os::LeadingDecimal(c.value, kUnsetDecimal), c.leading_decimal, shown);
  }
}

TEST(Switches, AVariableReadsAsItsText) {
  constexpr const char* kName = "ZQ6_SWITCHES_TEST_VALUE";
  for (const SwitchCase& c : kSwitchCases) {
    // Sets the variable to the row's text, or leaves it unset for the null row.
    const zq6test::ScopedEnv env(kName, c.value ? std::optional<std::string>(c.value) : std::nullopt);
    const std::string shown = Shown(c.value);
    const char* text = zq6os::SwitchText(kName);
    // Compared as optional strings so that a null result and "" stay distinct.
    EXPECT_EQ(text ? std::optional<std::string>(text) : std::nullopt,
              c.value ? std::optional<std::string>(c.value) : std::nullopt)
        << shown;
    const char* non_empty = zq6os::SwitchNonEmpty(kName);
    // Null both for an unset variable and for one set to "".
    EXPECT_EQ(non_empty != nullptr, c.value != nullptr && *c.value != '\0') << shown;
    if (non_empty) { EXPECT_STREQ(non_empty, c.value) << shown; }
    EXPECT_EQ(zq6os::SwitchSet(kName), c.set) << shown;
    EXPECT_EQ(zq6os::SwitchOn(kName), c.on) << shown;
    EXPECT_EQ(zq6os::SwitchOff(kName), c.off) << shown;
    // The variable readers must give the same answers as the text readers for every row.
    EXPECT_EQ(zq6os::SwitchInteger(kName), c.integer) << shown;
    EXPECT_EQ(zq6os::SwitchDecimal(kName), c.decimal) << shown;
  }
}

}  // namespace
