#include "ai/pipeline/embedding_width.h"

#include <cmath>

#include <fmt/format.h>

namespace tavro::pipeline {
namespace {

TavroError unservable(std::uint64_t width, std::string_view label, std::uint64_t full) {
  return TavroError::config(fmt::format(
      "cannot serve {} dimensions of '{}', whose embeddings are {} wide", width, label, full));
}

}  // namespace

Result<std::uint64_t> resolve_served_width(std::string_view table_name, std::uint64_t full_width,
                                           std::optional<std::uint64_t> requested) {
  if (!requested) return full_width;
  if (*requested == 0 || *requested > full_width)
    return fail(unservable(*requested, table_name, full_width));
  return *requested;
}

Result<std::vector<float>> truncate_to_dimensions(std::string_view label, std::vector<float> vector,
                                                  std::optional<std::uint64_t> width) {
  auto served = resolve_served_width(label, vector.size(), width);
  if (!served) return fail(std::move(served.error()));
  if (*served == vector.size()) return vector;
  vector.resize(*served);
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * v;
  if (sum == 0) return vector;
  const double norm = std::sqrt(sum);
  for (float& v : vector) v = static_cast<float>(v / norm);
  return vector;
}

}  // namespace tavro::pipeline
