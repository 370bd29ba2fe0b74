#include "db/store/statement/table_write_turns.h"

#include <utility>

namespace tavro::store {

TableWriteTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)),
      table_(std::move(other.table_)),
      alone_(other.alone_) {}

TableWriteTurns::Turn& TableWriteTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = std::exchange(other.turns_, nullptr);
    table_ = std::move(other.table_);
    alone_ = other.alone_;
  }
  return *this;
}

TableWriteTurns::Turn::~Turn() {
  release();
}

void TableWriteTurns::Turn::release() {
  if (auto* turns = std::exchange(turns_, nullptr)) turns->end(table_, alone_);
}

TableWriteTurns::Turn TableWriteTurns::beside(std::string_view table) {
  std::unique_lock lock(mu_);
  auto it = tables_.try_emplace(std::string(table)).first;
  // A waiting retry goes first, or new first attempts could keep it out.
  ++it->second.entering;
  changed_.wait(lock, [&] { return !it->second.held && it->second.waiting == 0; });
  --it->second.entering;
  ++it->second.running;
  return Turn(this, it->first, false);
}

TableWriteTurns::Turn TableWriteTurns::alone(std::string_view table) {
  std::unique_lock lock(mu_);
  auto it = tables_.try_emplace(std::string(table)).first;
  ++it->second.waiting;
  changed_.wait(lock, [&] { return !it->second.held && it->second.running == 0; });
  --it->second.waiting;
  it->second.held = true;
  return Turn(this, it->first, true);
}

void TableWriteTurns::end(const std::string& table, bool alone) {
  {
    std::lock_guard lock(mu_);
    auto it = tables_.find(table);
    if (it == tables_.end()) return;
    if (alone)
      it->second.held = false;
    else
      --it->second.running;
    if (it->second.idle()) tables_.erase(it);
  }
  changed_.notify_all();
}

}  // namespace tavro::store
