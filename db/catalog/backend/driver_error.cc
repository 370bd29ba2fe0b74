#include "db/catalog/backend/driver_error.h"

#include <memory>
#include <string_view>
#include <utility>

namespace tavro::catalog {

namespace {

// "sdchk__<table>__<column>" -> (table, column).
std::optional<std::pair<std::string, std::string>> stamp_guard_parts(std::string_view name) {
  constexpr std::string_view kPrefix = "sdchk__";
  if (name.size() < 7 || !name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  auto at = rest.find("__");
  if (at == std::string_view::npos || at == 0 || at + 2 >= rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, at)), std::string(rest.substr(at + 2))};
}

// "<table>.<column>: ..." -> (table, column).
std::optional<std::pair<std::string, std::string>> trigger_message_parts(std::string_view msg) {
  auto colon = msg.find(':');
  std::string_view head = colon == std::string_view::npos ? msg : msg.substr(0, colon);
  auto dot = head.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= head.size()) return std::nullopt;
  return std::pair{std::string(head.substr(0, dot)), std::string(head.substr(dot + 1))};
}

}  // namespace

BackendError CatalogError::from_driver(DriverFailure f) {
  using K = DriverFailure::Kind;
  if (f.kind == K::PoolTimedOut || f.kind == K::PoolClosed)
    return BackendError::Unavailable{f.message};
  if (f.kind == K::Database) {
    if (f.unique_violation)
      return BackendError::Constraint{f.table.value_or("<unknown>"), f.message};
    if (f.code == "40001") return BackendError::Retry{f.message};
    if (f.check_violation) {
      auto parts = f.constraint ? stamp_guard_parts(*f.constraint) : std::nullopt;
      std::string table = f.table ? *f.table : parts ? parts->first : "<unknown>";
      std::optional<std::string> column;
      if (parts) column = parts->second;
      return BackendError::DomainViolation{std::move(table), std::move(column), f.message};
    }
    if (f.code == "1811") {
      auto parts = trigger_message_parts(f.message);
      return BackendError::DomainViolation{
          parts ? parts->first : "<unknown>",
          parts ? std::optional<std::string>(parts->second) : std::nullopt, f.message};
    }
    if (f.code == "22007" || f.code == "22008")
      return BackendError::DomainViolation{"<unknown>", std::nullopt, f.message};
  }
  return BackendError::Driver{
      std::make_shared<DriverError>(std::move(f.library), std::move(f.message), std::move(f.code))};
}

}  // namespace tavro::catalog
