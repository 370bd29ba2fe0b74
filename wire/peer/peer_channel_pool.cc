#include "wire/peer/peer_channel_pool.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "db/config/config.h"

namespace tavro::wire {

Result<std::shared_ptr<grpc::Channel>> PeerChannelPool::channel_for(const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto it = channels_.find(address); it != channels_.end()) return it->second;
  // What a URI's authority may hold; a space or a control character makes
  // no endpoint.
  const bool uri_chars = std::all_of(address.begin(), address.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("-._~:[]%").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (!uri_chars)
    return fail(TavroError::other(
        fmt::format("peer address '{}' is not a valid endpoint: not a URI authority", address)));
  if (auto parsed = config::parse_peer_addr(address); !parsed)
    return fail(TavroError::other(fmt::format("peer address '{}' is not a valid endpoint: {}",
                                              address, parsed.error().display())));
  grpc::ChannelArguments args;
  // Answers are bounded by the owner's own caps; the library's 4 MiB
  // default would tear a wide answer.
  args.SetMaxReceiveMessageSize(INT_MAX);
  // Creating a channel does no I/O, so holding the lock is cheap.
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  channels_.emplace(address, channel);
  return channel;
}

std::size_t PeerChannelPool::size() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace tavro::wire
