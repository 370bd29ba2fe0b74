#include "db/index/ann/hnsw_index.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "base/hex.h"
#include "db/index/ann/hnswlib_door.h"
#include "db/index/ann/scalar_codec.h"

namespace tavro::index {
namespace {

using Graph = hnswlib::HierarchicalNSW<float>;
using hnswlib::labeltype;
using hnswlib::linklistsizeint;
using hnswlib::tableint;

constexpr char kMagic[8] = {'T', 'A', 'V', 'R', 'O', 'H', 'N', 'S'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::string_view kFormatName = "tavro-hnsw 1";
// The graph's own level generator seed: builds of the same rows give the
// same graph.
constexpr std::size_t kLevelSeed = 100;
// Cache lines of one vector fetched ahead of its distance: all of an int8
// vector of 384 dimensions, a third of an f32 one.
constexpr std::size_t kPrefetchLines = 8;

class CodecSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit CodecSpace(const ScalarCodec& codec) : codec_(&codec) {}
  size_t get_data_size() override { return codec_->data_size(); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return codec_->distance(); }
  void* get_dist_func_param() override { return const_cast<CodecParam*>(codec_->param()); }

 private:
  const ScalarCodec* codec_;
};

std::uint32_t kind_code(config::StoragePrecision p) {
  return static_cast<std::uint32_t>(p);
}

GraphSettings resolved(GraphSettings s) {
  if (s.connectivity == 0) s.connectivity = kDefaultConnectivity;
  if (s.build_expansion == 0) s.build_expansion = kDefaultBuildExpansion;
  if (s.search_expansion == 0) s.search_expansion = kDefaultSearchExpansion;
  return s;
}

TavroError library_error(std::string_view step, std::string_view what) {
  return TavroError::other(fmt::format("{}: {}", step, what));
}

// Bounds-checked reads from the file's bytes.
class Reader {
 public:
  Reader(std::string_view bytes, std::string path) : bytes_(bytes), path_(std::move(path)) {}

