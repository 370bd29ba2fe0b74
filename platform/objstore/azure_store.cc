// Azure Blob Storage: Shared Key or SAS signed requests, blocks for large
// objects.

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/objstore/cloud_common.h"
#include "platform/objstore/http.h"
#include "platform/objstore/object_store.h"
#include "platform/objstore/store_common.h"
#include "platform/objstore/token_source.h"

namespace tavro::objstore {
namespace {

using namespace detail;

constexpr std::string_view kApiVersion = "2021-12-02";

class AzureStore final : public ObjectStore, public std::enable_shared_from_this<AzureStore> {
 public:
  AzureStore(AzureOptions options, std::string key, std::shared_ptr<TokenSource> bearer,
             std::string base, std::string prefix)
      : options_(std::move(options)),
        key_(std::move(key)),
        bearer_(std::move(bearer)),
        base_(std::move(base)),
        prefix_(std::move(prefix)) {}

  std::string describe() const override {
    return fmt::format("MicrosoftAzure(account={}, container={}, url={}{})", options_.account,
                       options_.container, base_, prefix_);
  }

  HttpRequest request(std::string method, std::string_view blob) const {
    HttpRequest req;
    req.method = std::move(method);
    req.base = base_;
    req.path = prefix_ + "/" + options_.container;
    if (!blob.empty()) req.path += "/" + std::string(blob);
    return req;
  }

  Status sign(HttpRequest& req) const {
    req.set_header("x-ms-date", http_date(std::chrono::system_clock::now()));
    req.set_header("x-ms-version", std::string(kApiVersion));
    if (!options_.sas_query_pairs.empty()) {
      // SAS pairs travel exactly as the token holds them (already encoded).
      for (const auto& [k, v] : options_.sas_query_pairs) {
        if (!req.raw_query.empty()) req.raw_query += '&';
        req.raw_query += k + "=" + v.expose();
      }
      return {};
    }
    if (bearer_) {
      auto token = bearer_->token();
      if (!token) return std::unexpected(token.error());
      req.set_header("Authorization", "Bearer " + *token);
      return {};
    }
    if (key_.empty()) return {};
    auto h = [&](std::string_view name) -> std::string {
      const std::string* v = req.header(name);
      return v ? *v : std::string();
    };
    std::string content_length = req.body.empty() ? std::string() : std::to_string(req.body.size());
    std::vector<std::pair<std::string, std::string>> ms;
    for (const auto& [k, v] : req.headers) {
      std::string name = lower_ascii(k);
      if (name.starts_with("x-ms-")) ms.emplace_back(name, v);
    }
    std::sort(ms.begin(), ms.end());
    std::string canonical_headers;
    for (const auto& [k, v] : ms) canonical_headers += k + ":" + v + "\n";
    std::string resource = "/" + options_.account + req.encoded_path();
    std::map<std::string, std::vector<std::string>> params;
    for (const auto& [k, v] : req.query) params[lower_ascii(k)].push_back(v);
    for (auto& [k, vs] : params) {
      std::sort(vs.begin(), vs.end());
      std::string joined;
      for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
      resource += "\n" + k + ":" + joined;
    }
    std::string string_to_sign = fmt::format(
        "{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}{}", req.method, h("Content-Encoding"),
        h("Content-Language"), content_length, h("Content-MD5"), h("Content-Type"), "",
        h("If-Modified-Since"), h("If-Match"), h("If-None-Match"), h("If-Unmodified-Since"),
        h("Range"), canonical_headers, resource);
    std::string signature = base64_encode(hmac_sha256(key_, string_to_sign));
    req.set_header("Authorization", fmt::format("SharedKey {}:{}", options_.account, signature));
    return {};
  }

  Result<HttpResponse> exchange(const HttpRequest& req, std::string_view path) const {
    return send(
        req, options_.retry, [this](HttpRequest& r) { return sign(r); }, path);
  }

  Result<PutResult> put(std::string_view path, std::string_view bytes,
                        const PutOptions& options) override {
    auto blob = parse_path(path);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto req = request("PUT", *blob);
    req.body = bytes;
    req.set_header("Content-Type", "application/octet-stream");
    req.set_header("x-ms-blob-type", "BlockBlob");
    add_put_condition(req, options);
    auto resp = exchange(req, *blob);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 201) return std::unexpected(put_error(*resp, *blob, options));
    return PutResult{header_etag(*resp)};
  }

  static Error put_error(const HttpResponse& resp, std::string_view blob,
                         const PutOptions& options) {
    // If-Match on a missing blob answers 412 on Azure; S3 and local say
    // NotFound. Keep one meaning: the caller learns that its update lost.
    return http_error(resp, blob, options.mode != PutMode::Overwrite);
  }

