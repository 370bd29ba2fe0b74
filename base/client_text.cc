#include "base/client_text.h"

#include <algorithm>
#include <mutex>
#include <regex>
#include <vector>

namespace tavro {
namespace {

std::mutex paths_mu;
std::vector<std::string>& server_paths() {
  static std::vector<std::string> paths;
  return paths;
}

constexpr std::string_view kStackTrace = "\n\nStack Trace:";
// What the engine adds to its internal errors after the message proper.
constexpr std::string_view kInternalAdvice = "\nThis error signals an assertion failure within";

// A suggested name that is one of the engine's own catalog objects (its
// system views and functions, the compatibility schemas): a client cannot
// use it, and it tells the client nothing about its own tables.
bool engine_internal_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view marker : {"duckdb_", "pg_", "sqlite_", "pragma_", "information_schema",
                                  "system.", "temp.", "memory."}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string drop_internal_suggestions(std::string text) {
  static const std::regex suggestion("\\n?Did you mean \"([^\"]*)\"\\?");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), suggestion);
  std::size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    if (!engine_internal_name(m[1].str())) continue;
    out.append(text, at, static_cast<std::size_t>(m.position(0)) - at);
    at = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  out.append(text, at);
  return out;
}

// A sentence or line that tells the reader to change an engine setting
// ("Use \"SET max_expression_depth TO x\" to ...", "(SET threads=X)"):
// client SQL may not run SET.
std::string drop_setting_advice(const std::string& text) {
  static const std::regex advice(
      "[^.\\n]*(Use |[\"'(`])SET [a-z_]+( TO |\\s*=)[^\\n]*?(\\.(?=\\s|$)|\\n|$)");
  std::string out = std::regex_replace(text, advice, "");
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace

void add_server_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() < 2 || path.front() != '/') return;
  std::lock_guard lock(paths_mu);
  auto& paths = server_paths();
  if (std::find(paths.begin(), paths.end(), path) != paths.end()) return;
  paths.push_back(std::move(path));
  // Longest first, so that a directory inside another is replaced whole.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string client_text(std::string_view text) {
  std::string out(text);
  for (std::string_view cut : {kStackTrace, kInternalAdvice}) {
    if (auto at = out.find(cut); at != std::string::npos) out.erase(at);
  }
  out = drop_setting_advice(drop_internal_suggestions(std::move(out)));
  std::lock_guard lock(paths_mu);
  for (const auto& path : server_paths()) {
    for (std::size_t at = out.find(path); at != std::string::npos;
         at = out.find(path, at + kServerPathText.size())) {
      out.replace(at, path.size(), kServerPathText);
    }
  }
  return out;
}

}  // namespace tavro
