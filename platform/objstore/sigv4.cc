#include "platform/objstore/sigv4.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace tavro::objstore::detail {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Status sign_v4(HttpRequest& req, const SigV4Key& key, std::chrono::system_clock::time_point now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string amz_date = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string date = amz_date.substr(0, 8);
  std::string payload_hash = sha256_hex(req.body);
  req.set_header("Host", req.host());
  req.set_header("x-amz-date", amz_date);
  req.set_header("x-amz-content-sha256", payload_hash);
  if (!key.session_token.empty())
    req.set_header("x-amz-security-token", key.session_token.expose());

  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& [k, v] : req.headers) {
    std::string name = lower_ascii(k);
    if (name == "host" || name.starts_with("x-amz-")) signed_headers.emplace_back(name, trim(v));
  }
  std::sort(signed_headers.begin(), signed_headers.end());
  std::string canonical_headers, header_names;
  for (const auto& [k, v] : signed_headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!header_names.empty()) header_names += ';';
    header_names += k;
  }
  std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.encoded_path(), req.canonical_query(),
                  canonical_headers, header_names, payload_hash);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, key.region);
  std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sha256_hex(canonical_request));
  std::string k = hmac_sha256("AWS4" + key.secret_access_key.expose(), date);
  k = hmac_sha256(k, key.region);
  k = hmac_sha256(k, "s3");
  k = hmac_sha256(k, "aws4_request");
  std::string signature = hex(hmac_sha256(k, string_to_sign));
  req.set_header("Authorization",
                 fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                             key.access_key_id.expose(), scope, header_names, signature));
  return {};
}

}  // namespace tavro::objstore::detail
