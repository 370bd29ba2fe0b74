#pragma once

// The tiny random CLAP audio checkpoint of htsat_reference.py (spec_size 64,
// 16 mel bins, patch and stride 4, width 32, depths [2, 2], heads [2, 4],
// window 4, hidden 64, projection 32) with its float64 tower references.
// Written by Debian's /usr/bin/python3; without torch or numpy the calling
// test fails.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "db/store/manifest/json_read.h"

namespace tavro::encoders::testing {

struct HtsatCheckpoint {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;
  // config.json as parsed.
  store::json::Value config;
  // features [2, 4, 101, 16] with flags [true, false]: tokens [2, 256, 32],
  // embed and embed_gelu [2, 32]; features_exact [1, 4, 256, 16] flagged
  // true: embed_exact [1, 32]; resize_101_256 the f32 resize weights. f64.
  std::map<std::string, at::Tensor> reference;
};

HtsatCheckpoint write_htsat_checkpoint(const std::filesystem::path& dir);

}  // namespace tavro::encoders::testing
