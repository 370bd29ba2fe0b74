#pragma once

// Object-store client: one interface over local files, an in-process memory
// store, S3 and S3-compatible services (R2, GCS's XML API) and Azure Blob.
//
// Objects are named by object paths: segments separated by "/", relative to
// the store's root (the bucket or container for cloud stores), no leading
// "/". Every operation reports failures as an objstore::Error that names the
// object path; credentials never appear in error texts, logs or descriptions.
//
// Stores are shared (std::shared_ptr) and safe to use from many threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::objstore {

// A credential held in memory. It has no rendering of its own: the only way
// to read it is expose(), which the signing code alone calls.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  // Debug output (test failures, streamed logging) shows only that a value is there.
  friend std::ostream& operator<<(std::ostream& os, const Secret& s) {
    return os << (s.empty() ? "Secret(empty)" : "Secret(***)");
  }

 private:
  std::string value_;
};

enum class ErrorKind : std::uint8_t {
  NotFound,            // no such object, bucket or container
  PermissionDenied,    // credentials refused, or access outside the allowed directories
  PreconditionFailed,  // a conditional write or read lost (etag moved, object exists)
  NotSupported,        // the store cannot do this
  InvalidPath,         // the object path is not valid in the client's path syntax
  Network,             // connection faults and server errors that outlived the retries
  Other,
};
std::string_view to_string(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  std::string path;  // the object path (or listing prefix) the operation named

  // "<kind> at '<path>': <message>"
  std::string display() const;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Validates an object path in the client's syntax: one leading and one
// trailing "/" are dropped; empty segments, "." and ".." segments and control
// characters are refused (InvalidPath). The empty text is the store's root.
[[nodiscard]] Result<std::string> parse_path(std::string_view text);

struct ObjectMeta {
  std::string location;  // object path
  std::chrono::system_clock::time_point last_modified{};
  std::uint64_t size = 0;
  std::string etag;  // empty when the store reports none
};

// Bytes [start, end). An end past the object's size is clamped to it.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct GetOptions {
  std::optional<ByteRange> range;
  // The last `suffix` bytes instead, or the whole object when it is
  // shorter: one request learns the object's size and version and reads
  // its tail (a Parquet footer) at once. Set at most one of range and
  // suffix; a suffix of 0 reads only the metadata.
  std::optional<std::uint64_t> suffix;
  bool head = false;          // metadata only; bytes stay empty
  std::string if_match;       // read only while the object has this etag
  std::string if_none_match;  // read only when the object's etag differs
};

struct GetResult {
  ObjectMeta meta;
  std::string bytes;
  ByteRange range;  // the bytes actually returned
};

enum class PutMode : std::uint8_t {
  Overwrite,  // replace whatever is there
  Create,     // only when no object exists (If-None-Match: *)
  Update,     // only while the object has PutOptions::expected_etag (If-Match)
};

struct PutOptions {
  PutMode mode = PutMode::Overwrite;
  std::string expected_etag;  // PutMode::Update only
};

struct PutResult {
  std::string etag;
};

struct ListOptions {
  // false: every object below the prefix, at any depth. true: one level,
  // objects directly under the prefix plus the next-level prefixes.
  bool delimited = false;
  // Objects per request; 0 uses the store's default (1000 for cloud stores).
  std::size_t page_size = 0;
  // Also list the staging files of writes not yet published. Only a local
  // store has them (a cloud store's unfinished upload is no object); a
  // writer that died mid-write leaves its staging file behind, and only
  // whoever reclaims dead writers' leavings asks for them.
  bool include_staging = false;
};

// A local store stages a new object's bytes in a file beside it,
// ".<name>.<16 hex digits>.tavro-partial", renamed over "<name>" once written.
inline constexpr std::string_view kStagingSuffix = ".tavro-partial";
// The location of the object a staging file stands for; none when the
// location names no staging file.
std::optional<std::string> staged_object_location(std::string_view location);

