#include "ai/job/spec_bounds.h"

#include <fmt/format.h>

namespace tavro::job {

namespace {

Status within(std::string_view path, std::uint64_t value, std::uint64_t maximum,
              std::string_view key) {
  if (value <= maximum) return {};
  return fail(TavroError::config(fmt::format(
      "{} = {} exceeds the configured maximum {} ([jobs] {})", path, value, maximum, key)));
}

}  // namespace

Status check_spec_bounds(const JobSpec& spec, const config::JobsConfig& bounds) {
  if (const auto* g = std::get_if<NeighborGraph>(&spec.value)) {
    if (auto s = within("params.k", g->params.k, bounds.max_neighbor_k, "max_neighbor_k"); !s)
      return s;
    return within("params.exact_max_rows", g->params.exact_max_rows, bounds.max_exact_rows,
                  "max_exact_rows");
  }
  if (const auto* e = std::get_if<EmbeddingRequest>(&spec.value); e && e->dimensions)
    return within("dimensions", *e->dimensions, bounds.max_dimensions, "max_dimensions");
  if (const auto* s = std::get_if<GraphStructure>(&spec.value))
    return within("request.dimensions", s->request.dimensions, bounds.max_dimensions,
                  "max_dimensions");
  return {};
}

}  // namespace tavro::job
