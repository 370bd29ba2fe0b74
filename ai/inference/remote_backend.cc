#include "ai/inference/remote_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ai/model/http_status.h"
#include "ai/model/model_files.h"
#include "base/utf8.h"
#include "db/config/config.h"

namespace tavro::inference {

namespace {

std::string request_body(const model::RemoteClient& client, const RemoteBatch& batch) {
  nlohmann::ordered_json j;
  j["input"] = batch.texts;
  j["model"] = client.model;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool retryable_status(long status) {
  return status == 429 || (status >= 500 && status <= 599);
}

// Waits until `wake` unless the call is stopped first; false when stopped.
bool interruptible_wait(std::chrono::steady_clock::time_point wake, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (std::chrono::steady_clock::now() < wake)
    if (cv.wait_until(lock, stop, wake, [] { return false; }) || stop.stop_requested())
      return false;
  return !stop.stop_requested();
}

}  // namespace

Result<RemoteEndpoint> build_remote_endpoint(const std::string& name,
                                             const config::RemoteModelConfig& declaration) {
  auto client = model::build_remote_client(name, declaration);
  if (!client) return fail(std::move(client.error()));
  return RemoteEndpoint{std::move(*client),
                        concurrency::DeviceMemoryBudget::unlimited(
                            std::max<std::size_t>(declaration.max_in_flight, 1))};
}

TavroError remote_error(const model::RemoteClient& client, std::string_view detail) {
  return TavroError(TavroError::Backend{
      fmt::format("remote:{} at {}: {}", client.name, config::redacted_url(client.url), detail)});
}

Status remote_task_check(const std::string& name, ModelTask task) {
  if (task == ModelTask::TextEmbedding) return {};
  return fail(model::model_error(
      "remote:" + name, fmt::format("the {} protocol carries text embedding only; it cannot run {}",
                                    kRemoteProtocolName, config::as_str(task))));
}

Result<std::vector<std::uint32_t>> remote_row_costs(const model::RemoteClient& client,
                                                    const std::vector<arrow::Array>& columns,
                                                    ModelTask task) {
  if (auto ok = remote_task_check(client.name, task); !ok) return fail(std::move(ok.error()));
  auto rows = text_rows(columns);
  if (!rows) return fail(std::move(rows.error()));
  return std::vector<std::uint32_t>(rows->row_status.begin(), rows->row_status.end());
}

Result<RemoteBatch> remote_prepare(const model::RemoteClient& client,
                                   const std::vector<arrow::Array>& columns, ModelTask task) {
  if (auto ok = remote_task_check(client.name, task); !ok) return fail(std::move(ok.error()));
  auto rows = text_rows(columns);
  if (!rows) return fail(std::move(rows.error()));
  RemoteBatch batch;
  for (auto text : gather_row_texts(*rows)) batch.texts.emplace_back(text);
  batch.positions = std::move(rows->positions);
  batch.row_status = std::move(rows->row_status);
  batch.row_errors = std::move(rows->row_errors);
  return batch;
}

std::optional<std::uint64_t> retry_after_secs(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (secs > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    secs = secs * 10 + digit;
  }
  return secs;
}

std::chrono::milliseconds retry_backoff(std::uint32_t attempt) {
  return std::chrono::milliseconds(250) * (1 << std::min<std::uint32_t>(attempt, 5));
}

std::string truncate_body(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < 512; ++chars) {
    std::size_t len = 1;
    if (!decode_utf8_at(text, at, len)) len = 1;
    at += len;
  }
  return std::string(text.substr(0, at));
}

std::size_t reply_body_bound(std::size_t rows, std::uint64_t dimensions) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kSlack = std::size_t{1} << 20;
  if (dimensions != 0 && rows > (kMax - kSlack) / 32 / dimensions) return kMax;
  return rows * static_cast<std::size_t>(dimensions) * 32 + kSlack;
}

Result<std::vector<EmbeddingDatum>> order_embeddings(const model::RemoteClient& client,
                                                     std::vector<EmbeddingDatum> data,
                                                     std::size_t texts) {
  std::vector<std::optional<EmbeddingDatum>> slots(texts);
  for (auto& datum : data) {
    if (datum.index >= texts)
      return fail(remote_error(
          client, fmt::format("index {} is outside the {} input(s) sent", datum.index, texts)));
    auto& slot = slots[datum.index];
    if (slot)
      return fail(remote_error(client, fmt::format("index {} answered twice", datum.index)));
    slot = std::move(datum);
  }
  std::vector<EmbeddingDatum> out;
  out.reserve(texts);
  for (std::size_t k = 0; k < texts; ++k) {
    if (!slots[k]) return fail(remote_error(client, fmt::format("no vector for input {}", k)));
    out.push_back(std::move(*slots[k]));
  }
  return out;
}

