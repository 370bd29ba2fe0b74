// The migration runner: applies the compiled-in list in order and records
// each applied step in applied_migrations.

#include "db/catalog/migration/migrations.h"

#include <unordered_set>

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"

namespace tavro::catalog {
namespace {

bool word_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string trim(std::string_view s) {
  auto ws = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> out;
  std::string buf, word;
  int depth = 0;
  auto end_word = [&] {
    if (word.empty()) return;
    std::string up = word;
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (up == "BEGIN")
      ++depth;
    else if (up == "END" && depth > 0)
      --depth;
    word.clear();
  };
  auto flush = [&] {
    std::string s = trim(buf);
    if (!s.empty()) out.push_back(std::move(s));
    buf.clear();
  };
  // Bytes outside ASCII belong to multi-byte characters; none of them is a
  // word character or a delimiter, so they are copied through unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (word_char(static_cast<unsigned char>(c))) {
      word += c;
      buf += c;
      continue;
    }
    end_word();
    if (c == '\'') {
      buf += c;
      for (++i; i < text.size(); ++i) {
        buf += text[i];
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            buf += text[++i];
            continue;
          }
          break;
        }
      }
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      for (; i < text.size(); ++i) {
        buf += text[i];
        if (text[i] == '\n') break;
      }
    } else if (c == ';' && depth == 0) {
      flush();
    } else {
      buf += c;
    }
  }
  end_word();
  flush();
  return out;
}

namespace {

BResult<void> run(CatalogConn& conn, bool postgres, std::size_t count) {
  if (postgres) {
    CatalogArgs lock;
    lock.push(CatalogValue::integer(kMigrationLockKey));
    auto r = conn.execute("SELECT pg_advisory_xact_lock($1)", lock);
    if (!r) return bfail(std::move(r.error()));
  }
  if (auto r = conn.execute(
          "CREATE TABLE IF NOT EXISTS applied_migrations (name TEXT PRIMARY KEY, applied_at TEXT "
          "NOT NULL DEFAULT CURRENT_TIMESTAMP)");
      !r)
    return bfail(std::move(r.error()));
  auto rows = conn.query("SELECT name FROM applied_migrations");
  if (!rows) return bfail(std::move(rows.error()));
  std::unordered_set<std::string> applied;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    auto name = CatalogRow(*rows, i).get_opt_string("name");
    if (!name) return bfail(std::move(name.error()));
    if (*name) applied.insert(**name);
  }
  const auto& list = migrations();
  const std::string pg_insert = fmt::format(
      "INSERT INTO applied_migrations (name, applied_at) VALUES ($1, {})", pg_now_stamp());
  for (std::size_t k = 0; k < list.size() && k < count; ++k) {
    const auto& m = list[k];
    if (applied.contains(m.name)) continue;
    for (const auto& stmt : split_statements(m.text(postgres))) {
      auto r = conn.execute(stmt);
      if (!r) return bfail(std::move(r.error()));
    }
    CatalogArgs a;
    a.push(CatalogValue::text(m.name));
    if (!postgres) a.push(CatalogValue::text(now_stamp()));
    auto r =
        conn.execute(postgres ? std::string_view(pg_insert)
                              : "INSERT INTO applied_migrations (name, applied_at) VALUES ($1, $2)",
                     a);
    if (!r) return bfail(std::move(r.error()));
  }
  return {};
}

}  // namespace

BResult<void> run_migrations(CatalogConn& conn, bool postgres) {
  return run(conn, postgres, SIZE_MAX);
}

BResult<void> run_migrations_prefix(CatalogConn& conn, bool postgres, std::size_t count) {
  return run(conn, postgres, count);
}

}  // namespace tavro::catalog