  Result<GetResult> get(std::string_view path, const GetOptions& options) override {
    auto blob = parse_path(path);
    if (!blob) return std::unexpected(std::move(blob.error()));
    if (auto ok = check_get_options(options, *blob); !ok) return std::unexpected(ok.error());
    if (options.suffix && *options.suffix > 0) return get_tail(*blob, options);
    auto req = request(is_head_read(options) ? "HEAD" : "GET", *blob);
    add_get_headers(req, options, "x-ms-range");
    auto resp = exchange(req, *blob);
    if (!resp) return std::unexpected(std::move(resp.error()));
    return read_get_response(std::move(*resp), options, *blob);
  }

  Status remove(std::string_view path) override {
    auto blob = parse_path(path);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto resp = exchange(request("DELETE", *blob), *blob);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 202 && resp->status != 200)
      return std::unexpected(http_error(*resp, *blob, false));
    return {};
  }

  Result<ListPage> list_page(std::string_view prefix, const ListOptions& options,
                             std::string_view page_token) override {
    auto p = parse_path(prefix);
    if (!p) return std::unexpected(std::move(p.error()));
    auto req = request("GET", "");
    req.query.emplace_back("restype", "container");
    req.query.emplace_back("comp", "list");
    std::string dir = directory_prefix(*p);
    if (!dir.empty()) req.query.emplace_back("prefix", dir);
    if (options.delimited) req.query.emplace_back("delimiter", "/");
    req.query.emplace_back("maxresults",
                           std::to_string(options.page_size == 0 ? 1000 : options.page_size));
    if (!page_token.empty()) req.query.emplace_back("marker", std::string(page_token));
    auto resp = exchange(req, *p);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 200) return std::unexpected(http_error(*resp, *p, false));
    pugi::xml_document doc;
    if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
      return std::unexpected(make_error(ErrorKind::Other, "listing answer is not XML", *p));
    }
    auto root = doc.child("EnumerationResults");
    ListPage out;
    auto blobs = root.child("Blobs");
    for (auto b : blobs.children("Blob")) {
      auto props = b.child("Properties");
      ObjectMeta m;
      m.location = b.child_value("Name");
      m.size = std::strtoull(props.child_value("Content-Length"), nullptr, 10);
      m.etag = props.child_value("Etag");
      m.last_modified = parse_http_date(props.child_value("Last-Modified"));
      out.objects.push_back(std::move(m));
    }
    for (auto b : blobs.children("BlobPrefix")) {
      std::string pre = b.child_value("Name");
      while (pre.ends_with('/')) pre.pop_back();
      out.common_prefixes.push_back(std::move(pre));
    }
    out.next_token = root.child_value("NextMarker");
    return out;
  }

  Result<std::unique_ptr<Upload>> put_multipart(std::string_view path,
                                                const PutOptions& options) override;

  std::size_t block_size() const { return options_.block_size; }

 private:
  // Blob ranges have no suffix form. The first N bytes are read instead:
  // they are all of a blob no larger, and give the size of a larger one,
  // whose tail is then read pinned to the version the size belongs to. A
  // blob replaced between the two is read again, unless the caller pinned
  // one.
  Result<GetResult> get_tail(std::string_view blob, const GetOptions& options) {
    const std::uint64_t n = *options.suffix;
    for (int attempt = 0;; ++attempt) {
      GetOptions first_part = options;
      first_part.suffix.reset();
      first_part.range = ByteRange{0, n};
      auto first = get(blob, first_part);
      if (!first) {
        if (first.error().kind != ErrorKind::Other) return first;
        // An empty blob has no first byte: its metadata says whether that is why.
        GetOptions meta_only = options;
        meta_only.suffix = 0;
        auto empty = get(blob, meta_only);
        if (!empty || empty->meta.size == 0) return empty;
        return first;
      }
      const std::uint64_t size = first->meta.size;
      const std::uint64_t tail = std::min(n, size);
      if (first->bytes.size() == size) {
        first->bytes.erase(0, size - tail);
        first->range = ByteRange{size - tail, size};
        return first;
      }
      GetOptions ranged = options;
      ranged.suffix.reset();
      ranged.range = ByteRange{size - tail, size};
      if (ranged.if_match.empty()) ranged.if_match = first->meta.etag;
      auto got = get(blob, ranged);
      if (got || got.error().kind != ErrorKind::PreconditionFailed || !options.if_match.empty() ||
          attempt == 2)
        return got;
    }
  }

  AzureOptions options_;
  std::string key_;  // decoded account key
  std::shared_ptr<TokenSource> bearer_;
  std::string base_;
  std::string prefix_;
};

class AzureUpload final : public Upload {
 public:
  AzureUpload(std::shared_ptr<AzureStore> store, std::string blob, PutOptions options)
      : store_(std::move(store)), blob_(std::move(blob)), options_(std::move(options)) {}