struct ListPage {
  std::vector<ObjectMeta> objects;           // sorted by location
  std::vector<std::string> common_prefixes;  // delimited listings only, without trailing "/"
  std::string next_token;                    // empty on the last page
};

struct ListResult {
  std::vector<ObjectMeta> objects;
  std::vector<std::string> common_prefixes;
};

// A sequential reader over one object version: it pins the etag it saw
// first and fails with PreconditionFailed if the object changes under it.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Fills up to into.size() bytes; 0 means the end of the object.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> into) = 0;
  virtual const ObjectMeta& meta() const = 0;
};

// A large write: bytes are buffered and sent in parts (S3 multipart upload,
// Azure blocks, a staging file on local disk). Nothing is visible at the
// path until complete() succeeds; an upload destroyed unfinished is aborted.
class Upload {
 public:
  virtual ~Upload() = default;
  [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
  virtual Result<PutResult> complete() = 0;
  [[nodiscard]] virtual Status abort() = 0;
};

// A multipart upload begun and neither completed nor aborted. A cloud
// store keeps its parts (and bills for them) until one of the two happens;
// a writer killed mid-upload can do neither, so whoever settles its
// leavings aborts what it began.
struct OpenUpload {
  std::string location;  // the object path the upload would complete into
  std::string upload_id;
  std::chrono::system_clock::time_point initiated{};
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // What the store is ("S3(bucket=b, endpoint=...)"), never its credentials.
  virtual std::string describe() const = 0;

  [[nodiscard]] virtual Result<PutResult> put(std::string_view path, std::string_view bytes,
                                              const PutOptions& options = {}) = 0;
  [[nodiscard]] virtual Result<GetResult> get(std::string_view path,
                                              const GetOptions& options = {}) = 0;
  // Removes one object. A missing object fails with NotFound, so callers can
  // tell an object this call removed from one that was already gone. (S3
  // answers a delete of a missing key with success, so the S3 store probes
  // first; two deleters racing on one key may then both see it present.)
  [[nodiscard]] virtual Status remove(std::string_view path) = 0;
  // One page of a listing. prefix is taken as a directory: "a/b" lists
  // "a/b/..." and never "a/bc"; the empty prefix lists the whole store.
  [[nodiscard]] virtual Result<ListPage> list_page(std::string_view prefix,
                                                   const ListOptions& options,
                                                   std::string_view page_token) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Upload>> put_multipart(
      std::string_view path, const PutOptions& options = {}) = 0;
  // The open uploads whose object path begins with `prefix` (a plain
  // prefix, not a directory: "a/b" also lists "a/bc"). A store whose
  // unfinished writes are no upload of its own (a local staging file, an
  // Azure block list, which the service expires itself) lists none.
  [[nodiscard]] virtual Result<std::vector<OpenUpload>> list_uploads(std::string_view prefix);
  // Aborts one listed upload; one already gone is no error.
  [[nodiscard]] virtual Status abort_upload(const OpenUpload& upload);
  // Moves a finished local file into place as the object at `path` without
  // copying its bytes, where the store keeps its objects on the file's own
  // file system. Returns false, leaving the file where it is, when the store
  // cannot take it so (another file system, a remote store); the caller then
  // uploads it.
  [[nodiscard]] virtual Result<bool> adopt_file(std::string_view path,
                                                const std::filesystem::path& file,
                                                const PutOptions& options = {});

