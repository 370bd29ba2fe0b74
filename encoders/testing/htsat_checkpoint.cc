#include "encoders/testing/htsat_checkpoint.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "encoders/testing/open_clip_checkpoint.h"

namespace tavro::encoders::testing {

HtsatCheckpoint write_htsat_checkpoint(const std::filesystem::path& dir) {
  const bool written = run_reference_script("htsat_reference.py", dir);
  HtsatCheckpoint c;
  c.dir = dir;
  c.files = {dir / "model.safetensors"};
  if (!written) return c;
  std::ifstream in(dir / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = store::json::parse(text.str());
  EXPECT_TRUE(parsed.has_value());
  if (parsed) c.config = std::move(*parsed);
  c.reference = read_f64_tensors(dir / "reference.safetensors");
  return c;
}

}  // namespace tavro::encoders::testing
