#pragma once

// Reads the columns of one catalog row into a record in a fixed order and
// keeps the first failure: every read after it is skipped, so the error a
// decoder reports is the one of the first bad column in its read order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"

namespace tavro::catalog {

class RowReader {
 public:
  explicit RowReader(const CatalogRow& row) : row_(row) {}

  RowReader& text(std::string_view column, std::string& out) {
    return take(column, &CatalogRow::get_string, out);
  }
  RowReader& opt_text(std::string_view column, std::optional<std::string>& out) {
    return take(column, &CatalogRow::get_opt_string, out);
  }
  RowReader& i32(std::string_view column, std::int32_t& out) {
    return take(column, &CatalogRow::get_i32, out);
  }
  RowReader& opt_i32(std::string_view column, std::optional<std::int32_t>& out) {
    return take(column, &CatalogRow::get_opt_i32, out);
  }
  RowReader& i64(std::string_view column, std::int64_t& out) {
    return take(column, &CatalogRow::get_i64, out);
  }
  RowReader& opt_i64(std::string_view column, std::optional<std::int64_t>& out) {
    return take(column, &CatalogRow::get_opt_i64, out);
  }
  RowReader& boolean(std::string_view column, bool& out) {
    return take(column, &CatalogRow::get_bool, out);
  }
  // A check of the decoder's own between reads; skipped after a failure.
  template <typename F>
  RowReader& then(F&& check) {
    if (!failure_) {
      BResult<void> r = std::forward<F>(check)();
      if (!r) failure_ = std::move(r.error());
    }
    return *this;
  }

  bool ok() const { return !failure_; }
  [[nodiscard]] BResult<void> status() const {
    if (failure_) return bfail(*failure_);
    return {};
  }

 private:
  template <typename T, typename G>
  RowReader& take(std::string_view column, G getter, T& out) {
    if (failure_) return *this;
    auto r = (row_.*getter)(column);
    if (!r)
      failure_ = std::move(r.error());
    else
      out = std::move(*r);
    return *this;
  }

  const CatalogRow& row_;
  std::optional<BackendError> failure_;
};

}  // namespace tavro::catalog
