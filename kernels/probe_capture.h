// Internal to kernels/: reached through kernels/admission.h.
#pragma once

// Probe capture windows: per-thread records of which fused ops ran fused and
// which fell back (and why) while a window was armed. Windows nest; an inner
// window's records never reach the outer one, and guards must be finished
// innermost-first on the thread that armed them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::kernels {

enum class ProbeOutcome : std::uint8_t { FellBack = 0, Fused = 1, Undetermined = 2 };

// What one window captured, each list in first-seen order without duplicates.
// The texts are registry keys and predicate names: static texts.
struct ProbeCapture {
  std::vector<std::pair<std::string_view, std::string_view>> fallbacks;
  std::vector<std::string_view> fused;
};

ProbeOutcome outcome(const ProbeCapture& capture, std::string_view op);
std::optional<std::string_view> fallback_reason(const ProbeCapture& capture, std::string_view op);

// Cost nothing visible without an armed window on the calling thread.
void record_fallback(std::string_view op, std::string_view reason);
void record_fused(std::string_view op);

class ProbeCaptureGuard {
 public:
  ProbeCaptureGuard(const ProbeCaptureGuard&) = delete;
  ProbeCaptureGuard& operator=(const ProbeCaptureGuard&) = delete;
  ProbeCaptureGuard(ProbeCaptureGuard&& other) noexcept;
  ProbeCaptureGuard& operator=(ProbeCaptureGuard&&) = delete;
  // An unfinished guard whose window is still armed restores the outer window
  // and discards what it captured.
  ~ProbeCaptureGuard();

  std::uint64_t id() const { return id_; }

 private:
  friend ProbeCaptureGuard arm();
  friend ProbeCapture finish(ProbeCaptureGuard& guard);
  ProbeCaptureGuard(std::optional<ProbeCapture> saved, std::uint64_t replaced, std::uint64_t id)
      : saved_(std::move(saved)), replaced_id_(replaced), id_(id) {}
  ProbeCapture restore();

  std::optional<ProbeCapture> saved_;
  std::uint64_t replaced_id_;
  std::uint64_t id_;
  bool finished_ = false;
};

ProbeCaptureGuard arm();
// Disarms the guard's window and returns what it captured; a guard finished
// already gives an empty capture.
ProbeCapture finish(ProbeCaptureGuard& guard);

// The id of the window armed on this thread; 0 when none.
std::uint64_t armed_probe_id();

}  // namespace tavro::kernels
