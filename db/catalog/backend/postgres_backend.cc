// The Postgres catalog backend: a pool of libpq connections shared by every
// task of the process; several processes may share one database.

#include <libpq-fe.h>

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "db/catalog/backend/backends.h"
#include "db/catalog/backend/statement_cancel.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {

constexpr std::uint32_t kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kTextOid = 25,
                        kFloat8Oid = 701, kUuidOid = 2950, kJsonbOid = 3802, kTimestamptzOid = 1184;

struct PgResult {
  PGresult* res = nullptr;
  explicit PgResult(PGresult* r) : res(r) {}
  ~PgResult() {
    if (res) PQclear(res);
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
};

// Connection options are secrets in part: error texts never carry the
// password, even where the library echoes part of its input.
std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void ignore_notice(void*, const char*) {}

class PgConnection final : public Connection {
 public:
  PgConnection(PGconn* conn, std::string password) : conn_(conn), password_(std::move(password)) {
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  }
  ~PgConnection() override {
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  SqlDialect dialect() const override { return SqlDialect::Postgres; }
  bool broken() const override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  void mark_broken() override { broken_ = true; }

  bool ping() override {
    if (broken()) return false;
    PgResult r(PQexec(conn_, ""));
    return r.res && PQresultStatus(r.res) == PGRES_EMPTY_QUERY &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  BResult<void> exec_simple(std::string_view sql) override {
    PgResult r(PQexec(conn_, std::string(sql).c_str()));
    auto st = r.res ? PQresultStatus(r.res) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      return bfail(CatalogError::from_driver(failure(r.res)));
    return {};
  }

  BResult<std::uint64_t> execute(std::string_view sql, const CatalogArgs& args) override {
    auto r = run(sql, args);
    if (!r) return bfail(std::move(r.error()));
    const char* n = PQcmdTuples((*r)->res);
    std::uint64_t count = 0;
    if (n && *n) std::from_chars(n, n + std::strlen(n), count);
    return count;
  }

  BResult<RowSet> query(std::string_view sql, const CatalogArgs& args) override {
    auto r = run(sql, args);
    if (!r) return bfail(std::move(r.error()));
    PGresult* res = (*r)->res;
    RowSet set;
    set.dialect = SqlDialect::Postgres;
    int cols = PQnfields(res), rows = PQntuples(res);
    for (int c = 0; c < cols; ++c) {
      set.names.emplace_back(PQfname(res, c));
      set.pg_types.push_back(PQftype(res, c));
    }
    set.rows.reserve(rows);
    for (int i = 0; i < rows; ++i) {
      std::vector<Cell> row(cols);
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res, i, c)) continue;
        row[c].kind = Cell::Kind::Text;
        row[c].s.assign(PQgetvalue(res, i, c), PQgetlength(res, i, c));
      }
      set.rows.push_back(std::move(row));
    }
    return set;
  }

