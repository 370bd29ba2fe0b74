#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "ai/model/hub/hub.h"
#include "platform/telemetry/log.h"

namespace tavro::model::hub {

namespace {

constexpr std::string_view kTarget = "tavro_ai::model::hub";
constexpr int kMaxRelativeRedirects = 10;

struct Metadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
};

// Joins `location` onto `base` as a browser would; none when it does not parse.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location,
                                       std::string* fault) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0);
  if (rc != CURLUE_OK) {
    if (fault != nullptr) *fault = curl_url_strerror(rc);
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// An absolute http(s) URL as written; none for a relative one.
bool is_absolute(const std::string& url, std::string* fault) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK && fault != nullptr) *fault = curl_url_strerror(rc);
  return rc == CURLUE_OK;
}

std::string remove_quotes(std::string text) {
  std::erase(text, '"');
  return text;
}

bool single_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

std::optional<std::uint64_t> content_range_size(const std::string& text) {
  auto slash = text.rfind('/');
  std::string_view tail = slash == std::string::npos ? std::string_view(text)
                                                     : std::string_view(text).substr(slash + 1);
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  if (tail.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), v);
  if (ec != std::errc() || end != tail.data() + tail.size()) return std::nullopt;
  return v;
}

std::string random_hex32() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

}  // namespace