  template <typename T>
  Result<T> pod(std::string_view what) {
    T v;
    if (bytes_.size() - at_ < sizeof v) return fail(torn(what));
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  Result<std::string_view> take(std::uint64_t n, std::string_view what) {
    if (bytes_.size() - at_ < n) return fail(torn(what));
    std::string_view out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::size_t left() const { return bytes_.size() - at_; }
  TavroError torn(std::string_view what) const {
    return TavroError::other(fmt::format(
        "load of index {}: the file ends inside {} at byte {} of {} (torn or truncated index)",
        path_, what, at_, bytes_.size()));
  }
  TavroError inconsistent(std::string_view what) const {
    return TavroError::other(
        fmt::format("load of index {}: {} (damaged or forged index)", path_, what));
  }

 private:
  std::string_view bytes_;
  std::string path_;
  std::size_t at_ = 0;
};

// The graph library's header as it serialises it.
struct GraphHeader {
  std::size_t offset_level0, max_elements, count, size_per_element, label_offset, offset_data;
  int max_level;
  tableint entry_point;
  std::size_t max_m, max_m0, m;
  double mult;
  std::size_t ef_construction;
};

template <typename T>
void put(std::ostream& out, const T& v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

unsigned short list_count(const char* list) {
  unsigned short n;
  std::memcpy(&n, list, sizeof n);
  return n;
}

}  // namespace

struct HnswIndex::Impl {
  explicit Impl(const GraphSettings& s)
      : settings(resolved(s)),
        codec(settings.precision, static_cast<std::size_t>(settings.dimensions)),
        space(codec) {}

  GraphSettings settings;
  ScalarCodec codec;
  CodecSpace space;
  std::unique_ptr<Graph> graph;
  std::vector<std::uint64_t> non_finite;

  std::vector<char> encoded(const void* query) const {
    std::vector<char> buf(codec.data_size());
    if (codec.precision() == config::StoragePrecision::Binary)
      codec.encode_bits(static_cast<const std::uint8_t*>(query), buf.data());
    else
      codec.encode(static_cast<const float*>(query), buf.data());
    return buf;
  }

  // The library's search, walked here rather than by the library so that
  // the vectors of a node's unseen neighbours are fetched whole and all at
  // once ahead of their distances (the library asks for the first cache
  // line of the next one only, so each fetch waits on the one before) and
  // no shared counter is bumped per hop. Every step, comparison and heap operation is
  // the library's, so the answers are its answers. With a filter, keys it
  // refuses are walked through like any other but never enter the result.
  GraphHits walk(const void* q, std::size_t k, const KeyFilter* admit) const {
    const Graph& g = *graph;
    tableint current = g.enterpoint_node_;
    float current_dist = g.fstdistfunc_(q, g.getDataByInternalId(current), g.dist_func_param_);
    for (int level = g.maxlevel_; level > 0; --level) {
      for (bool changed = true; changed;) {
        changed = false;
        const auto* list = reinterpret_cast<const char*>(g.get_linklist(current, level));
        const unsigned short n = list_count(list);
        const auto* ids = reinterpret_cast<const tableint*>(list + sizeof(linklistsizeint));
        for (unsigned short i = 0; i < n; ++i) {
          const float d = g.fstdistfunc_(q, g.getDataByInternalId(ids[i]), g.dist_func_param_);
          if (d < current_dist) {
            current_dist = d;
            current = ids[i];
            changed = true;
          }
        }
      }
    }
    const std::size_t ef = std::max(g.ef_, k);
    if (admit) return base_layer<std::less<Entry>, true>(current, current_dist, q, k, ef, *admit);
    return base_layer<ByDistance, false>(current, current_dist, q, k, ef, KeyFilter{});
  }

  using Entry = std::pair<float, tableint>;
  // The library's own order of its unfiltered heaps: by distance alone.
  struct ByDistance {
    bool operator()(const Entry& a, const Entry& b) const { return a.first < b.first; }
  };

  // The cache lines a stored vector spans, asked for ahead of its
  // distance, so that they are fetched side by side rather than one after
  // another; of a long vector only its first lines: a node's neighbours
  // fetched whole would overflow the first-level cache before their
  // distances read them, and the processor's stream prefetcher follows a
  // vector read from its start.
  void prefetch_vector(const Graph& g, tableint id) const {
    const char* at = g.getDataByInternalId(id);
    const auto first = reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63};
    const auto end = std::min(reinterpret_cast<std::uintptr_t>(at) + codec.data_size(),
                              first + kPrefetchLines * 64);
    for (std::uintptr_t line = first; line < end; line += 64)
      _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
  }

  template <typename Order, bool Filtered>
  GraphHits base_layer(tableint entry, float entry_dist, const void* q, std::size_t k,
                       std::size_t ef, const KeyFilter& admit) const {
    const Graph& g = *graph;
    std::priority_queue<Entry, std::vector<Entry>, Order> top;   // worst admitted on top
    std::priority_queue<Entry, std::vector<Entry>, Order> next;  // nearest unexplored on top
    hnswlib::VisitedList* visited = g.visited_list_pool_->getFreeVisitedList();
    hnswlib::vl_type* mass = visited->mass;
    const auto tag = visited->curV;
    float bound;
    if (!Filtered || admit(g.getExternalLabel(entry))) {
      top.emplace(entry_dist, entry);
      bound = entry_dist;
      next.emplace(-entry_dist, entry);
    } else {
      bound = std::numeric_limits<float>::max();
      next.emplace(-bound, entry);
    }
    mass[entry] = tag;
    std::vector<tableint> unseen(g.maxM0_);
    while (!next.empty()) {
      const Entry here = next.top();
      // Unfiltered, the library stops at the first candidate beyond the
      // bound; filtered, only once the result is full.
      if (-here.first > bound && (!Filtered || top.size() == ef)) break;
      next.pop();
      const auto* list = reinterpret_cast<const char*>(g.get_linklist0(here.second));
      const unsigned short n = list_count(list);
      const auto* ids = reinterpret_cast<const tableint*>(list + sizeof(linklistsizeint));
      // The neighbours not seen yet, all asked of memory before the first
      // distance, so that their fetches overlap instead of each waiting on
      // the one before. Marking them first changes nothing: a list names a
      // vector once.
      if (n > unseen.size()) unseen.resize(n);
      std::size_t fresh = 0;
      for (unsigned short i = 0; i < n; ++i) {
        const tableint id = ids[i];
        if (mass[id] == tag) continue;
        mass[id] = tag;
        unseen[fresh++] = id;
        prefetch_vector(g, id);
      }
      for (std::size_t i = 0; i < fresh; ++i) {
        const tableint id = unseen[i];
        const float d = g.fstdistfunc_(q, g.getDataByInternalId(id), g.dist_func_param_);
        if (top.size() < ef || bound > d) {
          next.emplace(-d, id);
          _mm_prefetch(g.data_level0_memory_ + next.top().second * g.size_data_per_element_ +
                           g.offsetLevel0_,
                       _MM_HINT_T0);
          if (!Filtered || admit(g.getExternalLabel(id))) top.emplace(d, id);
          if (top.size() > ef) top.pop();
          if (!top.empty()) bound = top.top().first;
        }
      }
    }
    g.visited_list_pool_->releaseVisitedList(visited);
    while (top.size() > k) top.pop();
    GraphHits out(top.size());
    for (std::size_t i = top.size(); i-- > 0;) {
      out[i] = {g.getExternalLabel(top.top().second), top.top().first};
      top.pop();
    }
    // Equal distances leave the heap in its own order; the library hands
    // its hits over through a heap of (distance, key), so ties go by key.
    if constexpr (!Filtered)
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
    return out;
  }
};

HnswIndex::HnswIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HnswIndex::~HnswIndex() = default;

Result<std::unique_ptr<HnswIndex>> HnswIndex::create(const GraphSettings& settings) {
  auto impl = std::make_unique<Impl>(settings);
  // One link per node gives a level factor of 1 / log(1): no graph.
  if (impl->settings.connectivity < 2)
    return fail(library_error("index creation", "connectivity must be at least 2"));
  return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(impl)));
}

Status HnswIndex::reserve(std::size_t capacity) {
  try {
    if (!impl_->graph) {
      impl_->graph = std::make_unique<Graph>(&impl_->space, std::max<std::size_t>(capacity, 1),
                                             impl_->settings.connectivity,
                                             impl_->settings.build_expansion, kLevelSeed);
      impl_->graph->setEf(impl_->settings.search_expansion);
    } else if (capacity > impl_->graph->max_elements_) {
      impl_->graph->resizeIndex(capacity);
    }
  } catch (const std::exception& e) {
    return fail(library_error("index reserve", e.what()));
  } catch (...) {
    return fail(library_error("index reserve", "unknown failure"));
  }
  return {};
}

Status HnswIndex::add(std::uint64_t key, const float* values) {
  if (impl_->codec.precision() == config::StoragePrecision::Binary)
    return fail(library_error("index add", "a binary index takes packed bits"));
  std::vector<char> buf(impl_->codec.data_size());
  if (!impl_->codec.encode(values, buf.data())) impl_->non_finite.push_back(key);
  return add_encoded(key, buf.data());
}

Status HnswIndex::add_bits(std::uint64_t key, const std::uint8_t* bits) {
  if (impl_->codec.precision() != config::StoragePrecision::Binary)
    return fail(library_error("index add", "only a binary index takes packed bits"));
  std::vector<char> buf(impl_->codec.data_size());
  impl_->codec.encode_bits(bits, buf.data());
  return add_encoded(key, buf.data());
}

Status HnswIndex::add_encoded(std::uint64_t key, const void* stored) {
  if (!impl_->graph || impl_->graph->cur_element_count >= impl_->graph->max_elements_) {
    const std::size_t now = impl_->graph ? impl_->graph->max_elements_ : 0;
    if (auto r = reserve(std::max<std::size_t>(now * 2, 16)); !r) return r;
  }
  try {
    impl_->graph->addPoint(stored, static_cast<labeltype>(key));
  } catch (const std::exception& e) {
    return fail(library_error("index add", e.what()));
  } catch (...) {
    return fail(library_error("index add", "unknown failure"));
  }
  return {};
}

Result<GraphHits> HnswIndex::search(const void* query, std::size_t count,
                                    const KeyFilter* filter) const {
  const Graph* g = impl_->graph.get();
  if (!g || g->cur_element_count == 0 || count == 0) return GraphHits{};
  count = std::min(count, g->cur_element_count);
  const std::vector<char> q = impl_->encoded(query);
  try {
    return impl_->walk(q.data(), count, filter);
  } catch (const std::exception& e) {
    return fail(library_error("index search", e.what()));
  } catch (...) {
    return fail(library_error("index search", "unknown failure"));
  }
}

Result<std::optional<std::vector<float>>> HnswIndex::get(std::uint64_t key) const {
  if (impl_->codec.precision() != config::StoragePrecision::F32)
    return fail(library_error("index get", "only an f32 index holds its vectors exactly"));
  const Graph* g = impl_->graph.get();
  if (!g) return std::optional<std::vector<float>>{};
  auto found = g->label_lookup_.find(static_cast<labeltype>(key));
  if (found == g->label_lookup_.end()) return std::optional<std::vector<float>>{};
  return std::optional<std::vector<float>>(
      impl_->codec.decode_f32(g->getDataByInternalId(found->second)));
}

std::size_t HnswIndex::count(std::uint64_t key) const {
  const Graph* g = impl_->graph.get();
  return g && g->label_lookup_.contains(static_cast<labeltype>(key)) ? 1 : 0;
}

std::uint64_t HnswIndex::dimensions() const {
  return impl_->settings.dimensions;
}
config::StoragePrecision HnswIndex::precision() const {
  return impl_->settings.precision;
}
std::size_t HnswIndex::size() const {
  return impl_->graph ? impl_->graph->cur_element_count : 0;
}
const std::vector<std::uint64_t>& HnswIndex::non_finite_keys() const {
  return impl_->non_finite;
}
void HnswIndex::set_search_expansion(std::size_t ef) {
  impl_->settings.search_expansion = ef == 0 ? kDefaultSearchExpansion : ef;
  if (impl_->graph) impl_->graph->setEf(impl_->settings.search_expansion);
}

std::size_t HnswIndex::memory_bytes() const {
  const Graph* g = impl_->graph.get();
  if (!g) return 0;
  std::size_t bytes = g->max_elements_ * g->size_data_per_element_;
  for (std::size_t i = 0; i < g->cur_element_count; ++i)
    bytes += static_cast<std::size_t>(g->element_levels_[i]) * g->size_links_per_element_;
  return bytes;
}

Status HnswIndex::save(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto failed = [&] {
    return fail(library_error(fmt::format("save of index {}", path.string()),
                              std::strerror(errno ? errno : EIO)));
  };
  if (!out) return failed();
  std::vector<std::uint64_t> non_finite = impl_->non_finite;
  std::sort(non_finite.begin(), non_finite.end());
  out.write(kMagic, sizeof kMagic);
  put(out, kFormatVersion);
  put(out, kind_code(impl_->settings.precision));
  put(out, static_cast<std::uint64_t>(impl_->settings.dimensions));
  put(out, static_cast<std::uint64_t>(size()));
  put(out, static_cast<std::uint64_t>(non_finite.size()));
  for (std::uint64_t k : non_finite) put(out, k);

  // The graph as the library serialises it, sized to what it holds.
  Graph empty(&impl_->space, 1, impl_->settings.connectivity, impl_->settings.build_expansion,
              kLevelSeed);
  const Graph& g = impl_->graph ? *impl_->graph : empty;
  put(out, g.offsetLevel0_);
  put(out, g.cur_element_count);  // max_elements: no room beyond the vectors
  put(out, g.cur_element_count);
  put(out, g.size_data_per_element_);
  put(out, g.label_offset_);
  put(out, g.offsetData_);
  put(out, g.maxlevel_);
  put(out, g.enterpoint_node_);
  put(out, g.maxM_);
  put(out, g.maxM0_);
  put(out, g.M_);
  put(out, g.mult_);
  put(out, g.ef_construction_);
  out.write(g.data_level0_memory_,
            static_cast<std::streamsize>(g.cur_element_count * g.size_data_per_element_));
  for (std::size_t i = 0; i < g.cur_element_count; ++i) {
    const unsigned int size =
        g.element_levels_[i] > 0
            ? static_cast<unsigned int>(g.size_links_per_element_ * g.element_levels_[i])
            : 0u;
    put(out, size);
    if (size) out.write(g.linkLists_[i], size);
  }
  out.flush();
  if (!out) return failed();
  return {};
}

Result<std::unique_ptr<HnswIndex>> HnswIndex::load(const std::filesystem::path& path,
                                                   const GraphSettings& settings,
                                                   std::uint64_t expected_count) {
  const std::string name = path.string();
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return fail(library_error(fmt::format("load of index {}", name), std::strerror(errno)));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
      return fail(library_error(fmt::format("load of index {}", name), std::strerror(errno)));
  }
  auto impl = std::make_unique<Impl>(settings);
  if (impl->settings.connectivity < 2) impl->settings.connectivity = kDefaultConnectivity;
  Reader r(bytes, name);

