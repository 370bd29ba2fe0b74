#include "ai/fine_tune/optimizer/accumulation.h"

#include <ATen/ATen.h>

#include "ai/fine_tune/tensor_step.h"

namespace tavro::fine_tune {

using detail::tensor_step;

Status accumulate_gradients(GradientStore& acc, GradientStore incoming,
                            const std::vector<TrainableVar>& vars) {
  at::NoGradGuard no_grad;
  for (const auto& var : vars) {
    const at::Tensor* g = incoming.find(var);
    if (!g) continue;
    const at::Tensor* a = acc.find(var);
    if (!a) {
      acc.set(var, *g);
      continue;
    }
    auto sum = tensor_step("Grad acc: ", [&] { return a->add(*g); });
    if (!sum) return fail(std::move(sum.error()));
    acc.set(var, std::move(*sum));
  }
  return {};
}

Status canonical_reduce(Collective& collective, const std::vector<TrainableVar>& vars,
                        GradientStore& grads) {
  if (vars.empty()) return {};
  at::NoGradGuard no_grad;
  std::vector<at::Tensor> tensors;
  std::vector<float> flags;
  tensors.reserve(vars.size());
  for (const auto& var : vars) {
    if (const at::Tensor* g = grads.find(var)) {
      tensors.push_back(*g);
      flags.push_back(1.0f);
      continue;
    }
    auto zeros = tensor_step("canonical_reduce: zero-filling an absent var: ",
                             [&] { return at::zeros_like(var, at::MemoryFormat::Contiguous); });
    if (!zeros) return fail(std::move(zeros.error()));
    tensors.push_back(std::move(*zeros));
    flags.push_back(0.0f);
  }
  if (auto st = collective.all_reduce_sum(tensors); !st) return st;
  auto presence = tensor_step("canonical_reduce: presence tensor: ", [&] {
    return at::tensor(flags, at::TensorOptions().dtype(at::kFloat)).to(vars.front().device());
  });
  if (!presence) return fail(std::move(presence.error()));
  std::vector<at::Tensor> presence_round{std::move(*presence)};
  if (auto st = collective.all_reduce_sum(presence_round); !st) return st;
  auto summed = tensor_step("canonical_reduce: presence readback: ", [&] {
    at::Tensor host = presence_round.front().to(at::kCPU).contiguous();
    return std::vector<float>(host.data_ptr<float>(), host.data_ptr<float>() + host.numel());
  });
  if (!summed) return fail(std::move(summed.error()));
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if ((*summed)[i] > 0)
      grads.set(vars[i], std::move(tensors[i]));
    else
      grads.erase(vars[i]);
  }
  return {};
}

}  // namespace tavro::fine_tune