Result<std::optional<fs::path>> HubRepo::download(const std::string& file) const {
  if (!safe_repo_file_name(file)) {
    return fail(
        TavroError::Model{url_path(), fmt::format("{}: not a plain repository file name", file)});
  }
  const auto& hub = *hub_;
  std::string escaped_rev = revision_;
  for (std::size_t at = escaped_rev.find('/'); at != std::string::npos;
       at = escaped_rev.find('/', at + 3)) {
    escaped_rev.replace(at, 1, "%2F");
  }
  std::string resolve =
      fmt::format("{}/{}/resolve/{}/{}", hub.endpoint(), url_path(), escaped_rev, file);
  std::string fault;
  if (!is_absolute(resolve, &fault)) {
    return fail(
        TavroError::Model{url_path(), fmt::format("{}: not a valid Hub URL: {}", file, fault)});
  }

  // Probe: one byte, redirects read by hand so the hub's own headers
  // (commit, etag) are seen before any content host answers.
  std::string current = resolve;
  int relative = 0;
  HubResponse probe;
  while (true) {
    auto r = hub.no_redirect_client().get(current, {"Range: bytes=0-0"});
    if (!r) return fail(hub_transport_error(*this, file, r.error(), hub.idle_timeout()));
    probe = std::move(*r);
    auto loc = location_header(probe);
    if (loc && probe.status >= 300 && probe.status <= 399) {
      if (is_absolute(*loc, nullptr)) break;
      if (++relative > kMaxRelativeRedirects) {
        return fail(hub_unavailable(
            *this, file, fmt::format("more than {} relative redirects", kMaxRelativeRedirects)));
      }
      auto next = resolve_url(current, *loc, &fault);
      if (!next) {
        return fail(
            TavroError::Model{url_path(), fmt::format("{}: not a valid Hub URL: {}", file, fault)});
      }
      current = std::move(*next);
      continue;
    }
    break;
  }
  if (probe.status == 404) return std::optional<fs::path>();

  Metadata meta;
  auto commit = header_text(probe, "x-repo-commit");
  if (!commit) return fail(hub_missing_header(*this, file, "x-repo-commit"));
  auto etag = header_text(probe, "x-linked-etag");
  if (!etag) etag = header_text(probe, "etag");
  if (!etag) return fail(hub_missing_header(*this, file, "etag"));
  meta.commit = *commit;
  meta.etag = remove_quotes(*etag);
  if (!single_component(meta.commit)) {
    return fail(
        TavroError::Model{url_path(), fmt::format("{}: the Hub's `x-repo-commit` header is not "
                                                  "a single path component",
                                                  file)});
  }
  if (!single_component(meta.etag)) {
    return fail(TavroError::Model{
        url_path(),
        fmt::format("{}: the Hub's `etag` header is not a single path component", file)});
  }

  HubResponse size_answer;
  if (probe.status >= 300 && probe.status <= 399) {
    auto loc = location_header(probe);
    if (!loc) return fail(hub_missing_header(*this, file, "location"));
    auto r = hub.follow_client().get(*loc, {"Range: bytes=0-0"});
    if (!r) return fail(hub_transport_error(*this, file, r.error(), hub.idle_timeout()));
    size_answer = std::move(*r);
  } else {
    size_answer = std::move(probe);
  }
  auto checked = check_hub_status(*this, std::move(size_answer), file);
  if (!checked) return fail(std::move(checked.error()));
  auto range = header_text(*checked, "content-range");
  auto size = range ? content_range_size(*range) : std::nullopt;
  if (!size) return fail(hub_missing_header(*this, file, "content-range"));
  meta.size = *size;

  auto dir = cache_dir();
  auto blob = dir.blob_file(meta.etag);
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (ec) return fail(TavroError::io(ec.value(), blob.parent_path().string()));
  bool have_blob = fs::exists(blob, ec);
  if (ec) return fail(TavroError::io(ec.value(), blob.string()));

  if (!have_blob) {
    auto partial = blob;
    partial.replace_extension(random_hex32() + ".part");
    int fd = -1;
    std::uint64_t count = 0;
    std::optional<TavroError> write_error;
    bool overran = false;
    auto sink = [&](std::string_view chunk, long status) {
      if (status < 200 || status > 299) return true;  // judged after the exchange
      if (fd < 0) {
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
          write_error = TavroError::io(errno, partial.string());
          return false;
        }
      }
      // A body longer than the size the hub announced is not this file.
      if (chunk.size() > meta.size - count) {
        overran = true;
        return false;
      }
      while (!chunk.empty()) {
        auto n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          write_error = TavroError::io(n < 0 ? errno : EIO, partial.string());
          return false;
        }
        count += static_cast<std::uint64_t>(n);
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    auto transfer = [&]() -> Status {
      auto r = hub.follow_client().get(resolve, {}, sink);
      if (write_error) return fail(std::move(*write_error));
      if (overran) {
        return fail(hub_unavailable(
            *this, file,
            fmt::format("the transfer ran past the {} bytes the Hub announced", meta.size)));
      }
      if (!r) return fail(hub_transport_error(*this, file, r.error(), hub.idle_timeout()));
      auto ok = check_hub_status(*this, std::move(*r), file);
      if (!ok) return fail(std::move(ok.error()));
      if (fd < 0) {
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail(TavroError::io(errno, partial.string()));
      }
      if (::fsync(fd) != 0) return fail(TavroError::io(errno, partial.string()));
      if (count != meta.size) {
        return fail(hub_unavailable(
            *this, file, fmt::format("the transfer ended after {} of {} bytes", count, meta.size)));
      }
      return {};
    };
    auto status = transfer();
    if (fd >= 0) ::close(fd);
    if (!status) {
      if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
        log::warn(kTarget, "Hub: a failed transfer's partial file was not removed",
                  {{"path", partial.string()},
                   {"error", std::error_code(errno, std::generic_category()).message()}});
      }
      return fail(std::move(status.error()));
    }
    if (::rename(partial.c_str(), blob.c_str()) != 0) {
      return fail(TavroError::io(errno, blob.string()));
    }
    log::info(kTarget, "Hub: file downloaded",
              {{"repo", url_path()}, {"file", file}, {"bytes", meta.size}});
  }

  auto snapshot = dir.snapshot_dir(meta.commit) / file;
  fs::create_directories(snapshot.parent_path(), ec);
  if (ec) return fail(TavroError::io(ec.value(), snapshot.parent_path().string()));
  // The entry must stay inside the repository folder even if a folder on
  // the way is a link planted by someone else.
  auto real_parent = fs::canonical(snapshot.parent_path(), ec);
  auto real_folder = fs::canonical(dir.folder(), ec);
  if (ec || real_parent.string().rfind(real_folder.string() + "/", 0) != 0) {
    return fail(TavroError::Model{
        url_path(), fmt::format("{}: its snapshot entry would leave the repository folder", file)});
  }
  if (auto st = HubCache::link_snapshot_to_blob(meta.etag, snapshot, file); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = dir.write_ref(meta.commit); !st) return fail(std::move(st.error()));
  return std::optional<fs::path>(snapshot);
}

std::optional<std::vector<std::string>> HubRepo::list_files() const {
  const auto& hub = *hub_;
  std::string escaped_rev = revision_;
  for (std::size_t at = escaped_rev.find('/'); at != std::string::npos;
       at = escaped_rev.find('/', at + 3)) {
    escaped_rev.replace(at, 1, "%2F");
  }
  auto url = fmt::format("{}/api/{}s/{}/revision/{}", hub.endpoint(), "model", id_, escaped_rev);
  auto r = hub.follow_client().get(url, {});
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  try {
    auto doc = nlohmann::json::parse(r->body);
    if (!doc.is_object()) return std::nullopt;
    auto siblings = doc.find("siblings");
    if (siblings == doc.end() || !siblings->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& s : *siblings) {
      if (s.is_object()) {
        auto f = s.find("rfilename");
        if (f == s.end() || !f->is_string()) return std::nullopt;
        names.push_back(f->get<std::string>());
      } else if (s.is_array() && s.size() == 1 && s[0].is_string()) {
        names.push_back(s[0].get<std::string>());
      } else {
        return std::nullopt;
      }
    }
    return names;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavro::model::hub