  // Our header: what the file is, checked before anything of the payload.
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return fail(TavroError::IncompatibleFormat{
        "ann-index",
        fmt::format("header {} in {}", hex(std::string_view(bytes).substr(0, sizeof kMagic)), name),
        std::string(kFormatName)});
  (void)r.take(sizeof kMagic, "the header");
  auto version = r.pod<std::uint32_t>("the header");
  if (!version) return fail(std::move(version.error()));
  if (*version != kFormatVersion)
    return fail(TavroError::IncompatibleFormat{
        "ann-index", fmt::format("version {} in {}", *version, name), std::string(kFormatName)});
  auto kind = r.pod<std::uint32_t>("the header");
  auto dims = r.pod<std::uint64_t>("the header");
  auto count = r.pod<std::uint64_t>("the header");
  auto non_finite_count = r.pod<std::uint64_t>("the header");
  if (!kind) return fail(std::move(kind.error()));
  if (!dims) return fail(std::move(dims.error()));
  if (!count) return fail(std::move(count.error()));
  if (!non_finite_count) return fail(std::move(non_finite_count.error()));
  if (*kind != kind_code(settings.precision))
    return fail(TavroError::IncompatibleFormat{
        "ann-index-precision",
        *kind < 4 ? std::string(config::as_str(static_cast<config::StoragePrecision>(*kind)))
                  : fmt::format("scalar kind {}", *kind),
        std::string(config::as_str(settings.precision))});
  if (*dims != settings.dimensions || *count != expected_count)
    return fail(r.inconsistent(
        fmt::format("its header names {} vectors of width {}, the bundle {} of width {}", *count,
                    *dims, expected_count, settings.dimensions)));
  if (*non_finite_count > *count || *non_finite_count > r.left() / sizeof(std::uint64_t))
    return fail(r.inconsistent(fmt::format("{} non-finite keys", *non_finite_count)));
  for (std::uint64_t i = 0; i < *non_finite_count; ++i) {
    auto key = r.pod<std::uint64_t>("the non-finite keys");
    if (!key) return fail(std::move(key.error()));
    if (*key >= *count || (!impl->non_finite.empty() && *key <= impl->non_finite.back()))
      return fail(r.inconsistent(fmt::format("non-finite key {}", *key)));
    impl->non_finite.push_back(*key);
  }

