#pragma once

// One gRPC client channel per peer address ("host:port", as the owner
// advertises it), kept for the life of the pool and shared by every call to
// that peer, so calls reuse one HTTP/2 connection. Channels connect lazily:
// asking for the channel of a peer that is down succeeds, and the first
// call on it reports the failure; a lost connection is re-established by
// the channel on a later call. Entries are never removed.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/tavro_error.h"

namespace grpc {
class Channel;
}

namespace tavro::wire {

class PeerChannelPool {
 public:
  // The peer's channel, created on first use; an error naming the address
  // when it is not a host and port, and then nothing is stored.
  [[nodiscard]] Result<std::shared_ptr<grpc::Channel>> channel_for(const std::string& address);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<grpc::Channel>> channels_;
};

}  // namespace tavro::wire
