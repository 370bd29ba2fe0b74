#include "encoders/testing/htsat_checkpoint.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoders/testing/open_clip_checkpoint.h"

namespace tavro::encoders::testing {

HtsatCheckpoint write_htsat_checkpoint(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string command =
      fmt::format("/usr/bin/python3 {}/encoders/testing/htsat_reference.py {}", TAVRO_SOURCE_ROOT,
                  dir.string());
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command
                   << ": the reference needs Debian's python3-torch and python3-numpy "
                      "(installed by scripts/setup)";
  HtsatCheckpoint c;
  c.dir = dir;
  c.files = {dir / "model.safetensors"};
  if (rc != 0) return c;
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
