#pragma once

// The one way into the graph library's headers. They define plain
// functions (processor feature probes) in the header itself, so two files
// that include them would clash at link time: here they are wrapped in a
// namespace of the including file's own, after the standard headers they
// use, which the include guards then keep out of the wrapper.

#include <cpuid.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <list>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#pragma GCC system_header

namespace {
#include <hnswlib/hnswlib.h>
}  // namespace
