#include "ai/fine_tune/list_steps.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ai/fine_tune/tensor_step.h"

namespace tavro::fine_tune {

Result<std::vector<at::Tensor>> matryoshka_narrow(const std::vector<at::Tensor>& tensors,
                                                  std::uint64_t width) {
  std::vector<at::Tensor> out;
  out.reserve(tensors.size());
  for (const auto& t : tensors) {
    auto narrowed = detail::tensor_step(
        "matryoshka narrow: ", [&] { return t.narrow(1, 0, static_cast<std::int64_t>(width)); });
    if (!narrowed) return fail(std::move(narrowed.error()));
    out.push_back(std::move(*narrowed));
  }
  return out;
}

Result<std::vector<MomentPair>> resume_optimizer_moments(
    const std::vector<std::string>& names, const std::map<std::string, MomentPair>& moments) {
  std::vector<MomentPair> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = moments.find(name);
    if (it == moments.end())
      return fail(TavroError::FineTune{fmt::format(
          "resume: optimizer moment for parameter '{}' missing from the checkpoint — cannot "
          "restore its trajectory by name",
          name)});
    out.push_back(it->second);
  }
  return out;
}

}  // namespace tavro::fine_tune
