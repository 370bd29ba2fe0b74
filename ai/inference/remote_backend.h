#pragma once

// Text embeddings computed by a declared HTTP endpoint
// ([models.remote.<name>], the openai_embeddings protocol): one POST per
// chunk carrying the chunk's usable texts, transient failures (time-outs,
// refused connections, 429 and 5xx) retried with back-off, the reply
// checked and put back in row order. Every failure is one Backend error
// "remote:{name} at {url}: {detail}".
//
// What an outside service sends is bounded and checked before it enters a
// table: a reply body is cut off past rows x dimensions x 32 bytes + 1 MiB,
// a server-given wait is capped at 60 s and at the call's deadline, and a
// vector with a non-finite component fails the chunk. Header values (which
// may be credentials) never reach an error or a log: the details below are
// built from statuses, bodies and the HTTP library's descriptions only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/concurrency/device_budget.h"
#include "ai/inference/row_inputs.h"
#include "ai/model/model_files.h"
#include "ai/model/remote_client.h"

namespace tavro::inference {

using model::ModelTask;

// One declared remote model as a session holds it: its client and the
// admission record whose max_in_flight permits bound the forwards open on
// it at once (no memory budget).
struct RemoteEndpoint {
  std::shared_ptr<const model::RemoteClient> client;
  std::shared_ptr<concurrency::DeviceMemoryBudget> in_flight;
};

[[nodiscard]] Result<RemoteEndpoint> build_remote_endpoint(
    const std::string& name, const config::RemoteModelConfig& declaration);

// A chunk prepared for the endpoint: the usable rows' texts in row order,
// their chunk positions, and a status and error text per chunk row.
struct RemoteBatch {
  std::vector<std::string> texts;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint8_t> row_status;
  std::vector<std::string> row_errors;
};

// How a call may be ended early: a stop (a dropped statement, a gone
// client) ends the transfer or the wait; past the deadline no attempt
// starts and no wait runs on.
struct CallControl {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

inline constexpr std::string_view kRemoteProtocolName = "OpenaiEmbeddings";
// The longest wait a server may ask for between attempts.
inline constexpr std::chrono::seconds kMaxServerWait{60};

// Backend error "remote:{} at {}: {}".
TavroError remote_error(const model::RemoteClient& client, std::string_view detail);
// Model error of "remote:<name>" for a task other than text embedding.
Status remote_task_check(const std::string& name, ModelTask task);

[[nodiscard]] Result<std::vector<std::uint32_t>> remote_row_costs(
    const model::RemoteClient& client, const std::vector<arrow::Array>& columns, ModelTask task);
[[nodiscard]] Result<RemoteBatch> remote_prepare(const model::RemoteClient& client,
                                                 const std::vector<arrow::Array>& columns,
                                                 ModelTask task);
// The exchange; blocks the caller's thread (the caller holds one of the
// endpoint's in-flight permits when it comes from a forward).
[[nodiscard]] Result<BackendOutput> remote_embed(const model::RemoteClient& client,
                                                 RemoteBatch batch, const CallControl& call = {});

// One element of a reply's "data".
struct EmbeddingDatum {
  std::vector<float> embedding;
  std::uint64_t index = 0;
  // The first component that is not finite as f32: its position and the
  // value as sent.
  std::optional<std::pair<std::size_t, double>> non_finite;
};

// The reply body as an EmbeddingResponse: an object whose "data" (required,
// once) lists EmbeddingDatum objects ("embedding" and "index" required,
// once); other members are ignored; an array whose single element is the
// data list reads the same. The error is the reader's message.
std::expected<std::vector<EmbeddingDatum>, std::string> read_embedding_response(
    std::string_view text);
// The reply body as UTF-8 text: decoded by `charset` (UTF-8 when none; a
// byte-order mark honoured), malformed sequences replaced by U+FFFD. The
// error names a charset this host cannot decode.
std::expected<std::string, std::string> decode_reply_text(
    std::string_view body, const std::optional<std::string>& charset);

// One vector per text sent, in input order; the first offending datum (in
// reply order) decides the error.
[[nodiscard]] Result<std::vector<EmbeddingDatum>> order_embeddings(
    const model::RemoteClient& client, std::vector<EmbeddingDatum> data, std::size_t texts);
// The whole seconds a Retry-After value asks for; none for any other form
// (an HTTP date, a fraction, a sign alone, a negative number).
std::optional<std::uint64_t> retry_after_secs(const std::optional<std::string>& value);
// 250 ms x 2^min(attempt, 5).
std::chrono::milliseconds retry_backoff(std::uint32_t attempt);
// The first 512 characters (code points) of a UTF-8 text.
std::string truncate_body(std::string_view text);
// The most reply bytes read for `rows` vectors of `dimensions` values.
std::size_t reply_body_bound(std::size_t rows, std::uint64_t dimensions);

}  // namespace tavro::inference
