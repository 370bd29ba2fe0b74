#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tavro {

// An error produced outside our own error types (the operating system, a
// reader library, the query engine, a database driver). Held behind a shared
// pointer inside TavroError so that errors stay cheap to copy.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const;
  // The next link of the cause chain, or nullptr.
  virtual const ErrorCause* source() const { return nullptr; }
};

using SharedCause = std::shared_ptr<const ErrorCause>;

// An operating-system I/O failure: errno plus what was being done.
class IoError final : public ErrorCause {
 public:
  IoError(std::error_code code, std::string context = {})
      : code_(code), context_(std::move(context)) {}
  static std::shared_ptr<IoError> from_errno(int err, std::string context = {});

  std::string display() const override;
  std::string debug() const override;
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
  std::string context_;
};

// A fault reported by the TOML reader, with its position when known.
class TomlError final : public ErrorCause {
 public:
  TomlError(std::string message, int line = 0, int column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}
  std::string display() const override;
  std::string debug() const override;
  const std::string& message() const { return message_; }
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  std::string message_;
  int line_;
  int column_;
};

// A fault reported by the JSON reader or writer.
class JsonError final : public ErrorCause {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;

 private:
  std::string message_;
};

// An error raised inside the query engine, detached from the engine's own
// types: its exception type name, its message and the extra fields it carried.
class EngineError final : public ErrorCause {
 public:
  EngineError(std::string type, std::string message, std::map<std::string, std::string> extra = {})
      : type_(std::move(type)), message_(std::move(message)), extra_(std::move(extra)) {}

  std::string display() const override;
  std::string debug() const override;
  const std::string& type() const { return type_; }
  const std::string& message() const { return message_; }
  const std::map<std::string, std::string>& extra() const { return extra_; }
  bool is_out_of_memory() const;

 private:
  std::string type_;
  std::string message_;
  std::map<std::string, std::string> extra_;
};

// A failure reported by a catalog database driver (SQLite, libpq).
class DriverError final : public ErrorCause {
 public:
  DriverError(std::string library, std::string message, std::string code = {})
      : library_(std::move(library)), message_(std::move(message)), code_(std::move(code)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;
  const std::string& library() const { return library_; }
  // The driver's own code: an SQLite result code or a Postgres SQLSTATE.
  const std::string& code() const { return code_; }

 private:
  std::string library_;
  std::string message_;
  std::string code_;
};

// Renders text the way a string literal is written: in double quotes, with
// backslash escapes for quotes, backslashes and control characters.
std::string quote_literal(std::string_view text);

}  // namespace tavro
