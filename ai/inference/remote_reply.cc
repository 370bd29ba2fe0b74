// Reading an embeddings reply: its bytes as text, then the text as an
// EmbeddingResponse, read in one pass of nlohmann's SAX interface straight
// into vectors (no document tree: a reply of tens of thousands of numbers
// costs one allocation per vector).

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/inference/remote_backend.h"
#include "base/utf8.h"

namespace tavro::inference {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Well-formed UTF-8, every malformed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text) {
  // Replies are mostly ASCII digits: one plain pass settles those.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    if (decode_utf8_at(text, i, len)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += 1;
    }
  }
  return out;
}

struct IconvClose {
  iconv_t cd;
  ~IconvClose() { iconv_close(cd); }
};

std::expected<std::string, std::string> convert(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    return std::unexpected(
        fmt::format("the charset `{}` is not one this host can decode", charset));
  IconvClose guard{cd};
  std::string out;
  char buf[16384];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof(buf);
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out.append(kReplacement);
    if (errno == EINVAL) break;  // a sequence cut off at the end
    ++in;
    --in_left;
  }
  return sanitize_utf8(out);
}

// --- the reply record --------------------------------------------------

std::string describe_number(std::string_view kind, std::string_view text) {
  return fmt::format("{} `{}`", kind, text);
}

class ReplyReader {
 public:
  using json = nlohmann::json;

