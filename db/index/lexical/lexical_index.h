#pragma once

// The BM25 full-text index of one lexical table, built in memory from the
// table's rows and never stored. Immutable once built and shared by
// reference count: any number of searches run on it at once, each on a
// connection of its own to the index's in-memory database.
//
// Scores are Okapi BM25 (k1 = 1.2, b = 0.75, idf = ln(1 + (N - n + 0.5) /
// (n + 0.5))) over exact document lengths in words. A query is analysed as
// the documents are and matches a document holding any of its words; there
// is no query syntax. Hits are ordered by score (as a 32-bit float)
// descending, then row id ascending byte by byte, and numbered from 0.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/index/admitted_set.h"
#include "db/store/manifest/descriptor.h"

struct sqlite3;

namespace tavro::index {

using store::LexicalAnalyzer;

struct LexicalDocument {
  std::string row_id;
  std::string text;
};

struct LexicalHit {
  std::string row_id;
  std::uint64_t rank = 0;
  float score = 0;
  bool operator==(const LexicalHit&) const = default;
};

// Whether this process's SQLite can hold lexical indexes: FTS5 compiled in,
// our tokenizers and rank function accepted. Start-up runs it once, so that
// a library without FTS5 is found before the first search needs it.
[[nodiscard]] Status check_lexical_index_support();

class InMemoryLexicalIndex {
 public:
  // Indexes the documents in list order in one transaction. A failure
  // leaves nothing behind. Errors are Lexical: "index writer: {}",
  // "add document '{}': {}", "commit: {}".
  [[nodiscard]] static Result<std::shared_ptr<const InMemoryLexicalIndex>> build(
      std::vector<LexicalDocument> documents, LexicalAnalyzer analyzer);

  ~InMemoryLexicalIndex();
  InMemoryLexicalIndex(const InMemoryLexicalIndex&) = delete;
  InMemoryLexicalIndex& operator=(const InMemoryLexicalIndex&) = delete;

  // At most k hits, best first. Empty, without touching the index, for k 0,
  // an empty index, a text without words, or an admitted set that admits
  // nothing. Errors are Lexical: "reader: {}", "search: {}",
  // "indexed doc missing _row_id".
  [[nodiscard]] Result<std::vector<LexicalHit>> search(std::string_view text, std::uint64_t k,
                                                       const AdmittedSet& admitted = nullptr) const;

  std::uint64_t doc_count() const { return doc_count_; }
  LexicalAnalyzer analyzer() const { return analyzer_; }
  // The size of the index's database, what keeping the index costs (the
  // memory behind it may be up to twice that: it grows by doubling).
  std::uint64_t bytes() const { return bytes_; }
  // The name of the index's in-memory database, which any connection of
  // this process may open while the index lives.
  const std::string& database_name() const { return name_; }

 private:
  struct Reader;
  class ReaderLease;
  InMemoryLexicalIndex(std::string name, LexicalAnalyzer analyzer);
  [[nodiscard]] Result<ReaderLease> lease_reader() const;
  void give_back(std::unique_ptr<Reader> reader) const;

  std::string name_;
  LexicalAnalyzer analyzer_;
  std::uint64_t doc_count_ = 0;
  std::uint64_t bytes_ = 0;
  // The connection that built the database; it keeps the database alive.
  std::unique_ptr<sqlite3, void (*)(sqlite3*)> keeper_;
  mutable std::mutex idle_mu_;
  mutable std::vector<std::unique_ptr<Reader>> idle_;
};

}  // namespace tavro::index
