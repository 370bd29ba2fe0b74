#pragma once

// How one vector is stored in a segment's graph for each storage precision,
// and the distance between two stored vectors. Every kind keeps what its
// distance needs beside the values, so that a distance costs one pass:
//
//   f32     the norm (f32), then the f32 values as given
//   f16     the norm of the halves (f32), then IEEE half values (rounded
//           to nearest, ties to even)
//   int8    the norm of the scaled values (f32), then the values scaled by
//           127 / max|v| and rounded
//   binary  the packed bits as given; the distance counts differing bits
//
// The cosine kinds follow the system's cosine distance: 1 − a·b / (|a|·|b|),
// and exactly 1 when the norms' product is below the float epsilon. A
// vector with a non-finite component is stored with the norm 0 (its values
// kept as given for f32, zeros for the quantised kinds): inside the graph
// it sits at distance 1 from everything, so it can neither capture nor
// derail a search; whether a search may admit it is the segment's
// business (sidecar_search.cc).
//
// A query is encoded the same way as a stored vector before it is compared.
// The kernels use AVX2, FMA, F16C and POPCNT where the processor has them,
// chosen once at run time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "db/config/config.h"

namespace tavro::index {

// What a distance function is handed besides the two vectors.
struct CodecParam {
  // First: the graph library reads the width through this pointer.
  std::size_t dimensions = 0;
  // Bytes of packed bits (binary) or values (other kinds).
  std::size_t code_bytes = 0;
};

using DistanceFn = float (*)(const void* a, const void* b, const void* param);

class ScalarCodec {
 public:
  ScalarCodec(config::StoragePrecision precision, std::size_t dimensions);

  config::StoragePrecision precision() const { return precision_; }
  std::size_t dimensions() const { return param_.dimensions; }
  // The stored size of one vector, in bytes.
  std::size_t data_size() const { return data_size_; }
  DistanceFn distance() const { return distance_; }
  const CodecParam* param() const { return &param_; }

  // Encodes `dimensions` f32 values (not for binary). `out` has data_size()
  // bytes. Returns whether the vector was finite.
  bool encode(const float* values, void* out) const;
  // Copies ceil(dimensions / 8) bytes of packed bits (binary only).
  void encode_bits(const std::uint8_t* bits, void* out) const;
  // The f32 values of a stored f32 vector.
  std::vector<float> decode_f32(const void* stored) const;

 private:
  config::StoragePrecision precision_;
  CodecParam param_;
  std::size_t data_size_ = 0;
  DistanceFn distance_ = nullptr;
};

// IEEE 754 binary16 conversions; float_to_half rounds to nearest, ties to
// even, and keeps NaN a NaN.
std::uint16_t float_to_half(float value);
float half_to_float(std::uint16_t half);

}  // namespace tavro::index
