#include "ai/fine_tune/optimizer/gradient_store.h"

namespace tavro::fine_tune {
namespace {

const void* identity(const TrainableVar& var) {
  return var.unsafeGetTensorImpl();
}

}  // namespace

const at::Tensor* GradientStore::find(const TrainableVar& var) const {
  auto it = entries_.find(identity(var));
  return it == entries_.end() ? nullptr : &it->second.grad;
}

void GradientStore::set(const TrainableVar& var, at::Tensor grad) {
  entries_.insert_or_assign(identity(var), Entry{var, std::move(grad)});
}

void GradientStore::erase(const TrainableVar& var) {
  entries_.erase(identity(var));
}

void ParameterMap::insert(std::string name, TrainableVar var) {
  std::lock_guard lock(mu_);
  vars_.insert_or_assign(std::move(name), std::move(var));
}

std::map<std::string, TrainableVar> ParameterMap::entries() const {
  std::lock_guard lock(mu_);
  return vars_;
}

// std::map orders std::string keys by their bytes, a name before its
// extensions: the canonical order.
std::vector<TrainableVar> sorted_trainable_vars(const ParameterMap& map) {
  std::vector<TrainableVar> out;
  for (auto& [name, var] : map.entries()) out.push_back(var);
  return out;
}

std::vector<std::string> sorted_trainable_names(const ParameterMap& map) {
  std::vector<std::string> out;
  for (auto& [name, var] : map.entries()) out.push_back(name);
  return out;
}

}  // namespace tavro::fine_tune