  Status write(std::string_view bytes) override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", blob_));
    buffer_.append(bytes);
    while (buffer_.size() >= store_->block_size()) {
      if (auto ok = put_block(std::string_view(buffer_).substr(0, store_->block_size())); !ok) {
        done_ = true;
        return ok;
      }
      buffer_.erase(0, store_->block_size());
    }
    return {};
  }

  Result<PutResult> complete() override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", blob_));
    done_ = true;
    if (blocks_.empty()) return store_->put(blob_, buffer_, options_);
    if (!buffer_.empty()) {
      if (auto ok = put_block(buffer_); !ok) return std::unexpected(ok.error());
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (const auto& id : blocks_) xml += "<Latest>" + id + "</Latest>";
    xml += "</BlockList>";
    auto req = store_->request("PUT", blob_);
    req.query.emplace_back("comp", "blocklist");
    req.body = xml;
    req.set_header("Content-Type", "application/xml");
    add_put_condition(req, options_);
    auto resp = store_->exchange(req, blob_);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 201) return std::unexpected(AzureStore::put_error(*resp, blob_, options_));
    return PutResult{header_etag(*resp)};
  }

  // Uncommitted blocks are never visible and the service drops them after
  // a week; there is nothing to send.
  Status abort() override {
    done_ = true;
    buffer_.clear();
    return {};
  }

 private:
  Status put_block(std::string_view bytes) {
    // Block ids must all have the same length within a blob.
    std::string id = base64_encode(fmt::format("block-{:08}", blocks_.size()));
    auto req = store_->request("PUT", blob_);
    req.query.emplace_back("comp", "block");
    req.query.emplace_back("blockid", id);
    req.body = bytes;
    req.set_header("Content-Type", "application/octet-stream");
    auto resp = store_->exchange(req, blob_);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 201) return std::unexpected(http_error(*resp, blob_, false));
    blocks_.push_back(std::move(id));
    return {};
  }

  std::shared_ptr<AzureStore> store_;
  std::string blob_;
  PutOptions options_;
  std::string buffer_;
  std::vector<std::string> blocks_;
  bool done_ = false;
};

Result<std::unique_ptr<Upload>> AzureStore::put_multipart(std::string_view path,
                                                          const PutOptions& options) {
  auto blob = parse_path(path);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return std::make_unique<AzureUpload>(shared_from_this(), *blob, options);
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> make_azure_store(const AzureOptions& options) {
  if (options.account.empty())
    return std::unexpected(make_error(ErrorKind::Other, "Azure account name is empty", ""));
  if (options.container.empty() || options.container.find('/') != std::string::npos) {
    return std::unexpected(make_error(
        ErrorKind::InvalidPath, "Azure container name is empty or holds '/'", options.container));
  }
  if (!options.access_key.empty() && !options.sas_query_pairs.empty()) {
    return std::unexpected(
        make_error(ErrorKind::Other, "Azure takes an account key or a SAS token, not both", ""));
  }
  bool principal =
      !options.tenant_id.empty() || !options.client_id.empty() || !options.client_secret.empty();
  std::shared_ptr<TokenSource> bearer;
  if (principal) {
    if (options.tenant_id.empty() || options.client_id.empty() || options.client_secret.empty()) {
      return std::unexpected(make_error(
          ErrorKind::Other, "Azure tenant_id, client_id and client_secret go together", ""));
    }
    if (!options.access_key.empty() || !options.sas_query_pairs.empty()) {
      return std::unexpected(
          make_error(ErrorKind::Other,
                     "Azure takes one of an account key, a SAS token or a service principal", ""));
    }
    std::string authority = options.authority_host.empty()
                                ? std::string("https://login.microsoftonline.com")
                                : options.authority_host;
    while (authority.ends_with('/')) authority.pop_back();
    auto source = make_client_credentials_token_source(
        fmt::format("{}/{}/oauth2/v2.0/token", authority, uri_encode(options.tenant_id, false)),
        options.client_id, options.client_secret, "https://storage.azure.com/.default",
        options.allow_http, options.retry);
    if (!source) return std::unexpected(source.error());
    bearer = *source;
  }
  std::string endpoint = options.endpoint.empty()
                             ? fmt::format("https://{}.blob.core.windows.net", options.account)
                             : options.endpoint;
  if (auto ok = check_endpoint(endpoint, options.allow_http, "Azure"); !ok)
    return std::unexpected(ok.error());
  std::string key;
  if (!options.access_key.empty()) {
    auto decoded = base64_decode(options.access_key.expose());
    if (!decoded)
      return std::unexpected(make_error(ErrorKind::Other, "Azure account key is not base64", ""));
    key = std::move(*decoded);
  }
  auto scheme = endpoint.find("://");
  auto slash = endpoint.find('/', scheme + 3);
  std::string base = endpoint.substr(0, slash);
  std::string prefix = slash == std::string::npos ? std::string() : endpoint.substr(slash);
  while (prefix.ends_with('/')) prefix.pop_back();
  return std::make_shared<AzureStore>(options, std::move(key), std::move(bearer), std::move(base),
                                      std::move(prefix));
}

}  // namespace tavro::objstore
