// S3 and S3-compatible stores (R2, GCS's XML API), signed with SigV4 or
// carrying OAuth bearer tokens.

#include <algorithm>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/objstore/cloud_common.h"
#include "platform/objstore/http.h"
#include "platform/objstore/object_store.h"
#include "platform/objstore/sigv4.h"
#include "platform/objstore/store_common.h"
#include "platform/objstore/token_source.h"

namespace tavro::objstore {
namespace {

using namespace detail;

// Splits "http://host:port/some/path/" into ("http://host:port", "/some/path").
std::pair<std::string, std::string> split_endpoint(std::string_view endpoint) {
  auto scheme = endpoint.find("://");
  auto slash = endpoint.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string base(endpoint.substr(0, slash));
  std::string path =
      slash == std::string_view::npos ? std::string() : std::string(endpoint.substr(slash));
  while (path.ends_with('/')) path.pop_back();
  return {base, path};
}

struct S3Config {
  std::string kind;  // "S3" or "GCS", for descriptions
  std::string bucket;
  std::string bucket_url;  // scheme://host[/path] of the bucket
  std::optional<SigV4Key> sigv4;
  std::shared_ptr<TokenSource> bearer;
  RetryPolicy retry;
  std::size_t part_size = 8 << 20;
  bool delete_reports_missing = false;  // S3 answers 204 for a missing key
};

class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  explicit S3Store(S3Config config) : config_(std::move(config)) {
    std::tie(base_, prefix_) = split_endpoint(config_.bucket_url);
  }

  std::string describe() const override {
    return fmt::format("{}(bucket={}, url={})", config_.kind, config_.bucket, config_.bucket_url);
  }

  HttpRequest request(std::string method, std::string_view key) const {
    HttpRequest req;
    req.method = std::move(method);
    req.base = base_;
    req.path = prefix_ + "/" + std::string(key);
    return req;
  }

  Signer signer() const {
    return [this](HttpRequest& req) -> Status {
      if (config_.sigv4) return sign_v4(req, *config_.sigv4, std::chrono::system_clock::now());
      if (config_.bearer) {
        auto token = config_.bearer->token();
        if (!token) return std::unexpected(token.error());
        req.set_header("Authorization", "Bearer " + *token);
      }
      return {};
    };
  }

  Result<HttpResponse> exchange(const HttpRequest& req, std::string_view path) const {
    return send(req, config_.retry, signer(), path);
  }

  Result<PutResult> put(std::string_view path, std::string_view bytes,
                        const PutOptions& options) override {
    auto key = parse_path(path);
    if (!key) return std::unexpected(std::move(key.error()));
    auto req = request("PUT", *key);
    req.body = bytes;
    req.set_header("Content-Type", "application/octet-stream");
    add_put_condition(req, options);
    auto resp = exchange(req, *key);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 200 && resp->status != 201) {
      return std::unexpected(http_error(*resp, *key, options.mode != PutMode::Overwrite));
    }
    return PutResult{header_etag(*resp)};
  }

