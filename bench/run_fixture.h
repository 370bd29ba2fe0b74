#pragma once

#include <cstdlib>

namespace tavro::bench {

// One T for the whole run, made on first use and deleted at exit (so a
// server it started stops, and the files it wrote go, with the bench).
template <typename T>
T& run_fixture() {
  static T* the = nullptr;
  if (!the) {
    the = new T;
    std::atexit([] {
      delete the;
      the = nullptr;
    });
  }
  return *the;
}

}  // namespace tavro::bench
