#pragma once

// The lexical indexes a session has built, one per lexical table, each
// under the state of the table it was built from (its InputAnchor: the
// table's name and current result digest). An index is served only for the
// exact state it was built from; a table that changed is built again and
// its new index replaces the old one.
//
// Two bounds hold that a plain map would not give:
// - one build per table state: searches that miss on the same state at the
//   same time wait for the first one's build and share its index (or its
//   error), instead of each reading the table and building a copy;
// - a byte budget: beyond it the least recently used indexes are dropped
//   (a search that holds one keeps it until it ends). The index just
//   recorded always stays, even alone over the budget.
//
// The lock is held for look-ups and records only, never while a table is
// read or an index built.

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/tavro_error.h"
#include "db/index/lexical/lexical_index.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::index {

using LexicalIndexPtr = std::shared_ptr<const InMemoryLexicalIndex>;

class LexicalIndexRegistry {
 public:
  explicit LexicalIndexRegistry(std::uint64_t byte_budget) : budget_(byte_budget) {}

  // The index of the anchor's table when it was built from exactly this
  // anchor (all three parts equal); none otherwise.
  LexicalIndexPtr get(const store::InputAnchor& anchor);
  // Records the index under the anchor's table, replacing the table's
  // entry, then keeps to the budget.
  void insert(const store::InputAnchor& anchor, LexicalIndexPtr index);

  using Builder = std::function<Result<LexicalIndexPtr>()>;
  // get, else the index of the build already running for this anchor, else
  // builds it here and records it. A failed build records nothing; its
  // waiters get its error and the next call builds again.
  [[nodiscard]] Result<LexicalIndexPtr> get_or_build(const store::InputAnchor& anchor,
                                                     const Builder& build);

  // The bytes of the recorded indexes, and how many there are.
  std::uint64_t resident_bytes() const;
  std::size_t size() const;
  std::uint64_t budget() const { return budget_; }

 private:
  struct Entry {
    store::InputAnchor anchor;
    LexicalIndexPtr index;
    std::list<std::string>::iterator recency;
  };
  using Flight = std::shared_future<Result<LexicalIndexPtr>>;

  LexicalIndexPtr get_locked(const store::InputAnchor& anchor);
  void insert_locked(const store::InputAnchor& anchor, LexicalIndexPtr index);

  const std::uint64_t budget_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Table names, most recently used first.
  std::list<std::string> recency_;
  std::uint64_t resident_ = 0;
  // Builds under way, by anchor.
  std::map<std::string, Flight> flights_;
};

}  // namespace tavro::index