 private:
  DriverFailure failure(PGresult* res) {
    DriverFailure f;
    f.library = "libpq";
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state && PQstatus(conn_) == CONNECTION_OK) {
      f.kind = DriverFailure::Kind::Database;
      f.code = state;
      const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
      f.message = scrub(primary ? primary : "", password_);
      if (const char* t = PQresultErrorField(res, PG_DIAG_TABLE_NAME)) f.table = t;
      if (const char* c = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)) f.constraint = c;
      f.unique_violation = f.code == "23505";
      f.check_violation = f.code == "23514";
    } else {
      if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
      f.kind = DriverFailure::Kind::Other;
      f.message =
          scrub(trim_newline(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_)), password_);
      if (f.message.empty()) f.message = scrub(trim_newline(PQerrorMessage(conn_)), password_);
    }
    return f;
  }

  BResult<std::unique_ptr<PgResult>> run(std::string_view sql, const CatalogArgs& args) {
    const auto& values = args.values();
    std::vector<Oid> types(values.size());
    std::vector<std::string> texts(values.size());
    std::vector<const char*> ptrs(values.size());
    std::vector<int> lengths(values.size()), formats(values.size());
    std::string key(sql);
    key += '\x1f';
    for (std::size_t i = 0; i < values.size(); ++i) {
      bool null = encode(values[i], types[i], texts[i], formats[i]);
      ptrs[i] = null ? nullptr : texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
      key += fmt::format("{},", types[i]);
    }
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      std::string name = fmt::format("tavro_s{}", cache_.size());
      PgResult prep(PQprepare(conn_, name.c_str(), std::string(sql).c_str(),
                              static_cast<int>(types.size()), types.data()));
      if (!prep.res || PQresultStatus(prep.res) != PGRES_COMMAND_OK)
        return bfail(CatalogError::from_driver(failure(prep.res)));
      it = cache_.emplace(std::move(key), std::move(name)).first;
    }
    if (!cancel_) cancel_ = PQgetCancel(conn_);
    PGresult* raw;
    {
      // A stop of the work's token while the statement runs asks the server
      // to cancel it; the statement then fails with 57014 and the
      // connection stays usable.
      StatementCancelGuard guard([this] { send_cancel(); });
      raw = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), ptrs.data(),
                           lengths.data(), formats.data(), 0);
    }
    auto res = std::make_unique<PgResult>(raw);
    auto st = res->res ? PQresultStatus(res->res) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      return bfail(CatalogError::from_driver(failure(res->res)));
    return res;
  }

  // Returns true for NULL. Every value travels as text but bytes (binary).
  static bool encode(const CatalogValue& v, Oid& type, std::string& out, int& format) {
    format = 0;
    return std::visit(
        [&](const auto& p) -> bool {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, CatalogValue::Null>) {
            switch (p.kind) {
              case CatalogNullKind::Bool: type = kBoolOid; break;
              case CatalogNullKind::Int: type = kInt8Oid; break;
              case CatalogNullKind::Float: type = kFloat8Oid; break;
              case CatalogNullKind::Text: type = kTextOid; break;
              case CatalogNullKind::Bytes: type = kByteaOid; break;
            }
            return true;
          } else if constexpr (std::is_same_v<T, bool>) {
            type = kBoolOid;
            out = p ? "t" : "f";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            type = kInt8Oid;
            out = std::to_string(p);
          } else if constexpr (std::is_same_v<T, double>) {
            type = kFloat8Oid;
            if (std::isnan(p))
              out = "NaN";
            else if (std::isinf(p))
              out = p > 0 ? "Infinity" : "-Infinity";
            else
              out = fmt::format("{}", p);
          } else if constexpr (std::is_same_v<T, std::string>) {
            type = kTextOid;
            out = p;
          } else if constexpr (std::is_same_v<T, CatalogValue::Bytes>) {
            type = kByteaOid;
            out = p.data;
            format = 1;
          } else if constexpr (std::is_same_v<T, CatalogValue::Uuid>) {
            type = kUuidOid;
            out = uuid_text(p.bytes);
          } else if constexpr (std::is_same_v<T, CatalogValue::Json>) {
            type = kJsonbOid;
            out = p.compact;
          } else {
            type = kTimestamptzOid;
            out = sqlite_timestamp_text(p.at) + "+00";
          }
          return false;
        },
        v.payload);
  }

  // Runs on the thread that stopped the token; PQcancel is safe there.
  void send_cancel() {
    if (!cancel_) return;
    char err[256] = "";
    if (!PQcancel(cancel_, err, sizeof err))
      log::debug("tavro_db::catalog::backend_postgres", "could not send a cancel request",
                 {{"error", scrub(trim_newline(err), password_)}});
  }

  PGconn* conn_;
  PGcancel* cancel_ = nullptr;  // the connection's cancel key, made on first use
  std::string password_;
  std::unordered_map<std::string, std::string> cache_;
  bool broken_ = false;
};

DriverFailure config_failure(std::string message) {
  DriverFailure f;
  f.library = "libpq";
  f.kind = DriverFailure::Kind::Other;
  f.message = std::move(message);
  return f;
}

