#include "kernels/probe_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

namespace tavro::kernels {
namespace {

struct ThreadProbeState {
  std::optional<ProbeCapture> current;
  std::uint64_t next_id = 1;
  std::uint64_t armed_id = 0;
};

ThreadProbeState& state() {
  thread_local ThreadProbeState s;
  return s;
}

constexpr const char* kOutOfOrder =
    "tavro-kernels: probe-capture windows must be finished innermost-first — this guard armed a "
    "window that is no longer the one armed on this thread, so restoring it would hand a NESTED "
    "window's entries to the wrong probe (and destroy the inner window's own). Finish or drop "
    "the inner ProbeCaptureGuard first.";

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void record_fallback(std::string_view op, std::string_view reason) {
  auto& s = state();
  if (!s.current) return;
  auto& list = s.current->fallbacks;
  auto same = [&](const auto& e) { return e.first == op && e.second == reason; };
  if (std::find_if(list.begin(), list.end(), same) == list.end()) list.emplace_back(op, reason);
}

void record_fused(std::string_view op) {
  auto& s = state();
  if (!s.current) return;
  auto& list = s.current->fused;
  if (std::find(list.begin(), list.end(), op) == list.end()) list.push_back(op);
}

ProbeCaptureGuard arm() {
  auto& s = state();
  std::uint64_t id = s.next_id;
  if (s.next_id != std::numeric_limits<std::uint64_t>::max()) ++s.next_id;
  std::optional<ProbeCapture> taken = std::exchange(s.current, ProbeCapture{});
  ProbeCaptureGuard guard(std::move(taken), s.armed_id, id);
  s.armed_id = id;
  return guard;
}

ProbeCapture ProbeCaptureGuard::restore() {
  if (finished_) return {};
  finished_ = true;
  auto& s = state();
  if (s.armed_id != id_) fatal(kOutOfOrder);
  s.armed_id = replaced_id_;
  ProbeCapture captured = s.current ? std::move(*s.current) : ProbeCapture{};
  s.current = std::move(saved_);
  saved_.reset();
  return captured;
}

ProbeCapture finish(ProbeCaptureGuard& guard) {
  return guard.restore();
}

ProbeCaptureGuard::ProbeCaptureGuard(ProbeCaptureGuard&& other) noexcept
    : saved_(std::move(other.saved_)),
      replaced_id_(other.replaced_id_),
      id_(other.id_),
      finished_(other.finished_) {
  other.finished_ = true;
}

ProbeCaptureGuard::~ProbeCaptureGuard() {
  if (finished_) return;
  if (state().armed_id == id_) {
    restore();
    return;
  }
  finished_ = true;
  if (std::uncaught_exceptions() == 0) fatal(kOutOfOrder);
}

std::uint64_t armed_probe_id() {
  return state().armed_id;
}

ProbeOutcome outcome(const ProbeCapture& capture, std::string_view op) {
  bool fused = std::find(capture.fused.begin(), capture.fused.end(), op) != capture.fused.end();
  bool fell = fallback_reason(capture, op).has_value();
  if (fused && !fell) return ProbeOutcome::Fused;
  if (fell && !fused) return ProbeOutcome::FellBack;
  return ProbeOutcome::Undetermined;
}

std::optional<std::string_view> fallback_reason(const ProbeCapture& capture, std::string_view op) {
  for (const auto& [o, reason] : capture.fallbacks) {
    if (o == op) return reason;
  }
  return std::nullopt;
}

}  // namespace tavro::kernels
