#pragma once

// Test-only: a loopback model hub. One repository of files under one
// commit, answered as the hub answers: ranged probes with the commit and
// the quoted etag, a listing, 404 for what it does not hold; with
// `redirect` on, the hub sends the client to a second "content host"
// server for the bytes. Per file, the answers can be bent: a probe status,
// a transfer status, a short or overlong body, a stall.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai/model/testing/fake_http_server.h"

namespace tavro::model::testing {

struct HubFile {
  std::string body;
  std::string etag;
  // Overrides of the hub's answer to this file.
  std::optional<int> probe_status;
  bool probe_headers = true;
  std::optional<int> transfer_status;
  std::optional<std::size_t> short_body;  // transfer sends only so many bytes
  std::string extra_body;                 // transfer sends more than announced
  std::optional<std::size_t> stall_after;
};

inline HubFile hf(std::string body, std::string etag,
                  const std::function<void(HubFile&)>& tweak = nullptr) {
  HubFile f;
  f.body = std::move(body);
  f.etag = std::move(etag);
  if (tweak) tweak(f);
  return f;
}

// A fake hub: a repository of files under one commit, served with range
// probes; with `redirect` on, the bytes come from a second server.
class FakeHub {
 public:
  explicit FakeHub(bool redirect = false)
      : content_([this](const FakeRequest& r) { return content(r); }),
        hub_([this](const FakeRequest& r) { return serve(r); }),
        redirect_(redirect) {}

  std::string endpoint() const { return hub_.base_url(); }
  FakeHttpServer& hub_server() { return hub_; }
  FakeHttpServer& content_server() { return content_; }

  std::map<std::string, HubFile> files;
  std::string repo = "acme/encoder";
  std::string commit = "c0ffee";
  std::optional<int> listing_status;
  std::optional<std::string> listing_body;
  int relative_hops = 0;  // relative redirects before the real answer

 private:
  FakeResponse file_answer(const HubFile& f, const FakeRequest& r, bool with_meta) {
    FakeResponse out;
    if (with_meta) {
      out.headers = {{"X-Repo-Commit", commit}, {"X-Linked-Etag", "\"" + f.etag + "\""}};
    }
    auto range = r.headers.find("range");
    if (range != r.headers.end() && range->second == "bytes=0-0") {
      out.status = 206;
      out.headers.push_back({"Content-Range", "bytes 0-0/" + std::to_string(f.body.size())});
      out.body = f.body.substr(0, 1);
      return out;
    }
    out.status = f.transfer_status.value_or(200);
    out.body = f.body + f.extra_body;
    if (f.short_body) out.body = f.body.substr(0, *f.short_body);
    out.stall_after = f.stall_after;
    return out;
  }

  FakeResponse serve(const FakeRequest& r) {
    if (r.target == "/api/models/" + repo + "/revision/main") {
      if (listing_status) return {*listing_status, {}, "", {}};
      if (listing_body) return {200, {}, *listing_body, {}};
      nlohmann::json siblings = nlohmann::json::array();
      for (const auto& [name, f] : files) siblings.push_back({{"rfilename", name}});
      return {200, {}, nlohmann::json{{"siblings", siblings}}.dump(), {}};
    }
    if (r.target.starts_with("/hop/")) {
      auto slash = r.target.find('/', 5);
      int n = std::stoi(r.target.substr(5, slash - 5));
      auto rest = r.target.substr(slash);
      if (n < relative_hops) {
        return {302, {{"Location", "/hop/" + std::to_string(n + 1) + rest}}, "", {}};
      }
      FakeRequest inner = r;
      inner.target = rest;
      inner.headers["x-hop-done"] = "1";
      return serve(inner);
    }
    auto prefix = "/" + repo + "/resolve/main/";
    if (!r.target.starts_with(prefix)) return {404, {}, "", {}};
    if (relative_hops > 0 && !r.headers.contains("x-hop-done")) {
      return {302, {{"Location", "/hop/1" + r.target}}, "", {}};
    }
    auto name = r.target.substr(prefix.size());
    auto it = files.find(name);
    if (it == files.end()) return {404, {}, "", {}};
    const auto& f = it->second;
    bool probe = r.headers.contains("range");
    if (probe && f.probe_status) {
      FakeResponse out{*f.probe_status, {}, "", {}};
      if (f.probe_headers)
        out.headers = {{"X-Repo-Commit", commit}, {"ETag", "\"" + f.etag + "\""}};
      return out;
    }
    if (redirect_) {
      return {302,
              {{"X-Repo-Commit", commit},
               {"X-Linked-Etag", "\"" + f.etag + "\""},
               {"Location", content_.base_url() + "/blob/" + name}},
              "",
              {}};
    }
    return file_answer(f, r, true);
  }

  FakeResponse content(const FakeRequest& r) {
    auto name = r.target.substr(std::string("/blob/").size());
    auto it = files.find(name);
    if (it == files.end()) return {404, {}, "", {}};
    return file_answer(it->second, r, false);
  }

  FakeHttpServer content_;
  FakeHttpServer hub_;
  bool redirect_;
};

}  // namespace tavro::model::testing
