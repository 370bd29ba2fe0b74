#include "db/index/lexical/testing/builtin_bm25.h"

#include <utility>

#include <fmt/format.h>

#include "db/index/lexical/index_database.h"
#include "db/index/lexical/query_terms.h"

namespace tavro::index::testing {

struct BuiltinBm25Search::State {
  detail::SqliteDb db;
  detail::SqliteStmt query;
  LexicalAnalyzer analyzer;
};

Result<BuiltinBm25Search> BuiltinBm25Search::open(const InMemoryLexicalIndex& index) {
  auto db = detail::open_index_connection(index.database_name());
  if (!db) return fail(TavroError::Lexical{db.error()});
  auto query = detail::prepare(db->get(), R"sql(
SELECT k.row_id, h.score
FROM (SELECT rowid AS doc, bm25(docs) AS score FROM docs WHERE docs MATCH ?1) AS h
JOIN doc_keys AS k ON k.doc = h.doc
ORDER BY h.score ASC, k.row_id ASC, h.doc ASC
LIMIT ?2)sql");
  if (!query) return fail(TavroError::Lexical{query.error()});
  return BuiltinBm25Search(new State{std::move(*db), std::move(*query), index.analyzer()});
}

BuiltinBm25Search::BuiltinBm25Search(BuiltinBm25Search&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

BuiltinBm25Search::~BuiltinBm25Search() {
  delete state_;
}

Result<std::vector<LexicalHit>> BuiltinBm25Search::search(std::string_view text, std::uint64_t k) {
  auto terms = detail::query_terms(state_->analyzer, text);
  if (!terms) return fail(std::move(terms.error()));
  std::vector<LexicalHit> hits;
  if (terms->empty() || k == 0) return hits;
  const std::string match = detail::match_expression(*terms);
  sqlite3_stmt* q = state_->query.get();
  sqlite3_reset(q);
  sqlite3_bind_text64(q, 1, match.data(), match.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(q, 2, static_cast<sqlite3_int64>(k));
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    hits.push_back(LexicalHit{std::string(id, static_cast<std::size_t>(sqlite3_column_bytes(q, 0))),
                              hits.size(), static_cast<float>(-sqlite3_column_double(q, 1))});
  }
  if (rc != SQLITE_DONE)
    return fail(TavroError::Lexical{detail::sqlite_message(state_->db.get(), rc)});
  return hits;
}

}  // namespace tavro::index::testing
