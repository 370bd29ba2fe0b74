#include "ai/model/model_source.h"

#include <filesystem>
#include <system_error>

namespace tavro::model {

namespace {

constexpr std::string_view kLocal = "local:";
constexpr std::string_view kFile = "file://";
constexpr std::string_view kHub = "hf://";
constexpr std::string_view kRemote = "remote:";

}  // namespace

ModelSource ModelSource::parse(std::string_view text) {
  if (text.starts_with(kLocal)) return local(std::string(text.substr(kLocal.size())));
  if (text.starts_with(kFile)) return local(std::string(text.substr(kFile.size())));
  if (text.starts_with(kHub)) return hugging_face(std::string(text.substr(kHub.size())));
  if (text.starts_with(kRemote)) return remote(std::string(text.substr(kRemote.size())));
  if (text.starts_with("/") || text.starts_with("./") || text.starts_with("../"))
    return local(std::string(text));
  return hugging_face(std::string(text));
}

ModelSource ModelSource::classify(std::string_view text) {
  if (text.starts_with(kRemote)) return remote(std::string(text.substr(kRemote.size())));
  if (text.starts_with("/")) {
    std::error_code ec;
    // A failed query is no error: the text is then simply not a local path.
    if (std::filesystem::exists(std::filesystem::path(text), ec) && !ec)
      return local(std::string(text));
  }
  return hugging_face(std::string(text));
}

std::string ModelSource::display() const {
  if (kind_ == Kind::Remote) return std::string(kRemote) + payload_;
  return payload_;
}

std::string_view kind_name(ModelSource::Kind kind) {
  switch (kind) {
    case ModelSource::Kind::HuggingFace: return "HuggingFace";
    case ModelSource::Kind::Local: return "Local";
    case ModelSource::Kind::Remote: return "Remote";
  }
  return "HuggingFace";
}

}  // namespace tavro::model
