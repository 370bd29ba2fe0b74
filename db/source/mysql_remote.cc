// MySQL connections of a source: MariaDB Connector/C's non-blocking calls,
// rows streamed with mysql_use_result. The text protocol has no bound
// parameters: a query sent here holds no text from a client, only quoted
// names and numbers the engine wrote.
//
// Over TLS the library answers a non-blocking query or fetch only once it
// has read the reply, whatever the option says: while a statement is under
// way a watch therefore closes the socket when the statement is
// interrupted, which ends any read the library is blocked in.

#include <fmt/format.h>
#include <mysql.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/quoting.h"
#include "db/source/remote_database.h"

namespace tavro::source {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(MYSQL* m) {
  return m ? mysql_error(m) : "out of memory";
}

// Runs one non-blocking call to its end: `start` gives the first status,
// `cont` takes the ready events and gives the next.
template <typename Start, typename Cont>
Status drive(MYSQL* m, Start start, Cont cont, std::optional<Clock::time_point> deadline,
             const Interrupted& interrupted) {
  int status = start();
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    auto wait_deadline = deadline;
    if (status & MYSQL_WAIT_TIMEOUT) {
      auto t = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
      wait_deadline = wait_deadline ? std::min(*wait_deadline, t) : t;
    }
    auto st = wait_for_socket(mysql_get_socket(m), events, wait_deadline, interrupted);
    int ready = 0;
    if (st) {
      pollfd p{mysql_get_socket(m), events, 0};
      ::poll(&p, 1, 0);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (p.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    } else if ((status & MYSQL_WAIT_TIMEOUT) && !(interrupted && interrupted()) &&
               (!deadline || Clock::now() < *deadline)) {
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      return st;
    }
    status = cont(ready);
  }
  return {};
}

// Shuts the socket down once the statement is interrupted, for as long as
// it lives.
class InterruptWatch {
 public:
  InterruptWatch(int fd, Interrupted interrupted) {
    if (!interrupted || fd < 0) return;
    thread_ = std::jthread([this, fd, interrupted = std::move(interrupted)](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (!stop.stop_requested()) {
        if (interrupted()) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        // Woken at once when the watch ends.
        wake_.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
      }
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

class MysqlConnection;

class MysqlRows final : public RemoteRows {
 public:
  MysqlRows(MysqlConnection& conn, MYSQL_RES* res, Interrupted interrupted);
  ~MysqlRows() override;
  Result<bool> next() override;
  bool is_null(std::size_t c) const override { return row_[c] == nullptr; }
  std::string_view value(std::size_t c) const override { return {row_[c], lengths_[c]}; }
  std::uint64_t bytes_read() const override { return bytes_; }
  bool finished() const override { return finished_; }

 private:
  MysqlConnection& conn_;
  MYSQL_RES* res_;
  Interrupted interrupted_;
  InterruptWatch watch_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

class MysqlConnection final : public RemoteConnection {
 public:
  MysqlConnection() { mysql_init(&m_); }
  ~MysqlConnection() override {
    // A connection left inside a result would read the rest on close:
    // drop the socket first.
    if (broken_ && mysql_get_socket(&m_) >= 0) ::shutdown(mysql_get_socket(&m_), SHUT_RDWR);
    mysql_close(&m_);
  }
  MYSQL* handle() { return &m_; }
  void mark_broken() { broken_ = true; }

  Status run_query(const std::string& sql, const Interrupted& interrupted) {
    InterruptWatch watch(mysql_get_socket(&m_), interrupted);
    int err = 0;
    auto st = drive(
        &m_, [&] { return mysql_real_query_start(&err, &m_, sql.data(), sql.size()); },
        [&](int ready) { return mysql_real_query_cont(&err, &m_, ready); }, std::nullopt,
        interrupted);
    if (!st) {
      broken_ = true;
      return st;
    }
    if (err) {
      broken_ = true;
      return fail(TavroError::other(error_text(&m_)));
    }
    return {};
  }

  // Every row of a small statement, each as its texts.
  Result<std::vector<std::vector<std::optional<std::string>>>> run_all(
      const std::string& sql, const Interrupted& interrupted, std::vector<MYSQL_FIELD>* fields) {
    if (auto st = run_query(sql, interrupted); !st) return fail(std::move(st.error()));
    MYSQL_RES* res = mysql_use_result(&m_);
    if (!res) return fail(TavroError::other(error_text(&m_)));
    MysqlRows rows(*this, res, interrupted);
    if (fields) {
      unsigned n = mysql_num_fields(res);
      MYSQL_FIELD* f = mysql_fetch_fields(res);
      fields->assign(f, f + n);
    }
    unsigned n = mysql_num_fields(res);
    std::vector<std::vector<std::optional<std::string>>> out;
    for (;;) {
      auto more = rows.next();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto& row = out.emplace_back();
      for (unsigned c = 0; c < n; ++c)
        row.push_back(rows.is_null(c) ? std::nullopt : std::optional<std::string>(rows.value(c)));
    }
    return out;
  }

  Result<std::vector<std::string>> list_tables(std::string_view schema,
                                               const Interrupted& interrupted) override {
    auto rows = run_all(fmt::format("SHOW FULL TABLES FROM {}", quote_mysql_ident(schema)),
                        interrupted, nullptr);
    if (!rows) return fail(std::move(rows.error()));
    std::vector<std::string> out;
    for (auto& r : *rows) {
      if (!r.empty() && r[0]) out.push_back(std::move(*r[0]));
    }
    return out;
  }

  Result<std::vector<RemoteColumn>> describe(std::string_view schema, std::string_view table,
                                             const Interrupted& interrupted) override {
    std::vector<MYSQL_FIELD> fields;
    auto rows = run_all(fmt::format("SELECT * FROM {}.{} LIMIT 0", quote_mysql_ident(schema),
                                    quote_mysql_ident(table)),
                        interrupted, &fields);
    if (!rows) return fail(std::move(rows.error()));
    std::vector<RemoteColumn> out;
    for (const auto& f : fields) {
      RemoteColumn c;
      c.name = std::string(f.name, f.name_length);
      bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      bool binary = f.charsetnr == 63;
      auto integer = [&](const char* s, const char* u) {
        c.type = is_unsigned ? u : s;
        c.push = PushKind::Order;
      };
      switch (f.type) {
        case MYSQL_TYPE_TINY: integer("TINYINT", "UTINYINT"); break;
        case MYSQL_TYPE_SHORT: integer("SMALLINT", "USMALLINT"); break;
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG: integer("INTEGER", "UINTEGER"); break;
        case MYSQL_TYPE_LONGLONG: integer("BIGINT", "UBIGINT"); break;
        case MYSQL_TYPE_YEAR: c.type = "SMALLINT"; break;
        // A single-precision column compares as a double in MySQL, unlike
        // the engine's FLOAT: never pushed.
        case MYSQL_TYPE_FLOAT: c.type = "FLOAT"; break;
        case MYSQL_TYPE_DOUBLE:
          c.type = "DOUBLE";
          c.push = PushKind::Order;
          break;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: {
          unsigned scale = f.decimals;
          long precision =
              static_cast<long>(f.length) - (scale > 0 ? 1 : 0) - (is_unsigned ? 0 : 1);
          if (precision > 0 && precision <= 38) {
            c.type = fmt::format("DECIMAL({},{})", precision, scale);
            c.push = PushKind::Order;
          } else {
            c.type = "DOUBLE";
          }
          break;
        }
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: c.type = "DATE"; break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP: c.type = "TIMESTAMP"; break;
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY:
          c.type = "BLOB";
          c.form = ValueForm::Raw;
          break;
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_STRING:
          // Texts compare under the column's collation ('abc' = 'ABC'
          // under the usual ones, trailing blanks ignored): never pushed.
          c.type = binary ? "BLOB" : "VARCHAR";
          c.form = binary ? ValueForm::Raw : ValueForm::Text;
          break;
        default: c.type = "VARCHAR"; break;
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  Result<std::unique_ptr<RemoteRows>> query(const RemoteQuery& q,
                                            const Interrupted& interrupted) override {
    if (!q.params.empty()) return fail(TavroError::other("a MySQL query carries no parameters"));
    if (auto st = run_query(q.sql, interrupted); !st) return fail(std::move(st.error()));
    MYSQL_RES* res = mysql_use_result(&m_);
    if (!res) return fail(TavroError::other(error_text(&m_)));
    return std::unique_ptr<RemoteRows>(new MysqlRows(*this, res, interrupted));
  }

 private:
  MYSQL m_;
  bool broken_ = false;
};

MysqlRows::MysqlRows(MysqlConnection& conn, MYSQL_RES* res, Interrupted interrupted)
    : conn_(conn),
      res_(res),
      interrupted_(interrupted),
      watch_(mysql_get_socket(conn.handle()), std::move(interrupted)) {}

MysqlRows::~MysqlRows() {
  if (!finished_) {
    // Freeing an unfinished result reads it to its end: close the
    // connection instead.
    conn_.mark_broken();
    ::shutdown(mysql_get_socket(conn_.handle()), SHUT_RDWR);
  }
  mysql_free_result(res_);
}

Result<bool> MysqlRows::next() {
  if (finished_) return false;
  MYSQL* m = conn_.handle();
  auto st = drive(
      m, [&] { return mysql_fetch_row_start(&row_, res_); },
      [&](int ready) { return mysql_fetch_row_cont(&row_, res_, ready); }, std::nullopt,
      interrupted_);
  if (!st) return fail(std::move(st.error()));
  if (!row_) {
    if (mysql_errno(m) != 0) return fail(TavroError::other(error_text(m)));
    finished_ = true;
    return false;
  }
  lengths_ = mysql_fetch_lengths(res_);
  unsigned n = mysql_num_fields(res_);
  for (unsigned c = 0; c < n; ++c) bytes_ += lengths_[c];
  return true;
}

}  // namespace

Result<std::unique_ptr<RemoteConnection>> open_mysql_connection(const ConnectionParams& params,
                                                                const Interrupted& interrupted) {
  auto conn = std::make_unique<MysqlConnection>();
  MYSQL* m = conn->handle();
  auto text = [&](const char* key) -> const char* {
    const auto* v = params.get(key);
    return v ? v->c_str() : nullptr;
  };
  unsigned int timeout = 10;
  if (const auto* t = params.get("connect_timeout"))
    timeout = static_cast<unsigned>(std::max(1, std::atoi(t->c_str())));
  // A server that asks for a local file gets none; the connection is TCP
  // only, with no option file read and the text in UTF-8.
  unsigned int off = 0;
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  my_bool yes = 1;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  std::string mode = text("sslmode") ? text("sslmode") : "require";
  if (mode != "disable") {
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    my_bool verify = mode == "verify-full" ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (const char* ca = text("sslrootcert")) mysql_options(m, MYSQL_OPT_SSL_CA, ca);
    mysql_options(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  }
  unsigned port = static_cast<unsigned>(std::atoi(text("port") ? text("port") : "3306"));
  MYSQL* ret = nullptr;
  auto deadline = Clock::now() + std::chrono::seconds(timeout);
  auto st = drive(
      m,
      [&] {
        return mysql_real_connect_start(&ret, m, text("host"), text("user"), text("password"),
                                        text("database"), port, nullptr, CLIENT_REMEMBER_OPTIONS);
      },
      [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); }, deadline, interrupted);
  if (!st) {
    conn->mark_broken();
    return fail(std::move(st.error()));
  }
  if (!ret) return fail(TavroError::other(error_text(m)));
  return std::unique_ptr<RemoteConnection>(std::move(conn));
}

}  // namespace tavro::source
