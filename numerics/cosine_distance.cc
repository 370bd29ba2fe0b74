#include "numerics/cosine_distance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavro::numerics {

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    std::fprintf(stderr, "cosine_distance: length mismatch (%zu vs %zu)\n", a.size(), b.size());
    std::abort();
  }
  float aa = 0, ab = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    aa += a[i] * a[i];
    ab += a[i] * b[i];
    bb += b[i] * b[i];
  }
  return cosine_from_parts(ab, std::sqrt(aa), std::sqrt(bb));
}

}  // namespace tavro::numerics
