#include "db/index/lexical/lexical_index.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "db/index/lexical/index_database.h"
#include "db/index/lexical/query_terms.h"
#include "db/index/lexical/text_analyzer.h"

namespace tavro::index {
namespace {

using detail::exec;
using detail::match_expression;
using detail::prepare;
using detail::query_terms;
using detail::SqliteDb;
using detail::SqliteStmt;

// What one indexing run may hold in memory before it flushes to the index
// (FTS5's pending-terms table), whatever the table's size.
constexpr std::uint64_t kWriterBudgetBytes = 15'000'000;

TavroError lexical(std::string text) {
  return TavroError::Lexical{std::move(text)};
}

constexpr std::string_view kSearchSql = R"sql(
SELECT k.row_id, h.score
FROM (SELECT rowid AS doc, tavro_bm25(docs) AS score FROM docs WHERE docs MATCH ?1) AS h
JOIN doc_keys AS k ON k.doc = h.doc
ORDER BY h.score DESC, k.row_id ASC, h.doc ASC
LIMIT ?2)sql";

constexpr std::string_view kAdmittedSearchSql = R"sql(
SELECT k.row_id, h.score
FROM (SELECT rowid AS doc, tavro_bm25(docs) AS score FROM docs
      WHERE docs MATCH ?1 AND rowid IN (SELECT doc FROM temp.admitted_docs)) AS h
JOIN doc_keys AS k ON k.doc = h.doc
ORDER BY h.score DESC, k.row_id ASC, h.doc ASC
LIMIT ?2)sql";

}  // namespace

Status check_lexical_index_support() {
  if (auto fts5 = detail::require_fts5(); !fts5) return fts5;
  auto db = detail::open_index_connection(detail::new_database_name());
  if (!db) return fail(lexical(fmt::format("full-text library: {}", db.error())));
  return {};
}

struct InMemoryLexicalIndex::Reader {
  SqliteDb db;
  SqliteStmt search;
  SqliteStmt admitted_search;
  SqliteStmt admit;
  SqliteStmt clear_admitted;
};

// A reader on loan to one search; it goes back to the idle list when the
// search ends, whatever its outcome.
class InMemoryLexicalIndex::ReaderLease {
 public:
  ReaderLease(const InMemoryLexicalIndex* index, std::unique_ptr<Reader> reader)
      : index_(index), reader_(std::move(reader)) {}
  ReaderLease(ReaderLease&&) = default;
  ~ReaderLease() {
    if (reader_) index_->give_back(std::move(reader_));
  }
  Reader* operator->() const { return reader_.get(); }

 private:
  const InMemoryLexicalIndex* index_;
  std::unique_ptr<Reader> reader_;
};

InMemoryLexicalIndex::InMemoryLexicalIndex(std::string name, LexicalAnalyzer analyzer)
    : name_(std::move(name)),
      analyzer_(analyzer),
      keeper_(nullptr, [](sqlite3* db) { sqlite3_close_v2(db); }) {}

InMemoryLexicalIndex::~InMemoryLexicalIndex() {
  // Readers first: the database goes with the last connection.
  idle_.clear();
}

Result<std::shared_ptr<const InMemoryLexicalIndex>> InMemoryLexicalIndex::build(
    std::vector<LexicalDocument> documents, LexicalAnalyzer analyzer) {
  if (auto fts5 = detail::require_fts5(); !fts5) return fail(std::move(fts5.error()));
  std::shared_ptr<InMemoryLexicalIndex> index(
      new InMemoryLexicalIndex(detail::new_database_name(), analyzer));
  auto writer = detail::open_index_connection(index->name_);
  if (!writer) return fail(lexical(fmt::format("index writer: {}", writer.error())));
  sqlite3* db = writer->get();
  index->keeper_.reset(writer->release());

  const std::string schema = fmt::format(
      "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
      "CREATE TABLE doc_keys(doc INTEGER PRIMARY KEY, row_id TEXT NOT NULL);"
      "CREATE VIRTUAL TABLE docs USING fts5(body, content = '', columnsize = 1, detail = full,"
      " tokenize = {});"
      "INSERT INTO docs(docs, rank) VALUES ('hashsize', {});"
      "BEGIN;",
      detail::tokenize_clause(analyzer), kWriterBudgetBytes);
  if (auto st = exec(db, schema); !st)
    return fail(lexical(fmt::format("index writer: {}", st.error())));
  auto add_body = prepare(db, "INSERT INTO docs(rowid, body) VALUES (?1, ?2)");
  if (!add_body) return fail(lexical(fmt::format("index writer: {}", add_body.error())));
  auto add_key = prepare(db, "INSERT INTO doc_keys(doc, row_id) VALUES (?1, ?2)");
  if (!add_key) return fail(lexical(fmt::format("index writer: {}", add_key.error())));

  std::int64_t doc = 0;
  for (auto& d : documents) {
    ++doc;
    for (sqlite3_stmt* s : {add_body->get(), add_key->get()}) {
      const std::string& value = s == add_body->get() ? d.text : d.row_id;
      sqlite3_bind_int64(s, 1, doc);
      sqlite3_bind_text64(s, 2, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE)
        return fail(lexical(
            fmt::format("add document '{}': {}", d.row_id, detail::sqlite_message(db, rc))));
    }
    // The text is in the index now; the list need not hold it any longer.
    std::string().swap(d.text);
  }
  index->doc_count_ = static_cast<std::uint64_t>(doc);
  add_body->reset();
  add_key->reset();
  // The row-id index serves admission; one merged b-tree per term makes
  // every later search cheaper.
  if (auto st = exec(db,
                     "CREATE INDEX doc_keys_row_id ON doc_keys(row_id);"
                     "INSERT INTO docs(docs) VALUES ('optimize');"
                     "COMMIT;");
      !st)
    return fail(lexical(fmt::format("commit: {}", st.error())));

  auto pages =
      prepare(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  if (pages && sqlite3_step(pages->get()) == SQLITE_ROW)
    index->bytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(pages->get(), 0));
  return std::shared_ptr<const InMemoryLexicalIndex>(std::move(index));
}

