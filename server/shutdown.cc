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

namespace {

std::string holds_text(const std::optional<catalog::HoldRelease>& holds) {
  return holds ? fmt::format(
                     "Observed(HoldRelease {{ released: {}, not_required: {}, failed: {}, "
                     "attempted: {} }})",
                     holds->released, holds->not_required, holds->failed, holds->attempted)
               : std::string("Unobserved");
}

std::string sweep_text(const catalog::ReleaseSweep& sweep) {
  auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? fmt::format("Some({})", *n) : "None";
  };
  return fmt::format("ReleaseSweep {{ jobs: {}, building: {} }}", count(sweep.jobs),
                     count(sweep.building));
}

}  // namespace

RunOutcome conclude_release(const catalog::ReleaseReport& report) {
  log::info(kRuntime, "RELEASE on a worker-less process: nothing loop-claimed to release",
            {{"holds", holds_text(report.holds)}, {"sweep", sweep_text(report.sweep)}});
  return report.confirmed() ? RunOutcome::Released : RunOutcome::ReleaseUnconfirmed;
}

RunOutcome conclude_release(const worker::WorkerReleaseReport& report) {
  log::info(kRuntime, "RELEASE: leases handed back; the loop is stopped",
            {{"report.loop_state", std::string(worker::loop_state_text(report.loop_state))},
             {"report.holds", holds_text(report.holds)},
             {"stop_witnessed", report.stop_witnessed},
             {"report.sweep_one", sweep_text(report.sweep_one)},
             {"report.sweep_two", sweep_text(report.sweep_two)}});
  return report.confirmed() ? RunOutcome::Released : RunOutcome::ReleaseUnconfirmed;
}

}  // namespace tavro::server
