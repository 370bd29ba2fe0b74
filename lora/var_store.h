#pragma once

// Named tensors for building layers: the variable map (trainable variables
// by full name behind one mutex), the stores a parameter builder reads from
// (the variable map, memory-mapped safetensors files, a seeded store), and
// the builder itself, a dotted prefix over a store with a dtype and device.
//
// A full name is the builder's path segments and the local name joined with
// "."; the bare local name under an empty path. A store's errors are the
// tensor library's texts and always name the tensor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace tavro::model {
class SafetensorsFile;
}

namespace tavro::lora {

template <typename T>
using TensorResult = std::expected<T, std::string>;

// How a store creates an absent parameter.
struct VariableInit {
  enum class Kind : std::uint8_t { Const, Randn, Uniform, Kaiming };
  enum class Dist : std::uint8_t { Normal, Uniform };
  enum class Fan : std::uint8_t { FanIn, FanOut };
  enum class NonLinearity : std::uint8_t { ReLU, Linear, Sigmoid, Tanh, SELU, ExplicitGain };
  Kind kind = Kind::Const;
  double a = 0;  // Const value, Randn mean, Uniform lo
  double b = 0;  // Randn stdev, Uniform up
  Dist dist = Dist::Normal;
  Fan fan = Fan::FanIn;
  NonLinearity non_linearity = NonLinearity::Linear;
  double gain = 1;  // ExplicitGain only

  static VariableInit constant(double v) { return {Kind::Const, v, 0}; }
  static VariableInit randn(double mean, double stdev) { return {Kind::Randn, mean, stdev}; }
  static VariableInit uniform(double lo, double up) { return {Kind::Uniform, lo, up}; }
  static VariableInit kaiming(Dist dist, Fan fan, NonLinearity nl, double gain = 1) {
    return {Kind::Kaiming, 0, 0, dist, fan, nl, gain};
  }
};

// Trainable variables by full name. One mutex guards the name table; it is
// never held while a caller's code runs. A variable keeps its identity for
// the life of the map: an overwrite changes its value in place, so holders
// (layers, optimiser state) see the new value.
class VarMap {
 public:
  bool contains(std::string_view name) const;
  std::optional<at::Tensor> find(std::string_view name) const;
  // The variable of `name`, created filled with a constant when absent; a
  // held variable of other dims is refused.
  TensorResult<at::Tensor> get_or_create(const std::string& name, at::IntArrayRef shape,
                                         at::ScalarType dtype, at::Device device, double fill);
  // Inserts an already built variable under a free name; false when taken.
  bool insert(const std::string& name, at::Tensor variable);
  // Overwrites the held variable's value; the value must have its dims and
  // dtype (the library's own conversion would hide a wrong value).
  enum class SetFailure : std::uint8_t { Absent, Refused };
  std::expected<void, std::pair<SetFailure, std::string>> set(std::string_view name,
                                                              const at::Tensor& value);
  std::vector<std::pair<std::string, at::Tensor>> all() const;
  std::size_t size() const;

  // For a store that must create under the lock (the seeded store).
  std::mutex& mutex() const { return mu_; }
  std::map<std::string, at::Tensor, std::less<>>& locked_table() { return vars_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, at::Tensor, std::less<>> vars_;
};

// What a parameter builder reads from.
class ParamStore {
 public:
  virtual ~ParamStore() = default;
  // The tensor at `name` converted to `dtype` on `device`, of exactly
  // `shape`. A store that creates parameters uses `init` for an absent
  // name; one that does not refuses it.
  virtual TensorResult<at::Tensor> get(const std::string& name, at::IntArrayRef shape,
                                       const std::optional<VariableInit>& init,
                                       at::ScalarType dtype, at::Device device) = 0;
  virtual bool contains(const std::string& name) const = 0;
  // The variable map this store registers into, if any.
  virtual const VarMap* var_map() const { return nullptr; }
};

// Over a variable map: absent names are created (constant initialisers
// only: anything drawn at random comes from a seeded store).
std::shared_ptr<ParamStore> var_map_store(std::shared_ptr<VarMap> map);

// Over memory-mapped safetensors files: read only; a name held by several
// files resolves to the last listed; values are copied out of the mapping on
// read, so no tensor ever aliases the read-only pages.
TensorResult<std::shared_ptr<ParamStore>> safetensors_store(
    const std::vector<std::filesystem::path>& files);

class ParamBuilder {
 public:
  ParamBuilder(std::shared_ptr<ParamStore> store, at::ScalarType dtype, at::Device device);

  ParamBuilder push(std::string_view segment) const;
  ParamBuilder push(std::uint64_t index) const;
  ParamBuilder with_dtype(at::ScalarType dtype) const;

  const std::vector<std::string>& path() const { return path_; }
  std::string prefix() const;
  std::string full_name(std::string_view local) const;
  at::ScalarType dtype() const { return dtype_; }
  at::Device device() const { return device_; }
  const ParamStore& store() const { return *store_; }

  TensorResult<at::Tensor> get(std::string_view local, at::IntArrayRef shape) const;
  TensorResult<at::Tensor> get_with_init(std::string_view local, at::IntArrayRef shape,
                                         const VariableInit& init) const;
  bool contains(std::string_view local) const;

 private:
  std::shared_ptr<ParamStore> store_;
  std::vector<std::string> path_;
  at::ScalarType dtype_;
  at::Device device_;
};

// Dotted path of segments; "" for none.
std::string join_path(const std::vector<std::string>& path);

}  // namespace tavro::lora