Result<InMemoryLexicalIndex::ReaderLease> InMemoryLexicalIndex::lease_reader() const {
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_.empty()) {
      auto reader = std::move(idle_.back());
      idle_.pop_back();
      return ReaderLease(this, std::move(reader));
    }
  }
  auto failed = [](const std::string& text) {
    return fail(lexical(fmt::format("reader: {}", text)));
  };
  auto reader = std::make_unique<Reader>();
  auto db = detail::open_index_connection(name_);
  if (!db) return failed(db.error());
  reader->db = std::move(*db);
  if (auto st = exec(reader->db.get(), "CREATE TEMP TABLE admitted_docs(doc INTEGER PRIMARY KEY)");
      !st)
    return failed(st.error());
  std::pair<SqliteStmt*, std::string_view> statements[] = {
      {&reader->search, kSearchSql},
      {&reader->admitted_search, kAdmittedSearchSql},
      {&reader->admit,
       "INSERT OR IGNORE INTO temp.admitted_docs SELECT doc FROM doc_keys WHERE row_id = ?1"},
      {&reader->clear_admitted, "DELETE FROM temp.admitted_docs"},
  };
  for (auto& [slot, sql] : statements) {
    auto stmt = prepare(reader->db.get(), sql);
    if (!stmt) return failed(stmt.error());
    *slot = std::move(*stmt);
  }
  return ReaderLease(this, std::move(reader));
}

void InMemoryLexicalIndex::give_back(std::unique_ptr<Reader> reader) const {
  for (sqlite3_stmt* s : {reader->search.get(), reader->admitted_search.get()}) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  // Idle readers are kept up to the number of searches that can run at once.
  static const std::size_t kMaxIdle = std::max(1u, std::thread::hardware_concurrency());
  std::lock_guard lock(idle_mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(reader));
}

Result<std::vector<LexicalHit>> InMemoryLexicalIndex::search(std::string_view text, std::uint64_t k,
                                                             const AdmittedSet& admitted) const {
  auto terms = query_terms(analyzer_, text);
  if (!terms) return fail(std::move(terms.error()));
  std::vector<LexicalHit> hits;
  if (k == 0 || doc_count_ == 0 || terms->empty() || (admitted && admitted->empty())) return hits;

  auto reader = lease_reader();
  if (!reader) return fail(std::move(reader.error()));
  sqlite3* db = (*reader)->db.get();
  auto search_failed = [&](int rc) {
    return fail(lexical(fmt::format("search: {}", detail::sqlite_message(db, rc))));
  };

  sqlite3_stmt* query = (*reader)->search.get();
  if (admitted) {
    sqlite3_stmt* clear = (*reader)->clear_admitted.get();
    int rc = sqlite3_step(clear);
    sqlite3_reset(clear);
    if (rc != SQLITE_DONE) return search_failed(rc);
    sqlite3_stmt* admit = (*reader)->admit.get();
    for (const auto& row_id : *admitted) {
      sqlite3_bind_text64(admit, 1, row_id.data(), row_id.size(), SQLITE_STATIC, SQLITE_UTF8);
      rc = sqlite3_step(admit);
      sqlite3_reset(admit);
      if (rc != SQLITE_DONE) return search_failed(rc);
    }
    sqlite3_clear_bindings(admit);
    query = (*reader)->admitted_search.get();
  }

  const std::string match = match_expression(*terms);
  sqlite3_bind_text64(query, 1, match.data(), match.size(), SQLITE_STATIC, SQLITE_UTF8);
  const auto limit = static_cast<sqlite3_int64>(
      std::min<std::uint64_t>(k, std::numeric_limits<sqlite3_int64>::max()));
  sqlite3_bind_int64(query, 2, limit);
  hits.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, doc_count_)));
  while (true) {
    const int rc = sqlite3_step(query);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return search_failed(rc);
    if (sqlite3_column_type(query, 0) != SQLITE_TEXT)
      return fail(lexical("indexed doc missing _row_id"));
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(query, 0));
    hits.push_back(LexicalHit{std::string(id, size), hits.size(),
                              static_cast<float>(sqlite3_column_double(query, 1))});
  }
  return hits;
}

}  // namespace tavro::index
