#include "ai/model/testing/gguf_writer.h"

#include <fstream>
#include <stdexcept>

namespace tavro::model::testing {

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
  }
}

void put_string(std::vector<std::uint8_t>& out, const std::string& s) {
  put<std::uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

std::uint64_t elements(const std::vector<std::uint64_t>& dims) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

}  // namespace

std::uint64_t GgufBuilder::align(std::uint64_t v) const {
  return (v + alignment_ - 1) / alignment_ * alignment_;
}

std::uint64_t GgufBuilder::tensor_bytes(std::uint32_t type, std::uint64_t n) {
  switch (type) {
    case 0: return n * 4;
    case 1:
    case 30: return n * 2;
    case 2: return n / 32 * 18;
    case 3: return n / 32 * 20;
    case 6: return n / 32 * 22;
    case 7: return n / 32 * 24;
    case 8: return n / 32 * 34;
    case 9: return n / 32 * 36;
    case 10: return n / 256 * 84;
    case 11: return n / 256 * 110;
    case 12: return n / 256 * 144;
    case 13: return n / 256 * 176;
    case 14: return n / 256 * 210;
    case 15: return n / 256 * 292;
    default: throw std::invalid_argument("unknown type");
  }
}

GgufBuilder& GgufBuilder::version(std::uint32_t v) {
  version_ = v;
  return *this;
}

GgufBuilder& GgufBuilder::meta_u32(const std::string& key, std::uint32_t v) {
  put_string(meta_, key);
  put<std::uint32_t>(meta_, 4);
  put<std::uint32_t>(meta_, v);
  ++meta_count_;
  if (key == "general.alignment") alignment_ = v;
  return *this;
}

GgufBuilder& GgufBuilder::meta_string(const std::string& key, const std::string& v) {
  put_string(meta_, key);
  put<std::uint32_t>(meta_, 8);
  put_string(meta_, v);
  ++meta_count_;
  return *this;
}

GgufBuilder& GgufBuilder::tensor(GgufTestTensor t) {
  tensors_.push_back(std::move(t));
  return *this;
}

std::vector<std::uint8_t> GgufBuilder::header() const {
  std::vector<std::uint8_t> out;
  put<std::uint32_t>(out, 0x46554747);
  put<std::uint32_t>(out, version_);
  put<std::uint64_t>(out, tensors_.size());
  put<std::uint64_t>(out, meta_count_);
  out.insert(out.end(), meta_.begin(), meta_.end());
  std::uint64_t offset = 0;
  for (const auto& t : tensors_) {
    put_string(out, t.name);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) put<std::uint64_t>(out, d);
    put<std::uint32_t>(out, t.type);
    put<std::uint64_t>(out, offset);
    offset = align(offset + tensor_bytes(t.type, elements(t.dims)));
  }
  out.resize(align(out.size()), 0);
  return out;
}

std::vector<std::uint8_t> GgufBuilder::bytes() const {
  auto out = header();
  for (const auto& t : tensors_) {
    auto n = tensor_bytes(t.type, elements(t.dims));
    if (t.data.empty()) {
      out.resize(out.size() + n, 0);
    } else {
      out.insert(out.end(), t.data.begin(), t.data.end());
    }
    out.resize(align(out.size()), 0);
  }
  return out;
}

void GgufBuilder::write(const std::filesystem::path& path) const {
  auto head = header();
  std::uint64_t size = head.size();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    for (const auto& t : tensors_) {
      auto n = tensor_bytes(t.type, elements(t.dims));
      if (!t.data.empty()) {
        out.seekp(static_cast<std::streamoff>(size));
        out.write(reinterpret_cast<const char*>(t.data.data()),
                  static_cast<std::streamsize>(t.data.size()));
      }
      size = align(size + n);
    }
  }
  std::filesystem::resize_file(path, size);
}

}  // namespace tavro::model::testing