  // The library's header, checked against ours and against the graph a
  // fresh index of these settings lays out.
  GraphHeader h{};
  {
    auto take = [&](auto& field) -> Status {
      auto v = r.pod<std::remove_reference_t<decltype(field)>>("the graph header");
      if (!v) return fail(std::move(v.error()));
      field = *v;
      return {};
    };
    for (Status st :
         {take(h.offset_level0), take(h.max_elements), take(h.count), take(h.size_per_element),
          take(h.label_offset), take(h.offset_data), take(h.max_level), take(h.entry_point),
          take(h.max_m), take(h.max_m0), take(h.m), take(h.mult), take(h.ef_construction)})
      if (!st) return fail(std::move(st.error()));
  }
  if (h.count != *count || h.count >= std::numeric_limits<tableint>::max())
    return fail(
        r.inconsistent(fmt::format("the graph holds {} vectors, the header {}", h.count, *count)));
  if (h.m < 2 || h.m > 10000 || h.max_m != h.m || h.max_m0 != 2 * h.m)
    return fail(r.inconsistent(fmt::format("connectivity {} ({} / {})", h.m, h.max_m, h.max_m0)));
  const std::size_t links0 = h.max_m0 * sizeof(tableint) + sizeof(linklistsizeint);
  const std::size_t links = h.max_m * sizeof(tableint) + sizeof(linklistsizeint);
  const std::size_t data_size = impl->codec.data_size();
  if (h.offset_level0 != 0 || h.offset_data != links0 || h.label_offset != links0 + data_size ||
      h.size_per_element != links0 + data_size + sizeof(labeltype))
    return fail(r.inconsistent("the graph's element layout does not fit its vectors"));
  const std::size_t n = h.count;
  if (n > 0 && (h.max_level < 0 || h.max_level > 64 || h.entry_point >= n))
    return fail(
        r.inconsistent(fmt::format("entry point {} at level {}", h.entry_point, h.max_level)));
  if (r.left() / h.size_per_element < n) return fail(r.torn("the graph's vectors"));
  auto level0 = r.take(n * h.size_per_element, "the graph's vectors");
  if (!level0) return fail(std::move(level0.error()));
  std::vector<int> levels(n, 0);
  std::vector<std::string_view> upper(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto size = r.pod<unsigned int>("the graph's links");
    if (!size) return fail(std::move(size.error()));
    if (*size % links != 0 || *size / links > static_cast<unsigned>(h.max_level))
      return fail(r.inconsistent(fmt::format("links of vector {}", i)));
    auto list = r.take(*size, "the graph's links");
    if (!list) return fail(std::move(list.error()));
    levels[i] = static_cast<int>(*size / links);
    upper[i] = *list;
  }
  if (r.left() != 0) return fail(r.inconsistent(fmt::format("{} bytes after the graph", r.left())));
  // Every link names a vector of the graph that lives on that level, and
  // every label is a key of the bundle, once.
  std::vector<bool> seen(n, false);
  auto check_list = [&](const char* list, std::size_t cap, int level) -> bool {
    const unsigned short k = list_count(list);
    if (k > cap) return false;
    const auto* ids = reinterpret_cast<const tableint*>(list + sizeof(linklistsizeint));
    for (unsigned short j = 0; j < k; ++j) {
      tableint id;
      std::memcpy(&id, ids + j, sizeof id);
      if (id >= n || levels[id] < level) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char* element = level0->data() + i * h.size_per_element;
    if (!check_list(element, h.max_m0, 0))
      return fail(r.inconsistent(fmt::format("level-0 links of vector {}", i)));
    for (int l = 1; l <= levels[i]; ++l)
      if (!check_list(upper[i].data() + (l - 1) * links, h.max_m, l))
        return fail(r.inconsistent(fmt::format("level-{} links of vector {}", l, i)));
    labeltype label;
    std::memcpy(&label, element + h.label_offset, sizeof label);
    if (label >= n || seen[label])
      return fail(r.inconsistent(fmt::format("label {} of vector {}", label, i)));
    seen[label] = true;
  }
  if (n > 0 && levels[h.entry_point] != h.max_level)
    return fail(r.inconsistent("the entry point is not on the top level"));

  // Consistent: the graph is rebuilt from the checked bytes.
  try {
    auto g = std::make_unique<Graph>(&impl->space, std::max<std::size_t>(n, 1), h.m,
                                     h.ef_construction, kLevelSeed);
    if (g->size_data_per_element_ != h.size_per_element || g->size_links_per_element_ != links)
      return fail(r.inconsistent("the graph's element layout differs from this build's"));
    std::memcpy(g->data_level0_memory_, level0->data(), n * h.size_per_element);
    for (std::size_t i = 0; i < n; ++i) {
      g->element_levels_[i] = levels[i];
      g->linkLists_[i] = nullptr;
      if (levels[i] > 0) {
        g->linkLists_[i] = static_cast<char*>(std::malloc(upper[i].size()));
        if (!g->linkLists_[i]) {
          g->cur_element_count = i;
          throw std::runtime_error("Not enough memory: the graph's links");
        }
        std::memcpy(g->linkLists_[i], upper[i].data(), upper[i].size());
      }
      g->cur_element_count = i + 1;
      g->label_lookup_[g->getExternalLabel(static_cast<tableint>(i))] = static_cast<tableint>(i);
      if (g->isMarkedDeleted(static_cast<tableint>(i))) ++g->num_deleted_;
    }
    g->cur_element_count = n;
    g->maxlevel_ = n > 0 ? h.max_level : -1;
    g->enterpoint_node_ = n > 0 ? h.entry_point : static_cast<tableint>(-1);
    g->setEf(impl->settings.search_expansion);
    impl->graph = std::move(g);
  } catch (const std::exception& e) {
    return fail(library_error(fmt::format("load of index {}", name), e.what()));
  } catch (...) {
    return fail(library_error(fmt::format("load of index {}", name), "unknown failure"));
  }
  return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(impl)));
}

}  // namespace tavro::index
