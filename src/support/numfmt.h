#pragma once
#include <string>

namespace zemtally {

// Shortest decimal text that reads back as the same double, always with a fractional
// part or an exponent: 5.0, 0.25, 1e+16, 1e-05, inf, -inf, nan.
std::string format_double(double v);

}  // namespace zemtally
