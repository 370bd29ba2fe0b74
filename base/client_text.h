#pragma once

// The text of an error as it leaves for a client.
//
// An error's display text is written for the server's log. What a client is
// shown of it never shows the server's inside: no stack trace (the engine
// appends one to its internal errors, naming the server's libraries), no
// path of a directory of the server's own, and no advice that points at the
// engine's internals a client cannot use (its system catalog views, settings
// client SQL may not change). Every door through which errors leave for
// clients (the Flight SQL status, the gRPC status mapping) passes the text
// through client_text; the log keeps the whole.

#include <string>
#include <string_view>

namespace tavro {

// A directory of the server's own (the result root, the staging area, the
// artifact directory, the server user's home): shown to clients as
// kServerPathText wherever a text names it. Only absolute paths longer than
// "/" are taken. Safe to call from any thread.
void add_server_path(std::string path);
inline constexpr std::string_view kServerPathText = "<server path>";

// The text with the stack trace, the server's paths and the engine's
// internal advice removed.
std::string client_text(std::string_view text);

}  // namespace tavro
