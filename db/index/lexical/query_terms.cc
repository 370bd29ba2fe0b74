#include "db/index/lexical/query_terms.h"

#include <unordered_set>

#include "db/index/lexical/text_analyzer.h"

namespace tavro::index::detail {

Result<std::vector<std::string>> query_terms(LexicalAnalyzer analyzer, std::string_view text) {
  auto a = text_analyzer(analyzer);
  if (!a) return fail(std::move(a.error()));
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  a->tokenize(text, [&](const TextAnalyzer::Token& t) {
    if (seen.emplace(t.text).second) terms.emplace_back(t.text);
    return true;
  });
  return terms;
}

std::string match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : term) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace tavro::index::detail