  Result<GetResult> get(std::string_view path, const GetOptions& options) override {
    auto key = parse_path(path);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto ok = check_get_options(options, *key); !ok) return std::unexpected(ok.error());
    auto req = request(is_head_read(options) ? "HEAD" : "GET", *key);
    add_get_headers(req, options, "Range");
    auto resp = exchange(req, *key);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status == 416 && options.suffix) {
      // No byte range of an empty object exists, not even its tail: its
      // metadata says whether that is why.
      GetOptions meta_only = options;
      meta_only.suffix = 0;
      auto empty = get(*key, meta_only);
      if (!empty || empty->meta.size == 0) return empty;
    }
    return read_get_response(std::move(*resp), options, *key);
  }

  Status remove(std::string_view path) override {
    auto key = parse_path(path);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!config_.delete_reports_missing) {
      auto meta = head(*key);
      if (!meta) return std::unexpected(std::move(meta.error()));
    }
    auto resp = exchange(request("DELETE", *key), *key);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 204 && resp->status != 200)
      return std::unexpected(http_error(*resp, *key, false));
    return {};
  }

  Result<ListPage> list_page(std::string_view prefix, const ListOptions& options,
                             std::string_view page_token) override {
    auto p = parse_path(prefix);
    if (!p) return std::unexpected(std::move(p.error()));
    auto req = request("GET", "");
    req.path = prefix_.empty() ? "/" : prefix_;
    req.query.emplace_back("list-type", "2");
    std::string dir = directory_prefix(*p);
    if (!dir.empty()) req.query.emplace_back("prefix", dir);
    if (options.delimited) req.query.emplace_back("delimiter", "/");
    req.query.emplace_back("max-keys",
                           std::to_string(options.page_size == 0 ? 1000 : options.page_size));
    if (!page_token.empty()) req.query.emplace_back("continuation-token", std::string(page_token));
    auto resp = exchange(req, *p);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 200) return std::unexpected(http_error(*resp, *p, false));
    pugi::xml_document doc;
    if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
      return std::unexpected(make_error(ErrorKind::Other, "listing answer is not XML", *p));
    }
    auto root = doc.child("ListBucketResult");
    ListPage out;
    for (auto c : root.children("Contents")) {
      ObjectMeta m;
      m.location = c.child_value("Key");
      m.size = std::strtoull(c.child_value("Size"), nullptr, 10);
      m.etag = c.child_value("ETag");
      m.last_modified = parse_iso8601(c.child_value("LastModified"));
      out.objects.push_back(std::move(m));
    }
    for (auto c : root.children("CommonPrefixes")) {
      std::string pre = c.child_value("Prefix");
      while (pre.ends_with('/')) pre.pop_back();
      out.common_prefixes.push_back(std::move(pre));
    }
    if (std::string_view(root.child_value("IsTruncated")) == "true") {
      out.next_token = root.child_value("NextContinuationToken");
    }
    return out;
  }

  Result<std::unique_ptr<Upload>> put_multipart(std::string_view path,
                                                const PutOptions& options) override;

  Result<std::vector<OpenUpload>> list_uploads(std::string_view prefix) override {
    auto valid = parse_path(prefix);
    if (!valid) return std::unexpected(std::move(valid.error()));
    std::string p(prefix);
    if (p.starts_with('/')) p.erase(0, 1);
    std::vector<OpenUpload> out;
    std::string key_marker, id_marker;
    while (true) {
      auto req = request("GET", "");
      req.path = prefix_.empty() ? "/" : prefix_;
      req.query.emplace_back("uploads", "");
      if (!p.empty()) req.query.emplace_back("prefix", p);
      if (!key_marker.empty()) req.query.emplace_back("key-marker", key_marker);
      if (!id_marker.empty()) req.query.emplace_back("upload-id-marker", id_marker);
      auto resp = exchange(req, p);
      if (!resp) return std::unexpected(std::move(resp.error()));
      if (resp->status != 200) return std::unexpected(http_error(*resp, p, false));
      pugi::xml_document doc;
      if (!doc.load_buffer(resp->body.data(), resp->body.size()))
        return std::unexpected(make_error(ErrorKind::Other, "upload listing is not XML", p));
      auto root = doc.child("ListMultipartUploadsResult");
      for (auto u : root.children("Upload")) {
        out.push_back(OpenUpload{u.child_value("Key"), u.child_value("UploadId"),
                                 parse_iso8601(u.child_value("Initiated"))});
      }
      if (std::string_view(root.child_value("IsTruncated")) != "true") break;
      key_marker = root.child_value("NextKeyMarker");
      id_marker = root.child_value("NextUploadIdMarker");
      if (key_marker.empty() && id_marker.empty())
        return std::unexpected(
            make_error(ErrorKind::Other, "a truncated upload listing names no next marker", p));
    }
    return out;
  }

  Status abort_upload(const OpenUpload& upload) override {
    auto key = parse_path(upload.location);
    if (!key) return std::unexpected(std::move(key.error()));
    auto req = request("DELETE", *key);
    req.query.emplace_back("uploadId", upload.upload_id);
    auto resp = exchange(req, *key);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 204 && resp->status != 200 && resp->status != 404)
      return std::unexpected(http_error(*resp, *key, false));
    return {};
  }

  std::size_t part_size() const { return config_.part_size; }

 private:
  S3Config config_;
  std::string base_;
  std::string prefix_;
};

class S3Upload final : public Upload {
 public:
  S3Upload(std::shared_ptr<S3Store> store, std::string key, PutOptions options)
      : store_(std::move(store)), key_(std::move(key)), options_(std::move(options)) {}
  ~S3Upload() override {
    // An unfinished upload is abandoned; a destructor has no one to tell of a failed abort.
    if (!done_) (void)abort();
  }

