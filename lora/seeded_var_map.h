#pragma once

// A variable store that creates each parameter once, with values drawn from
// a SplitMix64 stream seeded by the store's seed and the parameter's name:
// values depend on (seed, name, shape, initialisation) only, never on the
// order of requests or on any global random state. It plugs into a
// ParamBuilder as its store; the shared variable map outlives it with the
// caller.

#include <cstdint>
#include <memory>
#include <vector>

#include "lora/var_store.h"

namespace tavro::lora {

class SeededVarMap final : public ParamStore {
 public:
  SeededVarMap(std::shared_ptr<VarMap> variables, std::uint64_t seed)
      : variables_(std::move(variables)), seed_(seed) {}

  // The held variable when its dims match the request (the requested
  // initialisation, dtype and device are not consulted), else a fresh one.
  TensorResult<at::Tensor> get(const std::string& name, at::IntArrayRef shape,
                               const std::optional<VariableInit>& init, at::ScalarType dtype,
                               at::Device device) override;
  bool contains(const std::string& name) const override { return variables_->contains(name); }
  const VarMap* var_map() const override { return variables_.get(); }

  const std::shared_ptr<VarMap>& variables() const { return variables_; }

 private:
  std::shared_ptr<VarMap> variables_;
  std::uint64_t seed_;
};

// The seed of a name: mix64((seed XOR FNV-1a 64(name)) + golden).
std::uint64_t name_seed(std::uint64_t seed, std::string_view name);

// The values of one parameter, element by element in f64 rounded to f32.
// Refuses an element count beyond what one host buffer may hold.
TensorResult<std::vector<float>> seeded_values(std::uint64_t seed, std::string_view name,
                                               at::IntArrayRef shape, const VariableInit& init);

}  // namespace tavro::lora