  // Convenience forms over the operations above.
  [[nodiscard]] Result<GetResult> get_range(std::string_view path, std::uint64_t start,
                                            std::uint64_t end);
  Result<ObjectMeta> head(std::string_view path);
  // Every page, collected; a failure on any page fails the whole listing.
  [[nodiscard]] Result<ListResult> list(std::string_view prefix, const ListOptions& options = {});
  // Streams the object in ranged reads of chunk_size bytes. The stream
  // refers to this store, which must outlive it.
  [[nodiscard]] virtual Result<std::unique_ptr<ReadStream>> open_read(
      std::string_view path, std::size_t chunk_size = 8 << 20);
};

// Retries apply to network faults, 5xx and 429 answers, with exponential
// backoff between attempts. A conditional write whose answer was lost and
// that is then retried may report PreconditionFailed for its own success:
// callers that care read the object back.
struct RetryPolicy {
  unsigned max_retries = 4;
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds request_timeout{300};
};

// Local files. Object paths are absolute file paths without their leading
// "/" (the store is rooted at "/"), but only files inside one of the allowed
// directories are reachable: paths are resolved (symlinks included) before
// the check, so neither ".." nor a symlink leads out.
struct LocalOptions {
  std::vector<std::string> allowed_directories;
};
[[nodiscard]] Result<std::shared_ptr<ObjectStore>> make_local_store(const LocalOptions& options);

std::shared_ptr<ObjectStore> make_memory_store();

// S3 and S3-compatible services, signed with SigV4. With an endpoint the
// store uses path-style URLs (endpoint/bucket/key) unless
// virtual_hosted_style is set; without one it uses AWS's regional endpoints.
// Without any key pair requests go unsigned.
struct S3Options {
  std::string bucket;
  std::string region;    // empty: "us-east-1"
  std::string endpoint;  // e.g. "http://127.0.0.1:9000"; empty: AWS
  bool virtual_hosted_style = false;
  bool allow_http = false;  // an http:// endpoint is refused without it
  Secret access_key_id;
  Secret secret_access_key;
  Secret session_token;
  RetryPolicy retry;
  std::size_t part_size = 8 << 20;  // multipart part size (S3's minimum is 5 MiB)
};
[[nodiscard]] Result<std::shared_ptr<ObjectStore>> make_s3_store(const S3Options& options);
// The URL of the bucket as the store addresses it (path style:
// "<endpoint>/<bucket>"; virtual-hosted: "https://<bucket>.s3.<region>...").
std::string s3_bucket_url(const S3Options& options);
// Cloudflare R2's endpoint for an account: "https://<account>.r2.cloudflarestorage.com".
std::string r2_account_endpoint(std::string_view account_id);

// Google Cloud Storage through its S3-compatible XML API: HMAC keys sign
// with SigV4; a service-account key gets OAuth2 bearer tokens (a JWT signed
// RS256, exchanged at the key's token_uri, or at token_endpoint when set).
struct GcsOptions {
  std::string bucket;
  std::string endpoint;  // empty: "https://storage.googleapis.com"
  bool allow_http = false;
  Secret hmac_access_id;
  Secret hmac_secret;
  Secret service_account_json;       // the key file's text, or
  std::string service_account_path;  // its path
  std::string token_endpoint;        // overrides the key's token_uri
  RetryPolicy retry;
  std::size_t part_size = 8 << 20;
};
[[nodiscard]] Result<std::shared_ptr<ObjectStore>> make_gcs_store(const GcsOptions& options);

// Azure Blob Storage, signed with the account's Shared Key, with SAS query
// pairs, or with a service principal's bearer tokens. endpoint is the account's blob service URL;
// empty gives "https://<account>.blob.core.windows.net". For the storage emulator it is the
// path-style form "http://127.0.0.1:10000/<account>".
struct AzureOptions {
  std::string account;
  std::string container;
  std::string endpoint;
  bool allow_http = false;
  Secret access_key;  // base64, as the portal shows it
  std::vector<std::pair<std::string, Secret>> sas_query_pairs;
  // A service principal: OAuth2 client-credentials tokens for Azure
  // Storage from <authority_host>/<tenant_id>/oauth2/v2.0/token.
  std::string tenant_id;
  std::string client_id;
  Secret client_secret;
  std::string authority_host;  // empty: "https://login.microsoftonline.com"

  RetryPolicy retry;
  std::size_t block_size = 8 << 20;
};
[[nodiscard]] Result<std::shared_ptr<ObjectStore>> make_azure_store(const AzureOptions& options);

}  // namespace tavro::objstore