  Status write(std::string_view bytes) override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", key_));
    buffer_.append(bytes);
    while (buffer_.size() >= store_->part_size()) {
      if (auto ok = upload_part(std::string_view(buffer_).substr(0, store_->part_size())); !ok) {
        // The part's failure is the one reported; the abort is best effort.
        (void)abort();
        return ok;
      }
      buffer_.erase(0, store_->part_size());
    }
    return {};
  }

  Result<PutResult> complete() override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", key_));
    if (upload_id_.empty()) {
      // Small enough for one request.
      done_ = true;
      return store_->put(key_, buffer_, options_);
    }
    if (!buffer_.empty()) {
      if (auto ok = upload_part(buffer_); !ok) {
        // The part's failure is the one reported; the abort is best effort.
        (void)abort();
        return std::unexpected(ok.error());
      }
      buffer_.clear();
    }
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& [n, etag] : parts_) {
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, etag);
    }
    xml += "</CompleteMultipartUpload>";
    auto req = store_->request("POST", key_);
    req.query.emplace_back("uploadId", upload_id_);
    req.body = xml;
    req.set_header("Content-Type", "application/xml");
    add_put_condition(req, options_);
    auto resp = store_->exchange(req, key_);
    Error failure;
    if (!resp) {
      failure = resp.error();
    } else if (resp->status != 200) {
      failure = http_error(*resp, key_, options_.mode != PutMode::Overwrite);
    } else {
      // S3 can answer 200 and still report a failure in the body.
      auto [code, message] = xml_error(resp->body);
      if (code.empty()) {
        done_ = true;
        pugi::xml_document doc;
        std::string etag;
        if (doc.load_buffer(resp->body.data(), resp->body.size())) {
          etag = doc.document_element().child_value("ETag");
        }
        return PutResult{etag};
      }
      failure = make_error(ErrorKind::Other, fmt::format("{}: {}", code, message), key_);
    }
    // The failure above is the one reported; the abort is best effort.
    (void)abort();
    return std::unexpected(std::move(failure));
  }

  Status abort() override {
    if (done_) return {};
    done_ = true;
    buffer_.clear();
    if (upload_id_.empty()) return {};
    auto req = store_->request("DELETE", key_);
    req.query.emplace_back("uploadId", upload_id_);
    auto resp = store_->exchange(req, key_);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 204 && resp->status != 200 && resp->status != 404) {
      return std::unexpected(http_error(*resp, key_, false));
    }
    return {};
  }

 private:
  Status initiate() {
    auto req = store_->request("POST", key_);
    req.query.emplace_back("uploads", "");
    auto resp = store_->exchange(req, key_);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 200) return std::unexpected(http_error(*resp, key_, false));
    pugi::xml_document doc;
    if (doc.load_buffer(resp->body.data(), resp->body.size())) {
      upload_id_ = doc.document_element().child_value("UploadId");
    }
    if (upload_id_.empty())
      return std::unexpected(make_error(ErrorKind::Other, "no upload id in the answer", key_));
    return {};
  }

  Status upload_part(std::string_view bytes) {
    if (upload_id_.empty()) {
      if (auto ok = initiate(); !ok) return ok;
    }
    int number = static_cast<int>(parts_.size()) + 1;
    auto req = store_->request("PUT", key_);
    req.query.emplace_back("partNumber", std::to_string(number));
    req.query.emplace_back("uploadId", upload_id_);
    req.body = bytes;
    req.set_header("Content-Type", "application/octet-stream");
    auto resp = store_->exchange(req, key_);
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->status != 200) return std::unexpected(http_error(*resp, key_, false));
    parts_.emplace_back(number, header_etag(*resp));
    return {};
  }

  std::shared_ptr<S3Store> store_;
  std::string key_;
  PutOptions options_;
  std::string buffer_;
  std::string upload_id_;
  std::vector<std::pair<int, std::string>> parts_;
  bool done_ = false;
};

Result<std::unique_ptr<Upload>> S3Store::put_multipart(std::string_view path,
                                                       const PutOptions& options) {
  auto key = parse_path(path);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_unique<S3Upload>(shared_from_this(), *key, options);
}

Status check_bucket(std::string_view bucket, std::string_view what) {
  if (bucket.empty() || bucket.find('/') != std::string_view::npos) {
    return std::unexpected(make_error(
        ErrorKind::InvalidPath, fmt::format("{} bucket name is empty or holds '/'", what), bucket));
  }
  return {};
}

}  // namespace