  // Values are described only when refused: a reply holds tens of
  // thousands of numbers.
  bool null() {
    return scalar([] { return std::string("unit value"); });
  }
  bool boolean(bool v) {
    return scalar([v] { return fmt::format("boolean `{}`", v); });
  }
  bool number_integer(json::number_integer_t v) {
    return number(static_cast<double>(v), false, 0,
                  [v] { return describe_number("integer", std::to_string(v)); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return number(static_cast<double>(v), true, v,
                  [v] { return describe_number("integer", std::to_string(v)); });
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    return number(v, false, 0, [&text] { return describe_number("floating point", text); });
  }
  bool string(json::string_t& v) {
    return scalar([&v] { return fmt::format("string \"{}\"", v); });
  }
  bool binary(json::binary_t&) {
    return scalar([] { return std::string("byte array"); });
  }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (expect_) {
      case Expect::Response:
        state_.push_back(State::ResponseObject);
        expect_ = Expect::None;
        return true;
      case Expect::Datum:
        data_.emplace_back();
        seen_embedding_ = seen_index_ = false;
        state_.push_back(State::DatumObject);
        expect_ = Expect::None;
        return true;
      default: return refuse_shape("map");
    }
  }
  bool end_object() {
    if (skip_depth_ > 0) return end_skipped();
    const State s = state_.back();
    state_.pop_back();
    if (s == State::ResponseObject) {
      if (!seen_data_) return fail("missing field `data`");
      return true;
    }
    // A datum.
    if (!seen_embedding_) return fail("missing field `embedding`");
    if (!seen_index_) return fail("missing field `index`");
    expect_ = Expect::Datum;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (expect_) {
      case Expect::Response:
        // The positional form: [data].
        state_.push_back(State::ResponseArray);
        response_elements_ = 0;
        expect_ = Expect::Data;
        return true;
      case Expect::Data:
        state_.push_back(State::DataArray);
        expect_ = Expect::Datum;
        return true;
      case Expect::Embedding:
        state_.push_back(State::EmbeddingArray);
        expect_ = Expect::Component;
        return true;
      default: return refuse_shape("sequence");
    }
  }
  bool end_array() {
    if (skip_depth_ > 0) return end_skipped();
    const State s = state_.back();
    state_.pop_back();
    switch (s) {
      case State::ResponseArray:
        if (response_elements_ != 1) return wrong_length(response_elements_);
        return true;
      case State::DataArray:
        seen_data_ = true;
        after_value();
        return true;
      case State::EmbeddingArray: after_value(); return true;
      default: return true;
    }
  }
  bool key(json::string_t& k) {
    if (state_.back() == State::ResponseObject) {
      if (k == "data") {
        if (seen_data_) return fail("duplicate field `data`");
        expect_ = Expect::Data;
      } else {
        expect_ = Expect::Skip;
      }
      return true;
    }
    if (k == "embedding") {
      if (seen_embedding_) return fail("duplicate field `embedding`");
      seen_embedding_ = true;
      expect_ = Expect::Embedding;
    } else if (k == "index") {
      if (seen_index_) return fail("duplicate field `index`");
      seen_index_ = true;
      expect_ = Expect::Index;
    } else {
      expect_ = Expect::Skip;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  std::string error_;
  std::vector<EmbeddingDatum> data_;

 private:
  enum class State : std::uint8_t {
    ResponseObject,
    ResponseArray,
    DataArray,
    DatumObject,
    EmbeddingArray
  };
  enum class Expect : std::uint8_t {
    None,
    Response,
    Data,
    Datum,
    Embedding,
    Component,
    Index,
    Skip
  };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool refuse(std::string_view found) {
    switch (expect_) {
      case Expect::Response:
        return fail(fmt::format("invalid type: {}, expected struct EmbeddingResponse", found));
      case Expect::Data:
      case Expect::Embedding:
        return fail(fmt::format("invalid type: {}, expected a sequence", found));
      case Expect::Datum:
        return fail(fmt::format("invalid type: {}, expected struct EmbeddingDatum", found));
      case Expect::Component: return fail(fmt::format("invalid type: {}, expected f32", found));
      case Expect::Index: return fail(fmt::format("invalid type: {}, expected u64", found));
      default: return fail(fmt::format("invalid type: {}", found));
    }
  }
  bool refuse_shape(std::string_view found) {
    if (expect_ == Expect::Skip) {
      skip_depth_ = 1;
      return true;
    }
    return refuse(found);
  }
  bool wrong_length(std::size_t n) {
    return fail(
        fmt::format("invalid length {}, expected struct EmbeddingResponse with 1 element", n));
  }
  // A value of the current position ended.
  void after_value() {
    if (state_.empty()) return;
    switch (state_.back()) {
      case State::ResponseArray:
        ++response_elements_;
        expect_ = Expect::Skip;  // refused at the array's end when it has more
        break;
      case State::DataArray: expect_ = Expect::Datum; break;
      case State::EmbeddingArray: expect_ = Expect::Component; break;
      default: expect_ = Expect::None; break;
    }
  }
  bool end_skipped() {
    if (--skip_depth_ == 0) after_value();
    return true;
  }
  template <typename Describe>
  bool scalar(const Describe& describe) {
    if (skip_depth_ > 0) return true;
    if (expect_ == Expect::Skip) {
      after_value();
      return true;
    }
    return refuse(describe());
  }
  template <typename Describe>
  bool number(double v, bool is_unsigned, std::uint64_t u, const Describe& describe) {
    if (skip_depth_ > 0) return true;
    if (expect_ == Expect::Component) {
      auto& datum = data_.back();
      const auto f = static_cast<float>(v);
      if (!std::isfinite(f) && !datum.non_finite)
        datum.non_finite = std::pair{datum.embedding.size(), v};
      datum.embedding.push_back(f);
      return true;
    }
    if (expect_ == Expect::Index) {
      if (!is_unsigned) {
        const auto found = describe();
        if (found.starts_with("integer"))
          return fail(fmt::format("invalid value: {}, expected u64", found));
        return refuse(found);
      }
      data_.back().index = u;
      expect_ = Expect::None;
      return true;
    }
    return scalar(describe);
  }

  std::vector<State> state_;
  Expect expect_ = Expect::Response;
  std::size_t skip_depth_ = 0;
  std::size_t response_elements_ = 0;
  bool seen_data_ = false;
  bool seen_embedding_ = false;
  bool seen_index_ = false;
};

}  // namespace

std::expected<std::string, std::string> decode_reply_text(
    std::string_view body, const std::optional<std::string>& charset) {
  if (body.starts_with("\xEF\xBB\xBF")) return sanitize_utf8(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return convert(body.substr(2), "UTF-16BE");
  if (body.starts_with("\xFF\xFE")) return convert(body.substr(2), "UTF-16LE");
  if (!charset) return sanitize_utf8(body);
  const auto name = lower(*charset);
  if (name == "utf-8" || name == "utf8") return sanitize_utf8(body);
  return convert(body, *charset);
}

std::expected<std::vector<EmbeddingDatum>, std::string> read_embedding_response(
    std::string_view text) {
  ReplyReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    if (reader.error_.empty()) return std::unexpected(std::string("unreadable JSON"));
    return std::unexpected(std::move(reader.error_));
  }
  return std::move(reader.data_);
}

}  // namespace tavro::inference
