#pragma once

// Internal to db/config: the stages of loading, exposed for the tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/config/config.h"

namespace tavro::config {

// The first candidate that exists: the explicit path, TAVRO_CONFIG,
// tavro.toml in the first two search directories, config.toml in the third.
std::optional<std::filesystem::path> find_config_file(
    const std::optional<std::filesystem::path>& path, const std::map<std::string, std::string>& env,
    const std::vector<std::filesystem::path>& search_dirs);

// ${NAME} references replaced by their values; "$$" is one "$".
[[nodiscard]] Result<std::string> expand_env_refs(std::string_view text,
                                                  const std::map<std::string, std::string>& env);

// "{path}: {message} (env: {names})", "{path}: {message}" or the message alone.
std::string render_config_error(std::string_view message, const std::string& path_text,
                                const std::vector<std::string>& env_names);

// The process environment, entries that are not UTF-8 text left out.
std::map<std::string, std::string> environment_snapshot();

// The Storage kind of TavroError for a refused cloud section.
TavroError storage_error(const CloudCheckError& error);

}  // namespace tavro::config
