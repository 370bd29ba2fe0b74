#pragma once

// The plain display form of a float inside the training texts ("warmup
// fraction must be in [0, 1), got 1", "max_norm must be finite, got NaN"):
// the shortest digits that read back to the same value, never an exponent,
// an integral value without a decimal point, and "NaN", "inf", "-inf".

#include <string>

namespace tavro::job {

std::string float_text(double v);
// The same for a single-precision value, with the digits of its own width.
std::string float_text(float v);

}  // namespace tavro::job
