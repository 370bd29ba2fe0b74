#pragma once

// Statement arguments: typed values, typed NULLs, and the ordered argument
// list in which the k-th value fills $k.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/uuid_text.h"
#include "db/catalog/backend/catalog_time.h"

namespace tavro::catalog {

enum class CatalogNullKind : std::uint8_t { Bool, Int, Float, Text, Bytes };

struct CatalogValue {
  struct Null {
    CatalogNullKind kind;
  };
  struct Bytes {
    std::string data;
  };
  struct Uuid {
    std::array<std::uint8_t, 16> bytes;
  };
  struct Json {
    std::string compact;
  };  // already serialised, no blanks between tokens
  struct Timestamp {
    Instant at;
  };
  using Payload =
      std::variant<Null, bool, std::int64_t, double, std::string, Bytes, Uuid, Json, Timestamp>;
  Payload payload;

  static CatalogValue null(CatalogNullKind k) { return {Null{k}}; }
  static CatalogValue boolean(bool b) { return {b}; }
  static CatalogValue integer(std::int64_t i) { return {i}; }
  static CatalogValue real(double d) { return {d}; }
  static CatalogValue text(std::string s) { return {std::move(s)}; }
  static CatalogValue opt_text(const std::optional<std::string>& s) {
    return s ? text(*s) : null(CatalogNullKind::Text);
  }
  static CatalogValue bytes(std::string b) { return {Bytes{std::move(b)}}; }
  static CatalogValue uuid(std::array<std::uint8_t, 16> b) { return {Uuid{b}}; }
  static CatalogValue json(const nlohmann::json& j);
  static CatalogValue timestamp(Instant t) { return {Timestamp{t}}; }
};

// The ordered arguments of one statement: the k-th value fills $k.
class CatalogArgs {
 public:
  void push(CatalogValue v) { values_.push_back(std::move(v)); }
  std::size_t len() const { return values_.size(); }
  const std::vector<CatalogValue>& values() const { return values_; }

 private:
  std::vector<CatalogValue> values_;
};

// "%F %T%.f": the fraction only when not zero, with 3, 6 or 9 digits.
std::string sqlite_timestamp_text(Instant t);

}  // namespace tavro::catalog
