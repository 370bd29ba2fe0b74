#include "server/one_shot.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "base/display_forms.h"
#include "db/config/config.h"
#include "server/socket_address.h"

namespace tavro::server {

namespace {

constexpr std::size_t kBodyCap = 4096;

struct BodyBuffer {
  std::string data;
  bool capped = false;
};

std::size_t on_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* b = static_cast<BodyBuffer*>(user);
  std::size_t n = size * nmemb;
  std::size_t room = kBodyCap - b->data.size();
  if (n >= room) {
    b->data.append(ptr, room);
    b->capped = true;
    return 0;  // stops the transfer; the rest of the body is not read
  }
  b->data.append(ptr, n);
  return n;
}

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::string probe_failure_text(const std::string& url, long status, const std::string& body,
                               bool capped) {
  std::string text = lossy_utf8(body);
  if (capped) text += fmt::format("... [capped at {} bytes]", kBodyCap);
  return fmt::format("{} returned {} {}: {}", url, status, reason_phrase(status), text);
}

int probe_command(const ProbeArgs& args, std::ostream& err) {
  std::string url;
  if (args.url) {
    url = *args.url;
  } else {
    std::optional<std::filesystem::path> path;
    if (args.config) path = *args.config;
    auto config = config::TavroConfig::load(path);
    if (!config) {
      err << "tavro-server probe: failed to load config: " << config.error().display() << "\n";
      return 1;
    }
    auto u = readyz_url(config->server.health_listen);
    if (!u) {
      err << "tavro-server probe: " << u.error() << "\n";
      return 1;
    }
    url = *u;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    err << "tavro-server probe: failed to build HTTP client: curl_easy_init failed\n";
    return 1;
  }
  BodyBuffer body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::min<std::uint64_t>(args.timeout_secs, 24ull * 3600 * 365) * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (status == 0) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    err << "tavro-server probe: request to " << url << " failed: " << why << "\n";
    return 1;
  }
  if (status == 200) return 0;
  std::string text;
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
    text = fmt::format("<failed to read response body: {}>",
                       errbuf[0] ? errbuf : curl_easy_strerror(rc));
    err << "tavro-server probe: "
        << fmt::format("{} returned {} {}: {}", url, status, reason_phrase(status), text) << "\n";
    return 1;
  }
  err << "tavro-server probe: " << probe_failure_text(url, status, body.data, body.capped) << "\n";
  return 1;
}

std::expected<void, std::string> runs_this_program(int pid) {
  struct stat self, other;
  if (stat("/proc/self/exe", &self) != 0)
    return std::unexpected(
        fmt::format("cannot read this program's executable: {}", std::strerror(errno)));
  std::string path = fmt::format("/proc/{}/exe", pid);
  if (stat(path.c_str(), &other) != 0) {
    int e = errno;
    if (e == ENOENT) return std::unexpected(os_error_text(ESRCH));
    return std::unexpected(
        fmt::format("cannot tell which program process {} runs: {}", pid, os_error_text(e)));
  }
  if (self.st_dev != other.st_dev || self.st_ino != other.st_ino)
    return std::unexpected(
        fmt::format("process {} does not run tavro-server; no signal sent", pid));
  return {};
}

int release_command(const ReleaseArgs& args, std::ostream& err) {
  if (auto same = runs_this_program(args.pid); !same) {
    // A missing process is reported as the signal call would report it.
    bool missing = same.error() == os_error_text(ESRCH);
    err << fmt::format("tavro-server release: kill({}, SIGINT) {}: {}", args.pid,
                       missing ? "failed" : "refused", same.error())
        << "\n";
    return 1;
  }
  if (::kill(args.pid, SIGINT) != 0) {
    int e = errno;
    err << fmt::format("tavro-server release: kill({}, SIGINT) failed: {}", args.pid,
                       os_error_text(e))
        << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tavro::server
