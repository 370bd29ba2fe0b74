#include "lora/var_store.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ai/model/safetensors.h"
#include "lora/tensor_util.h"

namespace tavro::lora {

namespace {

bool same_dims(const at::Tensor& t, at::IntArrayRef shape) {
  return t.sizes() == shape;
}

std::string shape_refusal(std::string_view name, at::IntArrayRef wanted, at::IntArrayRef held) {
  return fmt::format("tensor `{}`: expected shape {}, found {}", name, dims_text(wanted),
                     dims_text(held));
}

at::Tensor make_variable(at::IntArrayRef shape, at::ScalarType dtype, at::Device device,
                         double fill) {
  return at::full(shape, fill, at::TensorOptions().dtype(dtype).device(device))
      .set_requires_grad(true);
}

class VarMapStore final : public ParamStore {
 public:
  explicit VarMapStore(std::shared_ptr<VarMap> map) : map_(std::move(map)) {}

  TensorResult<at::Tensor> get(const std::string& name, at::IntArrayRef shape,
                               const std::optional<VariableInit>& init, at::ScalarType dtype,
                               at::Device device) override {
    if (auto held = map_->find(name)) {
      if (!same_dims(*held, shape))
        return std::unexpected(shape_refusal(name, shape, held->sizes()));
      return *held;
    }
    if (!init) return std::unexpected(fmt::format("tensor `{}` is not in the variable map", name));
    if (init->kind != VariableInit::Kind::Const) {
      return std::unexpected(
          fmt::format("tensor `{}`: the variable map creates constant parameters only; a drawn "
                      "initialisation needs a seeded store",
                      name));
    }
    return map_->get_or_create(name, shape, dtype, device, init->a);
  }
  bool contains(const std::string& name) const override { return map_->contains(name); }
  const VarMap* var_map() const override { return map_.get(); }

 private:
  std::shared_ptr<VarMap> map_;
};

std::optional<at::ScalarType> scalar_type(model::SafetensorsDtype d) {
  using D = model::SafetensorsDtype;
  switch (d) {
    case D::Bool: return at::kBool;
    case D::U8: return at::kByte;
    case D::I8: return at::kChar;
    case D::I16: return at::kShort;
    case D::F16: return at::kHalf;
    case D::BF16: return at::kBFloat16;
    case D::I32: return at::kInt;
    case D::F32: return at::kFloat;
    case D::I64: return at::kLong;
    case D::F64: return at::kDouble;
    default: return std::nullopt;
  }
}

class SafetensorsStore final : public ParamStore {
 public:
  explicit SafetensorsStore(std::vector<std::shared_ptr<model::SafetensorsFile>> files)
      : files_(std::move(files)) {}

  TensorResult<at::Tensor> get(const std::string& name, at::IntArrayRef shape,
                               const std::optional<VariableInit>&, at::ScalarType dtype,
                               at::Device device) override {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      const model::SafetensorsTensor* t = (*it)->find(name);
      if (!t) continue;
      std::vector<std::int64_t> stored(t->shape.begin(), t->shape.end());
      if (at::IntArrayRef(stored) != shape) {
        return std::unexpected(shape_refusal(name, shape, stored));
      }
      auto st = scalar_type(t->dtype);
      if (!st) {
        return std::unexpected(fmt::format("tensor `{}`: stored dtype {} cannot be loaded", name,
                                           model::safetensors_dtype_name(t->dtype)));
      }
      auto bytes = (*it)->data(*t);
      auto result = guard_tensor([&] {
        // The mapping is read-only: copy out, converting on the way.
        at::Tensor view = at::from_blob(const_cast<std::uint8_t*>(bytes.data()), stored,
                                        at::TensorOptions().dtype(*st));
        return view.to(at::TensorOptions().dtype(dtype).device(device), false, true);
      });
      if (!result)
        return std::unexpected(fmt::format("tensor `{}`: {}", name, result.error().display()));
      return *result;
    }
    return std::unexpected(fmt::format("tensor `{}` not found in the weight files", name));
  }
  bool contains(const std::string& name) const override {
    for (const auto& f : files_)
      if (f->find(name)) return true;
    return false;
  }

 private:
  std::vector<std::shared_ptr<model::SafetensorsFile>> files_;
};

}  // namespace

bool VarMap::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return vars_.find(name) != vars_.end();
}

