#include "encoders/testing/torch_reference.h"

#include <cstdlib>
#include <filesystem>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/model/safetensors.h"
#include "lora/adapter_files.h"
#include "lora/var_store.h"

namespace tavro::encoders::testing {

std::map<std::string, at::Tensor> torch_reference(const std::string& op,
                                                  const std::map<std::string, at::Tensor>& inputs) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() / fmt::format("tavro-torch-ref-{}-{}", ::getpid(), std::rand());
  fs::create_directories(dir);
  lora::TensorMap in;
  for (const auto& [k, v] : inputs) in.emplace(k, v.to(at::kDouble));
  fs::path in_file = dir / "in.safetensors";
  auto written = lora::write_adapter_tensors(in_file, in);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
  fs::path out = dir / "out.safetensors";
  std::string command =
      fmt::format("/usr/bin/python3 {}/encoders/testing/torch_reference.py {} {} {}",
                  TAVRO_SOURCE_ROOT, op, in_file.string(), out.string());
  int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  std::map<std::string, at::Tensor> result;
  if (rc == 0) {
    auto file = model::SafetensorsFile::open(out);
    EXPECT_TRUE(file.has_value());
    auto store = lora::safetensors_store({out});
    for (const auto& t : file->header().tensors) {
      std::vector<std::int64_t> shape(t.shape.begin(), t.shape.end());
      auto got = (*store)->get(t.name, shape, std::nullopt, at::kDouble, at::kCPU);
      EXPECT_TRUE(got.has_value());
      if (got) result.emplace(t.name, *got);
    }
  }
  fs::remove_all(dir);
  return result;
}

}  // namespace tavro::encoders::testing
