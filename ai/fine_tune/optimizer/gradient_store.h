#pragma once

// Trainable variables and the gradients of a backward pass. A trainable
// variable is the tensor library's shared handle of a parameter; its identity
// is the tensor itself (not its name or value), so a store answers "which
// gradient belongs to this parameter" however many handles of it exist.
// Every list of variables handed between accumulation, reduction, clipping
// and the optimizer is in the canonical order: names sorted by their bytes.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ATen/core/Tensor.h>

namespace tavro::fine_tune {

using TrainableVar = at::Tensor;

// Gradient tensors keyed by variable; a variable may be absent.
class GradientStore {
 public:
  // The variable's gradient, or nullptr.
  const at::Tensor* find(const TrainableVar& var) const;
  void set(const TrainableVar& var, at::Tensor grad);
  void erase(const TrainableVar& var);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    TrainableVar var;  // held so that the key stays the variable's
    at::Tensor grad;
  };
  std::unordered_map<const void*, Entry> entries_;
};

// The model's trainable parameters by name, behind a lock; the lock is held
// only while entries are copied in or out.
class ParameterMap {
 public:
  void insert(std::string name, TrainableVar var);
  std::map<std::string, TrainableVar> entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TrainableVar> vars_;
};

// The variables, and their names, in canonical order.
std::vector<TrainableVar> sorted_trainable_vars(const ParameterMap& map);
std::vector<std::string> sorted_trainable_names(const ParameterMap& map);

}  // namespace tavro::fine_tune