std::string s3_bucket_url(const S3Options& options) {
  std::string region = options.region.empty() ? "us-east-1" : options.region;
  if (!options.endpoint.empty()) {
    if (options.virtual_hosted_style) return options.endpoint;
    std::string e = options.endpoint;
    while (e.ends_with('/')) e.pop_back();
    return e + "/" + options.bucket;
  }
  if (options.virtual_hosted_style)
    return fmt::format("https://{}.s3.{}.amazonaws.com", options.bucket, region);
  return fmt::format("https://s3.{}.amazonaws.com/{}", region, options.bucket);
}

std::string r2_account_endpoint(std::string_view account_id) {
  return fmt::format("https://{}.r2.cloudflarestorage.com", account_id);
}

Result<std::shared_ptr<ObjectStore>> make_s3_store(const S3Options& options) {
  if (auto ok = check_bucket(options.bucket, "S3"); !ok) return std::unexpected(ok.error());
  if (!options.endpoint.empty()) {
    if (auto ok = check_endpoint(options.endpoint, options.allow_http, "S3"); !ok)
      return std::unexpected(ok.error());
  }
  if (options.access_key_id.empty() != options.secret_access_key.empty()) {
    return std::unexpected(
        make_error(ErrorKind::Other, "S3 access key id and secret access key go together", ""));
  }
  if (options.part_size < (5u << 20)) {
    return std::unexpected(
        make_error(ErrorKind::Other, "S3 part size is below S3's minimum of 5 MiB", ""));
  }
  S3Config config;
  config.kind = "S3";
  config.bucket = options.bucket;
  config.bucket_url = s3_bucket_url(options);
  if (!options.access_key_id.empty()) {
    config.sigv4 = SigV4Key{options.access_key_id, options.secret_access_key, options.session_token,
                            options.region.empty() ? "us-east-1" : options.region};
  }
  config.retry = options.retry;
  config.part_size = options.part_size;
  return std::make_shared<S3Store>(std::move(config));
}

Result<std::shared_ptr<ObjectStore>> make_gcs_store(const GcsOptions& options) {
  if (auto ok = check_bucket(options.bucket, "GCS"); !ok) return std::unexpected(ok.error());
  std::string endpoint =
      options.endpoint.empty() ? "https://storage.googleapis.com" : options.endpoint;
  if (auto ok = check_endpoint(endpoint, options.allow_http, "GCS"); !ok)
    return std::unexpected(ok.error());
  if (options.part_size < (5u << 20)) {
    return std::unexpected(
        make_error(ErrorKind::Other, "GCS part size is below the minimum of 5 MiB", ""));
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  S3Config config;
  config.kind = "GCS";
  config.bucket = options.bucket;
  config.bucket_url = endpoint + "/" + options.bucket;
  config.retry = options.retry;
  config.part_size = options.part_size;
  config.delete_reports_missing = true;
  bool hmac = !options.hmac_access_id.empty() || !options.hmac_secret.empty();
  bool account = !options.service_account_json.empty() || !options.service_account_path.empty();
  if (hmac && account) {
    return std::unexpected(
        make_error(ErrorKind::Other, "GCS takes HMAC keys or a service account, not both", ""));
  }
  if (hmac) {
    if (options.hmac_access_id.empty() || options.hmac_secret.empty()) {
      return std::unexpected(
          make_error(ErrorKind::Other, "GCS HMAC access id and secret go together", ""));
    }
    config.sigv4 = SigV4Key{options.hmac_access_id, options.hmac_secret, Secret(), "auto"};
  } else if (account) {
    Secret key = options.service_account_json;
    if (key.empty()) {
      FILE* f = std::fopen(options.service_account_path.c_str(), "rb");
      if (!f) {
        return std::unexpected(make_error(ErrorKind::NotFound,
                                          "cannot read the service-account key file",
                                          options.service_account_path));
      }
      std::string text;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
      key = Secret(std::move(text));
    }
    auto source = make_service_account_token_source(key, options.token_endpoint, options.allow_http,
                                                    options.retry);
    if (!source) return std::unexpected(source.error());
    config.bearer = *source;
  }
  return std::make_shared<S3Store>(std::move(config));
}

}  // namespace tavro::objstore
