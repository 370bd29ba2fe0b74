// Postgres connections of a source: libpq's asynchronous calls, rows read
// one at a time in single-row mode.

#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>

#include "db/source/remote_database.h"

namespace tavro::source {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(PGconn* conn) {
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

class PostgresConnection;

class PostgresRows final : public RemoteRows {
 public:
  PostgresRows(PostgresConnection& conn, Interrupted interrupted)
      : conn_(conn), interrupted_(std::move(interrupted)) {}
  Result<bool> next() override;
  bool is_null(std::size_t c) const override { return PQgetisnull(row_.get(), 0, int(c)) != 0; }
  std::string_view value(std::size_t c) const override {
    return {PQgetvalue(row_.get(), 0, int(c)),
            static_cast<std::size_t>(PQgetlength(row_.get(), 0, int(c)))};
  }
  std::uint64_t bytes_read() const override { return bytes_; }
  bool finished() const override { return finished_; }

 private:
  PostgresConnection& conn_;
  Interrupted interrupted_;
  PgResult row_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

class PostgresConnection final : public RemoteConnection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  // The next result of the statement under way; null after the last.
  Result<PgResult> next_result(const Interrupted& interrupted) {
    while (PQisBusy(conn_)) {
      if (auto st = wait_for_socket(PQsocket(conn_), POLLIN, std::nullopt, interrupted); !st)
        return fail(std::move(st.error()));
      if (!PQconsumeInput(conn_)) return fail(TavroError::other(error_text(conn_)));
    }
    return PgResult(PQgetResult(conn_));
  }

  Status send(const RemoteQuery& q, bool single_row, const Interrupted& interrupted) {
    std::vector<const char*> values;
    for (const auto& p : q.params) values.push_back(p.c_str());
    if (!PQsendQueryParams(conn_, q.sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0))
      return fail(TavroError::other(error_text(conn_)));
    if (single_row && !PQsetSingleRowMode(conn_))
      return fail(TavroError::other("the remote Postgres refused single-row mode"));
    for (;;) {
      int rc = PQflush(conn_);
      if (rc == 0) return {};
      if (rc < 0) return fail(TavroError::other(error_text(conn_)));
      if (auto st = wait_for_socket(PQsocket(conn_), POLLOUT | POLLIN, std::nullopt, interrupted);
          !st)
        return st;
      if (!PQconsumeInput(conn_)) return fail(TavroError::other(error_text(conn_)));
    }
  }

  // A whole small result (the catalogue queries).
  Result<PgResult> run(const RemoteQuery& q, const Interrupted& interrupted) {
    if (auto st = send(q, false, interrupted); !st) return fail(std::move(st.error()));
    PgResult out;
    for (;;) {
      auto r = next_result(interrupted);
      if (!r) return fail(std::move(r.error()));
      if (!*r) break;
      auto status = PQresultStatus(r->get());
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !out) {
        std::string text = PQresultErrorMessage(r->get());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // Read the statement to its end before reporting.
        while (auto rest = next_result(interrupted)) {
          if (!*rest) break;
        }
        return fail(TavroError::other(text));
      }
      if (!out) out = std::move(*r);
    }
    return out;
  }

  Result<std::vector<std::string>> list_tables(std::string_view schema,
                                               const Interrupted& interrupted) override {
    auto r = run({"SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
                  "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind IN ('r', 'v', 'm', "
                  "'f', 'p') AND NOT c.relispartition",
                  {std::string(schema)}},
                 interrupted);
    if (!r) return fail(std::move(r.error()));
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) out.emplace_back(PQgetvalue(r->get(), i, 0));
    return out;
  }

