#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/numfmt.h"

using zemtally::format_double;

TEST(FormatDouble, ShortestRoundTripWithFractionOrExponent) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {5.0, "5.0"},          {180.0, "180.0"},   {0.25, "0.25"},
      {2.5, "2.5"},          {0.1, "0.1"},       {-3.0, "-3.0"},
      {1e16, "1e+16"},       {1.5e16, "1.5e+16"}, {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"},      {1e-5, "1e-05"},    {1.25e-7, "1.25e-07"},
      {1e300, "1e+300"},     {0.0, "0.0"},       {1700000000.123, "1700000000.123"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text);
}

TEST(FormatDouble, ReadsBackExactly) {
  for (double v : {0.1 + 0.2, 1.0 / 3.0, 123456.789e10, 5e-324, 1.7976931348623157e308}) {
    std::string s = format_double(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}
