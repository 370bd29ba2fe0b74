#pragma once

// Bench-only: a Flight SQL state provider that hands every request a fresh
// connection to one engine, with no tenant and one shared statement scope.

#include <expected>
#include <memory>

#include "platform/engine/engine.h"
#include "platform/flight/flight_sql_service.h"

namespace tavro::bench {

class EngineStateProvider final : public flight::StateProvider {
 public:
  explicit EngineStateProvider(std::shared_ptr<engine::Engine> e) : engine_(std::move(e)) {}
  std::expected<flight::QueryState, grpc::Status> state_for_request(
      const flight::RequestInfo&) override {
    auto conn = engine_->connect();
    if (!conn)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, conn.error().display()));
    return flight::QueryState{std::shared_ptr<engine::Connection>(std::move(*conn)), ""};
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
};

}  // namespace tavro::bench
