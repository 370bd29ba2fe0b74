#pragma once

// HTTP status codes as this system's texts show them: the code and its
// standard reason phrase.

#include <string>
#include <string_view>

namespace tavro::model {

// "Service Unavailable"; "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(long status);
// "503 Service Unavailable".
std::string http_status_text(long status);

}  // namespace tavro::model
