#pragma once

// The tiny random OpenCLIP checkpoint of open_clip_reference.py (width 64,
// two layers, one head, patch 8, image 32, embed_dim 32, context 16, the
// full 49,408-token table) with its float64 references and a generated
// CLIP vocabulary (bpe_simple_vocab_16e6.txt.gz). Written by Debian's
// /usr/bin/python3; without torch or numpy the calling test fails.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

namespace tavro::encoders::testing {

struct OpenClipCheckpoint {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;
  nlohmann::json config;
  // pixels [2, 3, 32, 32], ids [3, 16], vision_cls, vision_gap [2, 32],
  // text [3, 32]; all f64.
  std::map<std::string, at::Tensor> reference;
};

OpenClipCheckpoint write_open_clip_checkpoint(const std::filesystem::path& dir);

// Runs encoders/testing/<script> <dir> with Debian's /usr/bin/python3; a
// failure fails the calling test, naming what the script needs.
bool run_reference_script(std::string_view script, const std::filesystem::path& dir);

// Every tensor of a safetensors file, as f64 on the host.
std::map<std::string, at::Tensor> read_f64_tensors(const std::filesystem::path& file);

}  // namespace tavro::encoders::testing
