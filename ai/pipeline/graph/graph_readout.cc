#include "ai/pipeline/graph/graph_readout.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tavro::pipeline::graph {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

Result<double> validate_teleport_probability(double alpha) {
  if (alpha >= 0.0 && alpha <= 1.0) return alpha;
  return fail(TavroError::config(fmt::format(
      "a propagation's teleport probability must lie in [0, 1], got {}", float_text(alpha))));
}

std::uint64_t effective_hops(const job::PropagateRequest& request) {
  return std::clamp<std::uint64_t>(request.hops, 1, std::max<std::uint64_t>(request.hop_cap, 1));
}

std::size_t BlockReadout::weighted_blocks() const {
  return static_cast<std::size_t>(
      std::count_if(weights.begin(), weights.end(), [](const auto& w) { return w.has_value(); }));
}

std::uint64_t BlockReadout::output_dimensions(std::uint64_t dims) const {
  return join ? dims * weighted_blocks() : dims;
}

std::uint64_t BlockReadout::row_width_bytes(std::uint64_t dims) const {
  return join ? 16 * dims + 8 * dims * weighted_blocks() : 24 * dims;
}

void BlockReadout::accumulate(std::vector<double>& acc, std::size_t block,
                              std::span<const double> values) const {
  if (block >= weights.size() || !weights[block]) return;
  const double weight = *weights[block];
  double norm = 1.0;
  bool scale = false;
  if (normalize) {
    double squares = -0.0;
    for (double v : values) squares += v * v;
    if (squares != 0.0) {
      norm = std::sqrt(squares);
      scale = true;
    }
  }
  const auto contribution = [&](double v) { return scale ? (v / norm) * weight : v * weight; };
  if (join) {
    for (double v : values) acc.push_back(contribution(v));
    return;
  }
  if (acc.empty()) acc.assign(values.size(), 0.0);
  const std::size_t n = std::min(acc.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] += contribution(values[i]);
}

Result<BlockReadout> block_weights(const job::PropagationOutput& output, std::uint64_t hops) {
  BlockReadout out;
  const std::size_t blocks = static_cast<std::size_t>(hops) + 1;
  switch (output.kind) {
    case job::PropagationOutput::Kind::Final:
      out.weights.assign(blocks, std::nullopt);
      out.weights.back() = 1.0;
      return out;
    case job::PropagationOutput::Kind::JumpingKnowledge:
      out.weights.assign(blocks, 1.0);
      out.normalize = out.join = true;
      return out;
    case job::PropagationOutput::Kind::WeightedSum: break;
  }
  const auto& w = output.weights;
  if (w.size() != blocks)
    return fail(TavroError::config(
        fmt::format("a weighted-sum readout over {0} hops reads blocks 0..={0} and needs {1} "
                    "weights, got {2}",
                    hops, blocks, w.size())));
  for (double v : w)
    if (!std::isfinite(v))
      return fail(TavroError::config(
          fmt::format("a weighted-sum readout weight must be finite, got {}", float_text(v))));
  if (std::all_of(w.begin(), w.end(), [](double v) { return v == 0.0; }))
    return fail(
        TavroError::config("a weighted-sum readout whose weights are all zero reads no block"));
  for (double v : w) out.weights.push_back(v != 0.0 ? std::optional<double>(v) : std::nullopt);
  out.normalize = true;
  return out;
}

std::uint64_t propagation_batch_rows(const BlockReadout& readout, std::uint64_t dims) {
  const std::uint64_t width = std::max<std::uint64_t>(readout.row_width_bytes(dims), 1);
  return std::max<std::uint64_t>((1ull << 20) / width, 16);
}

Result<SeedSpec> validate_structural_seed(std::uint64_t seed, std::uint64_t dimensions,
                                          double sparsity, double beta) {
  if (dimensions < 1)
    return fail(TavroError::config("a structural seed needs at least one dimension"));
  if (!(std::isfinite(sparsity) && sparsity >= 1.0))
    return fail(TavroError::config(
        fmt::format("a structural seed's sparsity must be a finite number >= 1, got {}",
                    float_text(sparsity))));
  if (!std::isfinite(beta))
    return fail(TavroError::config(fmt::format(
        "a structural seed's degree exponent must be finite, got {}", float_text(beta))));
  return SeedSpec{seed, dimensions, sparsity, beta};
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void structural_seed_vector(const SeedSpec& spec, std::string_view key, std::uint64_t degree,
                            std::vector<double>& out) {
  constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;
  const std::uint64_t x = fnv1a64(key) ^ 0x5eed0f572c700001ull ^ spec.seed;
  const std::uint64_t s0 = splitmix64_mix(x + kGamma);
  const double a = std::sqrt(spec.sparsity) * std::pow(static_cast<double>(degree), spec.beta);
  const double plus = 1.0 / (2.0 * spec.sparsity);
  const double minus = 1.0 / spec.sparsity;
  out.reserve(out.size() + spec.dimensions);
  for (std::uint64_t i = 0; i < spec.dimensions; ++i) {
    const std::uint64_t z = splitmix64_mix(s0 + (i + 1) * kGamma);
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    out.push_back(u < plus ? a : u < minus ? -a : 0.0);
  }
}

Result<std::uint64_t> structure_hops(const job::StructureRequest& request) {
  if (request.weights.empty())
    return fail(TavroError::config(
        "a structure encoding needs at least one readout weight (the seed block's)"));
  const std::uint64_t hops = request.weights.size() - 1;
  if (hops > request.hop_cap)
    return fail(TavroError::config(
        fmt::format("a structure encoding of {} hops ({} weights) exceeds its hop cap of {}", hops,
                    request.weights.size(), request.hop_cap)));
  return hops;
}

}  // namespace tavro::pipeline::graph
