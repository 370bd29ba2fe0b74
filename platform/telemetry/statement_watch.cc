#include "platform/telemetry/statement_watch.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "platform/telemetry/log.h"

namespace tavro::log {

namespace {

constexpr std::string_view kTarget = "tavro::statement";
// Statements can be long SQL texts; the log shows their start.
constexpr std::size_t kTextChars = 160;

using Clock = std::chrono::steady_clock;

std::string excerpt(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kTextChars) + 3);
  for (char c : text) {
    if (out.size() >= kTextChars) {
      out += "...";
      break;
    }
    // One statement, one line.
    out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  return out;
}

std::int64_t millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

struct StatementWatch::Entry {
  std::string kind;
  std::string text;
  Clock::time_point started;
  std::shared_ptr<StatementProgress> progress;
  bool finished = false;
};

namespace {

// The running statements and the one thread that reports on them. The
// thread starts with the first watch and lives as long as the process.
class Board {
 public:
  static Board& get() {
    static Board* board = new Board();
    return *board;
  }

  std::list<std::shared_ptr<StatementWatch::Entry>>::iterator add(
      std::shared_ptr<StatementWatch::Entry> entry) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return running_.insert(running_.end(), std::move(entry));
  }

  void remove(const std::shared_ptr<StatementWatch::Entry>& entry) {
    std::lock_guard lock(mu_);
    running_.remove(entry);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, kProgressInterval);
      const auto now = Clock::now();
      for (const auto& e : running_) {
        if (now - e->started < kProgressInterval) continue;
        log::info(kTarget, "statement running",
                  {{"kind", e->kind},
                   {"statement", e->text},
                   {"rows", e->progress->rows.load(std::memory_order_relaxed)},
                   {"bytes", e->progress->bytes.load(std::memory_order_relaxed)},
                   {"elapsed_ms", millis(now - e->started)}});
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<StatementWatch::Entry>> running_;
  std::thread thread_;
};

}  // namespace

StatementWatch::StatementWatch(std::string_view kind, std::string_view text)
    : progress_(std::make_shared<StatementProgress>()),
      entry_(std::make_shared<Entry>(
          Entry{std::string(kind), excerpt(text), Clock::now(), progress_, false})) {
  Board::get().add(entry_);
}

StatementWatch::~StatementWatch() {
  finish("abandoned");
}

void StatementWatch::finish(std::string_view outcome) {
  if (entry_->finished) return;
  entry_->finished = true;
  Board::get().remove(entry_);
  log::debug(kTarget, "client statement finished",
             {{"kind", entry_->kind},
              {"statement", entry_->text},
              {"duration_ms", millis(Clock::now() - entry_->started)},
              {"rows", progress_->rows.load(std::memory_order_relaxed)},
              {"bytes", progress_->bytes.load(std::memory_order_relaxed)},
              {"outcome", std::string(outcome)}});
}

}  // namespace tavro::log
