#pragma once

// The error of the server's own steps: construction, binding and the runtime
// loop. Any of them ends the process with status 1.

#include <expected>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/tavro_error.h"

namespace tavro::server {

class ServerError {
 public:
  struct Config {
    std::string text;
  };
  struct ServiceTier {
    std::string text;
  };
  struct Engine {
    TavroError error;
  };
  struct MetricsRegistry {
    std::string text;
  };
  struct Transport {
    std::string text;
  };
  struct Io {
    std::string text;
  };
  struct AddrParse {
    std::string text;
  };
  struct Other {
    std::string text;
  };
  // A [server] preload_models entry that did not load.
  struct Preload {
    std::string model;
    std::string message;
  };
  using Payload = std::variant<Config, ServiceTier, Engine, MetricsRegistry, Transport, Io,
                               AddrParse, Other, Preload>;

  template <typename T>
  requires std::is_constructible_v<Payload, T&&> ServerError(T&& payload)
      : payload_(std::forward<T>(payload)) {}

  const Payload& payload() const { return payload_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&payload_);
  }

  std::string display() const {
    struct V {
      std::string operator()(const Config& v) const {
        return fmt::format("config error: {}", v.text);
      }
      std::string operator()(const ServiceTier& v) const {
        return fmt::format("service tier: {}", v.text);
      }
      std::string operator()(const Engine& v) const {
        return fmt::format("engine init: {}", v.error.display());
      }
      std::string operator()(const MetricsRegistry& v) const {
        return fmt::format("metrics registry: {}", v.text);
      }
      std::string operator()(const Transport& v) const {
        return fmt::format("transport: {}", v.text);
      }
      std::string operator()(const Io& v) const { return fmt::format("io: {}", v.text); }
      std::string operator()(const AddrParse& v) const {
        return fmt::format("addr parse: {}", v.text);
      }
      std::string operator()(const Other& v) const { return v.text; }
      std::string operator()(const Preload& v) const {
        return fmt::format("preload_models: `{}`: {}", v.model, v.message);
      }
    };
    return std::visit(V{}, payload_);
  }

 private:
  Payload payload_;
};

template <typename T>
using ServerResult = std::expected<T, ServerError>;

}  // namespace tavro::server