// Connects without blocking past the deadline: a server that never answers
// costs the acquire timeout, not the operating system's TCP timeout.
BResult<std::unique_ptr<Connection>> connect_until(const std::string& url,
                                                   const std::string& password,
                                                   std::chrono::steady_clock::time_point deadline) {
  PGconn* conn = PQconnectStart(url.c_str());
  if (!conn) return bfail(CatalogError::from_driver(config_failure("out of memory")));
  auto failed = [&](std::string msg) {
    PQfinish(conn);
    return bfail(
        CatalogError::from_driver(config_failure(scrub(trim_newline(std::move(msg)), password))));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return failed(PQerrorMessage(conn));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return failed(PQerrorMessage(conn));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      PQfinish(conn);
      return bfail(CatalogError::from_driver(pool_timed_out()));
    }
    pollfd fd{PQsocket(conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT),
              0};
    int n = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return failed(PQerrorMessage(conn));
    if (n <= 0) continue;
    st = PQconnectPoll(conn);
  }
  return std::unique_ptr<Connection>(std::make_unique<PgConnection>(conn, password));
}

}  // namespace

BResult<std::shared_ptr<PostgresCatalog>> PostgresCatalog::connect(
    const PostgresOpenOptions& options) {
  // Read the options once to learn the password, so that no error text can
  // carry it; a text that does not parse is refused without quoting it.
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options.url.c_str(), &err);
  if (!parsed) {
    if (err) PQfreemem(err);
    return bfail(CatalogError::from_driver(
        config_failure("invalid Postgres connection URL (its text is not shown)")));
  }
  std::string password;
  for (PQconninfoOption* o = parsed; o->keyword; ++o)
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  PQconninfoFree(parsed);

  PoolOptions po;
  po.max_connections = options.pool_size;
  po.max_lifetime = std::chrono::seconds(options.max_lifetime_secs.value_or(1800));
  po.close_tail = "a pooled server connection stays open until this process exits";
  std::string url = options.url;
  auto pool = std::make_shared<Pool>(po,
                                     [url, password](std::chrono::steady_clock::time_point deadline)
                                         -> BResult<std::unique_ptr<Connection>> {
                                       return connect_until(url, password, deadline);
                                     });
  {
    auto first = pool->acquire();
    if (!first) return bfail(std::move(first.error()));
  }
  return std::make_shared<PostgresCatalog>(std::move(pool), options.pool_size);
}

BResult<CatalogTransaction> PostgresCatalog::begin(bool read_only, CatalogIsolation isolation) {
  auto conn = pool_->acquire();
  if (!conn) return bfail(std::move(conn.error()));
  const char* level = isolation == CatalogIsolation::ReadCommitted    ? "READ COMMITTED"
                      : isolation == CatalogIsolation::RepeatableRead ? "REPEATABLE READ"
                                                                      : "SERIALIZABLE";
  // One round trip opens the transaction with its level and access mode.
  auto b = (*conn)->exec_simple(
      fmt::format("BEGIN ISOLATION LEVEL {}{}", level, read_only ? " READ ONLY" : ""));
  if (!b) return bfail(std::move(b.error()));
  return CatalogTransaction(std::move(*conn));
}

BResult<void> PostgresCatalog::health() {
  auto conn = pool_->acquire();
  if (!conn) return bfail(std::move(conn.error()));
  auto r = (*conn)->exec_simple("SELECT 1");
  if (!r) return bfail(std::move(r.error()));
  return {};
}

void PostgresCatalog::close() {
  pool_->close_with_ceiling("tavro_db::catalog::backend");
}

Result<Catalog> Catalog::open_postgres(const PostgresOpenOptions& options) {
  if (options.pool_size == 0)
    return fail(TavroError::config("catalog.postgres.pool_size must be > 0"));
  auto pg = PostgresCatalog::connect(options);
  if (!pg) return fail(TavroError::backend(std::move(pg.error())));
  return Catalog(std::move(*pg));
}

}  // namespace tavro::catalog
