#pragma once

// Which configuration file a load reads, for the start-up line that tells
// an operator where the settings came from.

#include <filesystem>
#include <optional>

namespace tavro::config {

// The configuration file TavroConfig::load(path) reads: the first candidate
// of discovery that exists, or none when the built-in defaults are used.
std::optional<std::filesystem::path> config_file_in_use(
    const std::optional<std::filesystem::path>& path);

}  // namespace tavro::config