Result<BackendOutput> remote_embed(const model::RemoteClient& client, RemoteBatch batch,
                                   const CallControl& call) {
  std::vector<std::vector<float>> vectors;
  if (!batch.texts.empty()) {
    const std::string body = request_body(client, batch);
    model::PostOptions post;
    post.max_body_bytes = reply_body_bound(batch.texts.size(), client.dimensions);
    post.stop = call.stop;
    post.deadline = call.deadline;
    std::vector<EmbeddingDatum> data;
    for (std::uint32_t attempt = 0;; ++attempt) {
      std::string last;
      std::optional<std::uint64_t> server_wait;
      auto reply = client.http_client.post_json(client.url, body, client.headers, post);
      if (!reply) {
        if (!reply.error().retryable) return fail(remote_error(client, reply.error().text));
        last = reply.error().text;
      } else if (reply->status < 200 || reply->status > 299) {
        server_wait = retry_after_secs(reply->retry_after);
        last = model::http_status_text(reply->status);
        if (!retryable_status(reply->status)) {
          std::string text;
          if (reply->body_error) {
            text = fmt::format("(body unreadable: {})", *reply->body_error);
          } else if (auto decoded = decode_reply_text(reply->body, reply->charset)) {
            text = truncate_body(*decoded);
          } else {
            text = fmt::format("(body unreadable: {})", decoded.error());
          }
          return fail(remote_error(client, fmt::format("{}: {}", last, text)));
        }
      } else {
        auto unreadable = [&](std::string_view why) {
          return fail(remote_error(client, fmt::format("unreadable response: {}", why)));
        };
        if (reply->body_error) return unreadable(*reply->body_error);
        auto text = decode_reply_text(reply->body, reply->charset);
        if (!text) return unreadable(text.error());
        auto read = read_embedding_response(*text);
        if (!read) return unreadable(read.error());
        data = std::move(*read);
        break;
      }
      auto give_up = [&] {
        return fail(remote_error(client, fmt::format("{} after {} attempt(s)", last, attempt + 1)));
      };
      if (attempt >= client.max_retries) return give_up();
      std::chrono::milliseconds wait = retry_backoff(attempt);
      if (server_wait)
        wait = *server_wait >= static_cast<std::uint64_t>(kMaxServerWait.count())
                   ? std::chrono::milliseconds(kMaxServerWait)
                   : std::chrono::seconds(*server_wait);
      auto wake = std::chrono::steady_clock::now() +
                  std::min<std::chrono::milliseconds>(wait, kMaxServerWait);
      if (call.deadline) wake = std::min(wake, *call.deadline);
      if (!interruptible_wait(wake, call.stop))
        return fail(remote_error(client, "the call was cancelled"));
      if (call.deadline && std::chrono::steady_clock::now() >= *call.deadline) return give_up();
    }
    auto ordered = order_embeddings(client, std::move(data), batch.texts.size());
    if (!ordered) return fail(std::move(ordered.error()));
    vectors.reserve(ordered->size());
    for (auto& datum : *ordered) vectors.push_back(std::move(datum.embedding));
    auto out = build_embedding_output(batch.positions, std::move(batch.row_status),
                                      std::move(batch.row_errors), client.dimensions, vectors);
    if (!out) return fail(remote_error(client, out.error().display()));
    // Checked after the widths, as strictly: a non-finite value would
    // poison every search and aggregate it reaches.
    for (std::size_t k = 0; k < ordered->size(); ++k) {
      if (const auto& bad = (*ordered)[k].non_finite) {
        const TavroError e =
            TavroError::Inference{fmt::format("row {} has a non-finite value at component {}: {}",
                                              batch.positions[k], bad->first, bad->second)};
        return fail(remote_error(client, e.display()));
      }
    }
    return out;
  }
  auto out = build_embedding_output(std::move(batch.positions), std::move(batch.row_status),
                                    std::move(batch.row_errors), client.dimensions, vectors);
  if (!out) return fail(remote_error(client, out.error().display()));
  return out;
}

}  // namespace tavro::inference
