#include "platform/flight/held_results.h"

#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/hex.h"

namespace tavro::flight {

namespace {

// A result's id: random, so a handle cannot be guessed from another.
std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

HeldResults::HeldResults(std::chrono::milliseconds hold)
    : hold_(hold), sweeper_([this](std::stop_token stop) { sweep(std::move(stop)); }) {}

HeldResults::~HeldResults() {
  sweeper_.request_stop();
  sweeper_.join();
  // The queries of partitions nobody took stop with them.
  for (auto& [id, result] : results_) result.close_held();
}

void HeldResults::Result::close_held() {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i]) stream->close(i);
  }
}

std::vector<std::string> HeldResults::hold(std::string scope,
                                           std::shared_ptr<StreamedResult> stream) {
  Result result;
  result.scope = std::move(scope);
  result.parts.assign(stream->parts(), true);
  result.stream = std::move(stream);
  result.left = result.parts.size();
  result.expires = Clock::now() + hold_;
  std::vector<std::string> handles;
  {
    std::lock_guard lock(mutex_);
    std::string id;
    do {
      id = random_id();
    } while (results_.contains(id));
    for (std::size_t i = 0; i < result.parts.size(); ++i)
      handles.push_back(fmt::format("{}/{}", id, i));
    results_.emplace(std::move(id), std::move(result));
    ++generation_;
  }
  changed_.notify_all();
  return handles;
}

HeldResults::Result* HeldResults::find_locked(std::string_view handle, std::string_view scope,
                                              std::size_t* index) {
  auto slash = handle.rfind('/');
  if (slash == std::string_view::npos) return nullptr;
  auto digits = handle.substr(slash + 1);
  if (digits.empty() || digits.size() > 6) return nullptr;
  std::size_t i = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return nullptr;
    i = i * 10 + static_cast<std::size_t>(c - '0');
  }
  auto it = results_.find(handle.substr(0, slash));
  if (it == results_.end() || it->second.scope != scope || i >= it->second.parts.size())
    return nullptr;
  if (Clock::now() >= it->second.expires) return nullptr;
  *index = i;
  return &it->second;
}

std::optional<HeldResults::Partition> HeldResults::take(std::string_view handle,
                                                        std::string_view scope) {
  std::lock_guard lock(mutex_);
  std::size_t i = 0;
  Result* result = find_locked(handle, scope, &i);
  if (!result || !result->parts[i]) return std::nullopt;
  result->parts[i] = false;
  Partition out{result->stream, i};
  if (--result->left == 0) results_.erase(results_.find(handle.substr(0, handle.rfind('/'))));
  return out;
}

bool HeldResults::release(const std::vector<std::string>& handles, std::string_view scope) {
  std::vector<std::shared_ptr<StreamedResult>> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& handle : handles) {
      std::size_t i = 0;
      Result* result = find_locked(handle, scope, &i);
      if (!result || !result->parts[i]) continue;
      cancelled.push_back(result->stream);
      results_.erase(results_.find(handle.substr(0, handle.rfind('/'))));
    }
  }
  // Outside the lock: a cancel wakes the readers and the engine's tasks.
  for (auto& stream : cancelled) stream->cancel();
  return !cancelled.empty();
}

std::size_t HeldResults::held() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, result] : results_) n += result.left;
  return n;
}

void HeldResults::sweep(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    std::vector<Result> expired;
    for (auto it = results_.begin(); it != results_.end();) {
      if (it->second.expires <= now) {
        expired.push_back(std::move(it->second));
        it = results_.erase(it);
      } else {
        ++it;
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& result : expired) result.close_held();
      expired.clear();
      lock.lock();
      continue;
    }
    // Wait for the first expiry, or for a new result that may expire
    // sooner.
    std::optional<Clock::time_point> next;
    for (const auto& [id, result] : results_)
      if (!next || result.expires < *next) next = result.expires;
    auto seen = generation_;
    auto added = [&] { return generation_ != seen; };
    if (next) {
      changed_.wait_until(lock, stop, *next, added);
    } else {
      changed_.wait(lock, stop, added);
    }
  }
}

}  // namespace tavro::flight
