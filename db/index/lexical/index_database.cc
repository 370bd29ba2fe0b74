#include "db/index/lexical/index_database.h"

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quoting.h"
#include "db/index/lexical/text_analyzer.h"

namespace tavro::index::detail {
namespace {

// ---------------------------------------------------------------------------
// Tokenizers. Documents are analysed word by word. A query never reaches
// MATCH as the client wrote it: the search analyses it with the same
// analyzer and hands FTS5 each analysed word as a quoted string, which is
// therefore taken as one finished token (stemming it again could change it).

struct Tokenizer {
  TextAnalyzer analyzer;
};

constexpr LexicalAnalyzer kEnglish = LexicalAnalyzer::English;
constexpr LexicalAnalyzer kRaw = LexicalAnalyzer::Raw;

int tokenizer_create(void* context, const char**, int, Fts5Tokenizer** out) {
  auto analyzer = text_analyzer(*static_cast<const LexicalAnalyzer*>(context));
  if (!analyzer) return SQLITE_ERROR;
  *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer{std::move(*analyzer)});
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer* tokenizer) {
  delete reinterpret_cast<Tokenizer*>(tokenizer);
}

int tokenizer_tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text,
                       int size, int (*on_token)(void*, int, const char*, int, int, int)) {
  if (size <= 0) return SQLITE_OK;
  if (flags & FTS5_TOKENIZE_QUERY) return on_token(context, 0, text, size, 0, size);
  auto& analyzer = reinterpret_cast<Tokenizer*>(tokenizer)->analyzer;
  int rc = SQLITE_OK;
  analyzer.tokenize(std::string_view(text, static_cast<std::size_t>(size)),
                    [&](const TextAnalyzer::Token& t) {
                      rc = on_token(context, 0, t.text.data(), static_cast<int>(t.text.size()),
                                    static_cast<int>(t.begin), static_cast<int>(t.end));
                      return rc == SQLITE_OK;
                    });
  return rc;
}

// ---------------------------------------------------------------------------
// The rank function: Okapi BM25 with k1 = 1.2, b = 0.75 and
// idf = ln(1 + (N - n + 0.5) / (n + 0.5)), summed over the query's terms
// that a document holds. Document lengths are exact word counts (FTS5 keeps
// them per document), not quantised norms. FTS5's own bm25() differs in the
// idf (ln((N - n + 0.5) / (n + 0.5)), clamped) and in the sign.

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What a query's rows share: computed at the first row, kept by FTS5 for
// the rest of the query.
struct QueryStats {
  double average_length = 0;
  std::vector<double> idf;
  std::vector<int> frequencies;  // per row, reused
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<std::int64_t*>(count);
  return SQLITE_OK;
}

int query_stats(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStats** out) {
  if (auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0))) {
    *out = stats;
    return SQLITE_OK;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 words = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, 0, &words);
  if (rc != SQLITE_OK) return rc;
  auto stats = std::make_unique<QueryStats>();
  stats->average_length = rows > 0 ? static_cast<double>(words) / static_cast<double>(rows) : 0;
  const int phrases = api->xPhraseCount(fts);
  stats->idf.resize(static_cast<std::size_t>(phrases));
  stats->frequencies.resize(static_cast<std::size_t>(phrases));
  const auto n_docs = static_cast<double>(rows);
  for (int i = 0; i < phrases; ++i) {
    std::int64_t holding = 0;
    rc = api->xQueryPhrase(fts, i, &holding, count_row);
    if (rc != SQLITE_OK) return rc;
    const auto n = static_cast<double>(holding);
    stats->idf[static_cast<std::size_t>(i)] = std::log(1.0 + (n_docs - n + 0.5) / (n + 0.5));
  }
  QueryStats* raw = stats.release();
  rc = api->xSetAuxdata(fts, raw, [](void* p) { delete static_cast<QueryStats*>(p); });
  if (rc != SQLITE_OK) return rc;  // FTS5 has deleted it already
  *out = raw;
  return SQLITE_OK;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                   sqlite3_value**) {
  QueryStats* stats = nullptr;
  int rc = query_stats(api, fts, &stats);
  int length = 0;
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, 0, &length);
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  std::fill(stats->frequencies.begin(), stats->frequencies.end(), 0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    ++stats->frequencies[static_cast<std::size_t>(phrase)];
  }
  const double norm =
      stats->average_length > 0 ? kK1 * (1 - kB + kB * length / stats->average_length) : kK1;
  double score = 0;
  for (std::size_t i = 0; i < stats->idf.size(); ++i) {
    const double tf = stats->frequencies[i];
    if (tf > 0) score += stats->idf[i] * tf * (kK1 + 1) / (tf + norm);
  }
  // Hits are ranked by their 32-bit score: rounding here makes two scores
  // that a client sees as equal tie in the ORDER BY too.
  sqlite3_result_double(result, static_cast<double>(static_cast<float>(score)));
}

// ---------------------------------------------------------------------------

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

SqliteResult<void> register_extensions(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (!api) return std::unexpected(std::string("this SQLite library has no FTS5"));
  fts5_tokenizer tokenizer{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
  for (const LexicalAnalyzer* analyzer : {&kEnglish, &kRaw}) {
    const std::string name(tokenizer_name(*analyzer));
    const int rc = api->xCreateTokenizer(api, name.c_str(), const_cast<LexicalAnalyzer*>(analyzer),
                                         &tokenizer, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_message(db, rc));
  }
  const std::string rank(kRankFunction);
  const int rc = api->xCreateFunction(api, rank.c_str(), nullptr, rank_function, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_message(db, rc));
  return {};
}

}  // namespace

std::string sqlite_message(sqlite3* db, int rc) {
  if (db && sqlite3_errcode(db) != SQLITE_OK) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

Status require_fts5() {
  static const bool compiled_in = sqlite3_compileoption_used("ENABLE_FTS5") != 0;
  if (!compiled_in) return fail(TavroError::Lexical{"this SQLite library was built without FTS5"});
  return {};
}

std::string new_database_name() {
  static std::atomic<std::uint64_t> next{0};
  // memdb shares a database among the connections of a process that name it
  // with a leading '/'.
  return fmt::format("/tavro-lexical-{}", next.fetch_add(1, std::memory_order_relaxed));
}

SqliteResult<SqliteDb> open_index_connection(std::string_view name) {
  const std::string uri = fmt::format("file:{}?vfs=memdb", name);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      uri.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_message(raw, rc));
  // An in-memory database stops growing at 1 GiB unless told otherwise;
  // the registry's budget, not this, bounds what indexes may hold.
  sqlite3_int64 limit = std::int64_t{1} << 40;
  sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
  if (auto registered = register_extensions(db.get()); !registered)
    return std::unexpected(std::move(registered.error()));
  // The database is memory already: a page cache would only copy it, per
  // connection.
  if (auto pragmas = exec(db.get(), "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -256");
      !pragmas)
    return std::unexpected(std::move(pragmas.error()));
  return db;
}

SqliteResult<SqliteStmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_message(db, rc));
  return stmt;
}

SqliteResult<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::string tokenize_clause(store::LexicalAnalyzer analyzer) {
  return quote_string_literal(tokenizer_name(analyzer));
}

}  // namespace tavro::index::detail
