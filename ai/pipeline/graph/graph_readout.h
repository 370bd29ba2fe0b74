#pragma once

// The checks and derivations every reader of a graph request shares: the
// teleport probability, the hops a propagation runs, how its state blocks
// are read out, and the structural seed of a structure encoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ai/job/graph_requests.h"
#include "base/tavro_error.h"

namespace tavro::pipeline::graph {

// alpha itself when 0 <= alpha <= 1; a Config error otherwise (NaN too).
[[nodiscard]] Result<double> validate_teleport_probability(double alpha);

// hops clamped into 1..=max(hop_cap, 1).
std::uint64_t effective_hops(const job::PropagateRequest& request);

// How blocks 0..=hops become the output vector.
struct BlockReadout {
  std::vector<std::optional<double>> weights;  // one per block; none: not read
  bool normalize = false;                      // unit length before weighting
  bool join = false;                           // appended instead of summed

  std::size_t weighted_blocks() const;
  std::uint64_t output_dimensions(std::uint64_t dims) const;
  // An estimate of one propagation row's bytes, to size query batches.
  std::uint64_t row_width_bytes(std::uint64_t dims) const;
  // Adds block `block`'s values to the accumulator as the readout says.
  void accumulate(std::vector<double>& acc, std::size_t block,
                  std::span<const double> values) const;
};

// The readout of `output` over `hops` hops, or the Config refusal of a
// weighted sum (count, then finiteness, then all zero).
[[nodiscard]] Result<BlockReadout> block_weights(const job::PropagationOutput& output,
                                                 std::uint64_t hops);

// The batch rows of a propagation query: a 1 MiB budget over the row width,
// never below 16.
std::uint64_t propagation_batch_rows(const BlockReadout& readout, std::uint64_t dims);

struct SeedSpec {
  std::uint64_t seed = 0;
  std::uint64_t dimensions = 0;
  double sparsity = 0;
  double beta = 0;
};

[[nodiscard]] Result<SeedSpec> validate_structural_seed(std::uint64_t seed,
                                                        std::uint64_t dimensions, double sparsity,
                                                        double beta);

// Appends the node's seed: dimensions values, each +a, -a or 0 with a =
// sqrt(sparsity) * degree^beta, drawn from a SplitMix64 stream keyed by the
// FNV-1a hash of the key and the request's seed.
void structural_seed_vector(const SeedSpec& spec, std::string_view key, std::uint64_t degree,
                            std::vector<double>& out);

std::uint64_t fnv1a64(std::string_view bytes);
std::uint64_t splitmix64_mix(std::uint64_t z);

// The hop count of a structure request: its weights less one, within its
// cap; Config refusals otherwise.
[[nodiscard]] Result<std::uint64_t> structure_hops(const job::StructureRequest& request);

// How a float parameter is written in texts: "NaN", "inf", "-inf" or its
// shortest decimal.
std::string float_text(double v);

}  // namespace tavro::pipeline::graph