std::optional<at::Tensor> VarMap::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

TensorResult<at::Tensor> VarMap::get_or_create(const std::string& name, at::IntArrayRef shape,
                                               at::ScalarType dtype, at::Device device,
                                               double fill) {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it != vars_.end()) {
    if (!same_dims(it->second, shape)) {
      return std::unexpected(shape_refusal(name, shape, it->second.sizes()));
    }
    return it->second;
  }
  auto made = guard_tensor([&] { return make_variable(shape, dtype, device, fill); });
  if (!made) return std::unexpected(fmt::format("tensor `{}`: {}", name, made.error().display()));
  vars_.emplace(name, *made);
  return *made;
}

bool VarMap::insert(const std::string& name, at::Tensor variable) {
  std::lock_guard lock(mu_);
  return vars_.emplace(name, std::move(variable)).second;
}

std::expected<void, std::pair<VarMap::SetFailure, std::string>> VarMap::set(
    std::string_view name, const at::Tensor& value) {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::unexpected(std::pair{SetFailure::Absent, std::string()});
  at::Tensor& var = it->second;
  if (var.sizes() != value.sizes() || var.scalar_type() != value.scalar_type()) {
    return std::unexpected(std::pair{
        SetFailure::Refused,
        fmt::format("cannot overwrite a {} variable of shape {} with a {} value of shape {}",
                    dtype_name(var.scalar_type()), dims_text(var.sizes()),
                    dtype_name(value.scalar_type()), dims_text(value.sizes()))});
  }
  auto done = guard_tensor([&] {
    at::NoGradGuard no_grad;
    var.copy_(value);
    return true;
  });
  if (!done) return std::unexpected(std::pair{SetFailure::Refused, done.error().display()});
  return {};
}

std::vector<std::pair<std::string, at::Tensor>> VarMap::all() const {
  std::lock_guard lock(mu_);
  return {vars_.begin(), vars_.end()};
}

std::size_t VarMap::size() const {
  std::lock_guard lock(mu_);
  return vars_.size();
}

std::shared_ptr<ParamStore> var_map_store(std::shared_ptr<VarMap> map) {
  return std::make_shared<VarMapStore>(std::move(map));
}

TensorResult<std::shared_ptr<ParamStore>> safetensors_store(
    const std::vector<std::filesystem::path>& files) {
  std::vector<std::shared_ptr<model::SafetensorsFile>> opened;
  for (const auto& path : files) {
    auto f = model::SafetensorsFile::open(path);
    if (!f) return std::unexpected(f.error());
    opened.push_back(std::make_shared<model::SafetensorsFile>(std::move(*f)));
  }
  return std::shared_ptr<ParamStore>(std::make_shared<SafetensorsStore>(std::move(opened)));
}

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& s : path) {
    if (!out.empty()) out.push_back('.');
    out += s;
  }
  return out;
}

ParamBuilder::ParamBuilder(std::shared_ptr<ParamStore> store, at::ScalarType dtype,
                           at::Device device)
    : store_(std::move(store)), dtype_(dtype), device_(device) {}

ParamBuilder ParamBuilder::push(std::string_view segment) const {
  ParamBuilder next = *this;
  next.path_.emplace_back(segment);
  return next;
}

ParamBuilder ParamBuilder::push(std::uint64_t index) const {
  return push(std::to_string(index));
}

ParamBuilder ParamBuilder::with_dtype(at::ScalarType dtype) const {
  ParamBuilder next = *this;
  next.dtype_ = dtype;
  return next;
}

std::string ParamBuilder::prefix() const {
  return join_path(path_);
}

std::string ParamBuilder::full_name(std::string_view local) const {
  if (path_.empty()) return std::string(local);
  return prefix() + "." + std::string(local);
}

TensorResult<at::Tensor> ParamBuilder::get(std::string_view local, at::IntArrayRef shape) const {
  return store_->get(full_name(local), shape, std::nullopt, dtype_, device_);
}

TensorResult<at::Tensor> ParamBuilder::get_with_init(std::string_view local, at::IntArrayRef shape,
                                                     const VariableInit& init) const {
  return store_->get(full_name(local), shape, init, dtype_, device_);
}

bool ParamBuilder::contains(std::string_view local) const {
  return store_->contains(full_name(local));
}

}  // namespace tavro::lora
