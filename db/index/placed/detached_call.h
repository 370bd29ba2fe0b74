#pragma once

// Work a search may stop waiting for: `fn` runs on a thread of its own and
// its answer arrives through the returned future. A caller that gives up at
// its deadline just drops the future; the work finishes on its own, so
// `fn` must own (by value or shared pointer) everything it touches.

#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavro::index {

template <typename Fn>
std::future<std::invoke_result_t<Fn&>> detached_call(Fn fn) {
  using Answer = std::invoke_result_t<Fn&>;
  auto done = std::make_shared<std::promise<Answer>>();
  auto future = done->get_future();
  std::thread([done, fn = std::move(fn)]() mutable { done->set_value(fn()); }).detach();
  return future;
}

}  // namespace tavro::index
