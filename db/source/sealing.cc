#include "db/source/sealing.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace tavro::source {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string associated_data(std::string_view source_id, const std::optional<TenantId>& owner) {
  std::string aad(source_id);
  aad.push_back('\0');
  if (owner) aad += owner->to_string();
  return aad;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

TavroError unopenable() {
  return TavroError::config(
      "a sealed source credential does not open with [sources] sealing_key (another key, "
      "another source or a changed value)");
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

template <typename F>
Result<void> each_secret(config::CloudSection& cloud, F&& f) {
  auto apply = [&](std::optional<config::SecretString>& v) -> Result<void> {
    if (!v) return {};
    auto changed = f(*v);
    if (!changed) return fail(std::move(changed.error()));
    v = std::move(*changed);
    return {};
  };
  return std::visit(
      [&](auto& s) -> Result<void> {
        using S = std::decay_t<decltype(s)>;
        std::vector<std::optional<config::SecretString>*> fields;
        if constexpr (std::is_same_v<S, config::S3Section>) {
          fields = {&s.secret_access_key, &s.session_token};
        } else if constexpr (std::is_same_v<S, config::R2Section>) {
          fields = {&s.secret_access_key};
        } else if constexpr (std::is_same_v<S, config::GcsSection>) {
          fields = {&s.service_account_json};
        } else {
          fields = {&s.account_key, &s.sas_token, &s.client_secret};
        }
        for (auto* field : fields) {
          if (auto st = apply(*field); !st) return st;
        }
        return {};
      },
      cloud.value);
}

}  // namespace

Result<std::array<unsigned char, 32>> read_sealing_key(const config::SecretString& key) {
  const auto& text = key.expose();
  std::array<unsigned char, 32> out{};
  if (text.size() != 64)
    return fail(TavroError::config("[sources] sealing_key is 64 hexadecimal digits (32 bytes)"));
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return fail(TavroError::config("[sources] sealing_key is 64 hexadecimal digits (32 bytes)"));
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

Result<std::string> seal_secret(std::string_view clear, const config::SecretString& key,
                                std::string_view source_id, const std::optional<TenantId>& owner) {
  auto k = read_sealing_key(key);
  if (!k) return fail(std::move(k.error()));
  std::string aad = associated_data(source_id, owner);
  std::string out(kNonce + clear.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, kNonce) != 1) return fail(TavroError::other("no random bytes for a nonce"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), bytes) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len,
                              reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                                bytes + kNonce + clear.size()) == 1;
  if (!ok) return fail(TavroError::other("sealing a source credential failed"));
  return std::string(catalog::kSealedPrefix) + base64(out);
}

Result<config::SecretString> open_secret(std::string_view sealed, const config::SecretString& key,
                                         std::string_view source_id,
                                         const std::optional<TenantId>& owner) {
  auto k = read_sealing_key(key);
  if (!k) return fail(std::move(k.error()));
  if (!catalog::is_sealed_text(sealed)) return fail(unopenable());
  auto raw = unbase64(sealed.substr(catalog::kSealedPrefix.size()));
  if (!raw || raw->size() < kNonce + kTag) return fail(unopenable());
  std::string aad = associated_data(source_id, owner);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t n = raw->size() - kNonce - kTag;
  std::string clear(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                        bytes + kNonce, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<unsigned char*>(bytes + kNonce + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) ==
          1;
  if (!ok) return fail(unopenable());
  return config::SecretString(std::move(clear));
}

Result<catalog::SourceConnection> seal_source_secrets(catalog::SourceConnection connection,
                                                      const config::SecretString& key,
                                                      std::string_view source_id,
                                                      const std::optional<TenantId>& owner) {
  if (auto p = connection.options.find(std::string(catalog::kPasswordOption));
      p != connection.options.end() && !catalog::is_sealed_text(p->second)) {
    auto sealed = seal_secret(p->second, key, source_id, owner);
    if (!sealed) return fail(std::move(sealed.error()));
    p->second = std::move(*sealed);
  }
  if (!connection.cloud) return connection;
  auto st = each_secret(*connection.cloud,
                        [&](const config::SecretString& v) -> Result<config::SecretString> {
                          if (catalog::is_sealed_text(v.expose())) return v;
                          auto sealed = seal_secret(v.expose(), key, source_id, owner);
                          if (!sealed) return fail(std::move(sealed.error()));
                          return config::SecretString(std::move(*sealed));
                        });
  if (!st) return fail(std::move(st.error()));
  return connection;
}

Result<catalog::SourceConnection> seal_url_password(catalog::SourceConnection connection,
                                                    const std::optional<config::SecretString>& key,
                                                    std::string_view source_id,
                                                    const std::optional<TenantId>& owner) {
  if (!connection.url) return connection;
  auto taken = catalog::take_url_password(*connection.url);
  if (!taken) return connection;
  if (!key)
    return fail(TavroError::config(fmt::format(
        "source '{}': a password is stored only sealed, and no [sources] sealing_key is "
        "configured",
        source_id)));
  if (connection.options.contains(std::string(catalog::kPasswordOption)))
    return fail(TavroError::Source{std::string(source_id),
                                   "the password is given twice: in the URL and in the option "
                                   "`password`"});
  auto sealed = seal_secret(taken->password.expose(), *key, source_id, owner);
  if (!sealed) return fail(std::move(sealed.error()));
  connection.url = std::move(taken->url);
  connection.options[std::string(catalog::kPasswordOption)] = std::move(*sealed);
  return connection;
}

Result<config::CloudSection> open_cloud_secrets(config::CloudSection cloud,
                                                const std::optional<config::SecretString>& key,
                                                std::string_view source_id,
                                                const std::optional<TenantId>& owner) {
  auto st = each_secret(cloud, [&](const config::SecretString& v) -> Result<config::SecretString> {
    if (!catalog::is_sealed_text(v.expose())) return v;
    if (!key) {
      return fail(TavroError::config(fmt::format(
          "source '{}' carries sealed credentials and no [sources] sealing_key is configured",
          source_id)));
    }
    return open_secret(v.expose(), *key, source_id, owner);
  });
  if (!st) return fail(std::move(st.error()));
  return cloud;
}

Result<std::optional<config::SecretString>> open_source_password(
    const catalog::SourceConnection& connection, const std::optional<config::SecretString>& key,
    std::string_view source_id, const std::optional<TenantId>& owner) {
  auto p = connection.options.find(std::string(catalog::kPasswordOption));
  if (p == connection.options.end()) return std::optional<config::SecretString>{};
  if (!catalog::is_sealed_text(p->second))
    return fail(TavroError::Source{std::string(source_id),
                                   "the source's password is not sealed; register it again"});
  if (!key) {
    return fail(TavroError::config(fmt::format(
        "source '{}' carries sealed credentials and no [sources] sealing_key is configured",
        source_id)));
  }
  auto opened = open_secret(p->second, *key, source_id, owner);
  if (!opened) return fail(std::move(opened.error()));
  return std::optional<config::SecretString>{std::move(*opened)};
}

}  // namespace tavro::source
