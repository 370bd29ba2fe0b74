#pragma once

// Internal to db/trigger: a tail's channel ends and the handle that keeps
// its thread running. Dropping the last handle stops the thread (at its
// next wait) and joins it; the thread never waits on anything but its
// broker stream and the catalog.

#include <thread>

#include "db/trigger/broadcast.h"
#include "db/trigger/topics.h"

namespace tavro::trigger {

struct TailReceiver::Impl {
  Broadcast<BrokerEvent>::Receiver rx;
};

class TailHandle {
 public:
  TailHandle(Broadcast<BrokerEvent>::Sender sender, std::jthread task)
      : sender_(std::move(sender)), task_(std::move(task)) {}
  TailHandle(const TailHandle&) = delete;
  TailHandle& operator=(const TailHandle&) = delete;

  TailReceiver attach() const {
    return TailReceiver(
        std::make_unique<TailReceiver::Impl>(TailReceiver::Impl{sender_.subscribe()}));
  }

 private:
  Broadcast<BrokerEvent>::Sender sender_;
  // Last: stopped and joined first when the handle goes.
  std::jthread task_;
};

}  // namespace tavro::trigger
