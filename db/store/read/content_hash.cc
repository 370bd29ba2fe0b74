#include "db/store/read/content_hash.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tavro::store {
namespace {

constexpr std::string_view kColumn = "_content_hash";
constexpr char kHex[] = "0123456789abcdef";

TavroError schema_error(std::string expected, std::string got) {
  return TavroError::Schema{"", std::string(kColumn), std::move(expected), std::move(got)};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One hashing context reused across the rows of a call.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {}
  void begin(std::string_view domain) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    update(domain);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  void value(const ContentValue& v) {
    unsigned char head[9];
    head[0] = static_cast<unsigned char>(v.kind);
    std::uint64_t n = v.kind == ContentValue::Kind::Null ? 0 : v.bytes.size();
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(n >> (8 * i));
    update(std::string_view(reinterpret_cast<const char*>(head), sizeof head));
    if (n) update(v.bytes);
  }
  Digest32 finish() {
    Digest32 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return out;
  }

 private:
  MdCtx ctx_;
};

void append_hex(const Digest32& d, std::string& out) {
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
}

bool nested(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList:
    case arrow::TypeId::FixedSizeList:
    case arrow::TypeId::Struct:
    case arrow::TypeId::Map: return true;
    default: return false;
  }
}

// Nested values as the Arrow layer displays them ("[1, 2]", "{a: 1}").
Result<arrow::Array> display_each(const arrow::Array& column) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (std::int64_t i = 0; i < column.length(); ++i) {
    if (column.is_null(i))
      b.append_null();
    else
      b.append(column.value_to_string(i));
  }
  return b.finish();
}

}  // namespace

Digest32 sha256_with_domain(std::string_view domain, std::span<const std::string_view> parts) {
  Sha256 h;
  h.begin(domain);
  for (std::string_view p : parts) h.update(p);
  return h.finish();
}

Digest32 content_digest(std::span<const ContentValue> values) {
  Sha256 h;
  h.begin(kContentHashDomain);
  for (const ContentValue& v : values) h.value(v);
  return h.finish();
}

Result<arrow::Array> content_hash_column(std::span<const arrow::Array> columns,
                                         const std::function<bool()>& interrupted) {
  if (columns.empty()) return fail(schema_error("at least one content column", "none"));
  const std::int64_t n = columns.front().length();
  for (const arrow::Array& c : columns)
    if (c.length() != n)
      return fail(schema_error(fmt::format("{} rows in every column", n),
                               fmt::format("{} rows", c.length())));

  arrow::BinaryBuilder out(arrow::utf8());
  Sha256 h;
  std::string text;
  for (std::int64_t row = 0; row < n; ++row) {
    if (interrupted && interrupted()) return fail(TavroError::other(std::string(kInterrupted)));
    h.begin(kContentHashDomain);
    for (const arrow::Array& c : columns) {
      if (c.is_null(row)) {
        h.value({ContentValue::Kind::Null, {}});
      } else if (c.type()->is_string_like()) {
        h.value({ContentValue::Kind::Text, c.bytes(row)});
      } else if (c.type()->is_binary_like()) {
        h.value({ContentValue::Kind::Binary, c.bytes(row)});
      } else {
        return fail(
            schema_error("a string- or binary-family column (render other types to Utf8 first)",
                         c.type()->to_string()));
      }
    }
    text.clear();
    append_hex(h.finish(), text);
    out.append(text);
  }
  return out.finish();
}

Result<Digest32> parse_content_hash(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Digest32 out{};
  bool ok = text.size() == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  if (!ok) return fail(schema_error("64 lowercase hex characters", std::string(text)));
  return out;
}

Result<arrow::Array> render_text_column(const arrow::Array& column) {
  const arrow::DataType& type = *column.type();
  if (type.is_string_like() || type.is_binary_like()) return column;
  Result<arrow::Array> text =
      nested(type) ? display_each(column) : arrow::safe_cast(column, arrow::utf8());
  if (!text)
    return fail(TavroError::Inference{
        fmt::format("text embedding input column has type {}, which cannot be cast to text: {}",
                    type.to_string(), text.error().display())});
  for (std::int64_t i = 0; i < column.length(); ++i)
    if (text->is_null(i) && !column.is_null(i))
      return fail(TavroError::Inference{fmt::format(
          "text embedding input column has type {}; casting it to text introduced a null value "
          "the source column did not have — refusing to silently drop data",
          type.to_string())});
  return text;
}

}  // namespace tavro::store
