#include "server/shutdown.h"

#include <csignal>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/telemetry/log.h"

namespace tavro::server {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kRuntime = "tavro_server::runtime";
}

struct SignalTask::Impl {
  asio::io_context ioc;
  asio::signal_set signals{ioc};
  std::shared_ptr<ShutdownState> state;
  bool draining = false;
  bool ended = false;
  std::thread thread;

  void arm() {
    signals.async_wait([this](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      if (!ended) {
        if (signo == SIGINT) {
          log::info(kRuntime, "SIGINT received: RELEASE \u2014 handing leases back and exiting");
          state->request_release();
          ended = true;
        } else if (signo == SIGTERM && !draining) {
          draining = true;
          log::info(kRuntime, "SIGTERM received: DRAIN \u2014 finishing in-flight work");
          state->request_drain();
        } else if (signo == SIGTERM) {
          log::info(kRuntime, "second SIGTERM while draining: RELEASE");
          state->request_release();
          ended = true;
        }
      }
      arm();
    });
  }
};

SignalTask::SignalTask(std::shared_ptr<ShutdownState> state) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  boost::system::error_code ec;
  impl_->signals.add(SIGINT, ec);
  if (ec) log::error(kRuntime, fmt::format("Failed to install SIGINT handler: {}", ec.message()));
  ec.clear();
  impl_->signals.add(SIGTERM, ec);
  if (ec) log::error(kRuntime, fmt::format("Failed to install SIGTERM handler: {}", ec.message()));
  impl_->arm();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

SignalTask::~SignalTask() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

RunOutcome conclude_release(const catalog::ReleaseReport& report) {
  auto holds = report.holds
                   ? fmt::format(
                         "Observed(HoldRelease {{ released: {}, not_required: {}, failed: {}, "
                         "attempted: {} }})",
                         report.holds->released, report.holds->not_required, report.holds->failed,
                         report.holds->attempted)
                   : std::string("Unobserved");
  auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? fmt::format("Some({})", *n) : "None";
  };
  auto sweep = fmt::format("ReleaseSweep {{ jobs: {}, building: {} }}", count(report.sweep.jobs),
                           count(report.sweep.building));
  log::info(kRuntime, "RELEASE on a worker-less process: nothing loop-claimed to release",
            {{"holds", holds}, {"sweep", sweep}});
  return report.confirmed() ? RunOutcome::Released : RunOutcome::ReleaseUnconfirmed;
}

}  // namespace tavro::server
