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

// The engine suggests names from every catalog it holds ("Did you mean
// ..."), other tenants' sources and tables among them, and its own system
// views a client cannot use: no suggestion reaches a client.
std::string drop_suggestions(const std::string& text) {
  static const std::regex suggestion("\\n?Did you mean \"[^\"]*\"\\?");
  return std::regex_replace(text, suggestion, "");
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
  out = drop_setting_advice(drop_suggestions(out));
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
