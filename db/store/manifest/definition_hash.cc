#include "db/store/manifest/definition_hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "db/store/manifest/digest.h"
#include "db/store/manifest/json_write.h"
#include "db/store/manifest/materialization_env.h"

namespace tavro::store {
namespace {

bool canonical_into(std::string& out, const nlohmann::ordered_json& v, std::string& why) {
  using V = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case V::null: out += "null"; return true;
    case V::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case V::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
    case V::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
    case V::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        why = "a non-finite number has no JSON form";
        return false;
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      out += text;
      // A float stays a float: 3.0 is not written as the integer 3.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      return true;
    }
    case V::string: append_json_string(out, v.get_ref<const std::string&>()); return true;
    case V::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!canonical_into(out, e, why)) return false;
      }
      out.push_back(']');
      return true;
    }
    case V::object: {
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // std::string compares as unsigned bytes: UTF-8 byte order, a prefix first.
      std::sort(keys.begin(), keys.end(),
                [](const std::string* a, const std::string* b) { return *a < *b; });
      out.push_back('{');
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, *k);
        out.push_back(':');
        if (!canonical_into(out, v.at(*k), why)) return false;
      }
      out.push_back('}');
      return true;
    }
    case V::binary:
    case V::discarded: why = "a value with no JSON form"; return false;
  }
  return false;
}

void put_section(EVP_MD_CTX* ctx, std::string_view name, std::string_view body) {
  const unsigned char zero = 0;
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  unsigned char len[8];
  std::uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  EVP_DigestUpdate(ctx, len, 8);
  EVP_DigestUpdate(ctx, body.data(), body.size());
}

}  // namespace

std::expected<std::string, std::string> canonicalize_json(const nlohmann::ordered_json& value) {
  std::string out, why;
  if (!canonical_into(out, value, why)) return std::unexpected(why);
  return out;
}

StoreResult<std::string> canonical_descriptor_json(const ProducingDescriptor& descriptor) {
  auto value = descriptor.to_json_value();
  if (!value)
    return std::unexpected(ManifestIntegrityError::NonCanonicalDescriptor{value.error().display()});
  try {
    auto text = canonicalize_json(*value);
    if (!text) return std::unexpected(ManifestIntegrityError::NonCanonicalDescriptor{text.error()});
    return std::move(*text);
  } catch (const std::exception& e) {
    return std::unexpected(ManifestIntegrityError::NonCanonicalDescriptor{e.what()});
  }
}

StoreResult<std::string> compute_definition_hash(const ProducingDescriptor& descriptor,
                                                 const MaterializationEnv& env) {
  auto d = canonical_descriptor_json(descriptor);
  if (!d) return std::unexpected(std::move(d.error()));
  std::expected<std::string, std::string> e;
  try {
    e = canonicalize_json(to_json_value(env));
  } catch (const std::exception& ex) {
    e = std::unexpected(std::string(ex.what()));
  }
  if (!e)
    return std::unexpected(
        ManifestIntegrityError::SerialisationFailure{std::make_shared<const JsonError>(e.error())});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), kDefinitionDomainTag.data(), kDefinitionDomainTag.size());
  put_section(ctx.get(), "descriptor", *d);
  put_section(ctx.get(), "env", *e);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::optional<std::vector<std::string>> order_columns(const ProducingDescriptor& descriptor) {
  if (const auto* t = std::get_if<ProducingDescriptor::TrainingSet>(&descriptor.value))
    return t->columns;
  if (std::holds_alternative<ProducingDescriptor::GraphTrainingSet>(descriptor.value))
    return std::vector<std::string>{"_ordinal"};
  return std::nullopt;
}

}  // namespace tavro::store