  Result<std::vector<RemoteColumn>> describe(std::string_view schema, std::string_view table,
                                             const Interrupted& interrupted) override {
    auto r = run({"SELECT a.attname, t.typname, a.atttypmod, COALESCE(co.collisdeterministic, "
                  "true) FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = "
                  "a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN "
                  "pg_catalog.pg_type t ON t.oid = a.atttypid LEFT JOIN pg_catalog.pg_collation "
                  "co ON co.oid = a.attcollation WHERE n.nspname = $1 AND c.relname = $2 AND "
                  "a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                  {std::string(schema), std::string(table)}},
                 interrupted);
    if (!r) return fail(std::move(r.error()));
    std::vector<RemoteColumn> out;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      RemoteColumn c;
      c.name = PQgetvalue(r->get(), i, 0);
      std::string_view type = PQgetvalue(r->get(), i, 1);
      int typmod = std::atoi(PQgetvalue(r->get(), i, 2));
      bool deterministic = std::string_view(PQgetvalue(r->get(), i, 3)) == "t";
      struct Mapping {
        std::string_view pg;
        const char* engine;
        PushKind push;
        bool text_cast;
      };
      static constexpr Mapping kTypes[] = {
          {"int2", "SMALLINT", PushKind::Order, true},
          {"int4", "INTEGER", PushKind::Order, true},
          {"int8", "BIGINT", PushKind::Order, true},
          {"float4", "FLOAT", PushKind::Order, false},
          {"float8", "DOUBLE", PushKind::Order, false},
          {"bool", "BOOLEAN", PushKind::Equality, false},
          {"date", "DATE", PushKind::Order, false},
          {"timestamp", "TIMESTAMP", PushKind::Order, false},
          {"timestamptz", "TIMESTAMP WITH TIME ZONE", PushKind::None, false},
          {"time", "TIME", PushKind::None, false},
          {"uuid", "UUID", PushKind::Equality, true},
          {"bytea", "BLOB", PushKind::None, false},
          {"text", "VARCHAR", PushKind::Equality, false},
          {"varchar", "VARCHAR", PushKind::Equality, false},
          {"name", "VARCHAR", PushKind::Equality, false},
      };
      c.type = "VARCHAR";
      for (const auto& m : kTypes) {
        if (m.pg != type) continue;
        c.type = m.engine;
        c.push = m.push;
        c.text_cast_pushable = m.text_cast;
      }
      if (type == "numeric") {
        int precision = typmod >= 4 ? ((typmod - 4) >> 16) & 0xffff : 0;
        int scale = typmod >= 4 ? (typmod - 4) & 0xffff : 0;
        if (precision > 0 && precision <= 38 && scale <= precision) {
          c.type = fmt::format("DECIMAL({},{})", precision, scale);
          c.push = PushKind::Order;
        } else {
          // Unbounded numerics have no exact engine type.
          c.type = "DOUBLE";
        }
      }
      if (c.type == "VARCHAR" && !deterministic) c.push = PushKind::None;
      if (type == "bytea") c.form = ValueForm::PostgresHex;
      out.push_back(std::move(c));
    }
    return out;
  }

  Result<std::unique_ptr<RemoteRows>> query(const RemoteQuery& q,
                                            const Interrupted& interrupted) override {
    if (auto st = send(q, true, interrupted); !st) return fail(std::move(st.error()));
    return std::unique_ptr<RemoteRows>(new PostgresRows(*this, interrupted));
  }

 private:
  PGconn* conn_;
};

Result<bool> PostgresRows::next() {
  if (finished_) return false;
  for (;;) {
    auto r = conn_.next_result(interrupted_);
    if (!r) return fail(std::move(r.error()));
    if (!*r) {
      finished_ = true;
      row_.reset();
      return false;
    }
    switch (PQresultStatus(r->get())) {
      case PGRES_SINGLE_TUPLE: {
        row_ = std::move(*r);
        int n = PQnfields(row_.get());
        for (int c = 0; c < n; ++c)
          bytes_ += static_cast<std::uint64_t>(PQgetlength(row_.get(), 0, c));
        return true;
      }
      case PGRES_TUPLES_OK: continue;
      default: {
        std::string text = PQresultErrorMessage(r->get());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return fail(TavroError::other(text));
      }
    }
  }
}

}  // namespace

Result<std::unique_ptr<RemoteConnection>> open_postgres_connection(const ConnectionParams& params,
                                                                   const Interrupted& interrupted) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params.entries()) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  auto conn = std::make_unique<PostgresConnection>(raw);
  if (!raw || PQstatus(raw) == CONNECTION_BAD) return fail(TavroError::other(error_text(raw)));
  int timeout = 10;
  if (const auto* t = params.get("connect_timeout")) timeout = std::max(1, std::atoi(t->c_str()));
  auto deadline = Clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    switch (PQconnectPoll(raw)) {
      case PGRES_POLLING_OK:
        if (PQsetnonblocking(raw, 1) != 0) return fail(TavroError::other(error_text(raw)));
        return std::unique_ptr<RemoteConnection>(std::move(conn));
      case PGRES_POLLING_FAILED: return fail(TavroError::other(error_text(raw)));
      case PGRES_POLLING_READING:
        if (auto st = wait_for_socket(PQsocket(raw), POLLIN, deadline, interrupted); !st)
          return fail(std::move(st.error()));
        break;
      default:
        if (auto st = wait_for_socket(PQsocket(raw), POLLOUT, deadline, interrupted); !st)
          return fail(std::move(st.error()));
        break;
    }
  }
}

}  // namespace tavro::source
