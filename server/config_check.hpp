// What --check-config adds to decoding: whether the server would start with a decoded
// configuration, so that a check that passes means a server that starts, and which keys of
// the file the server does not know.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.hpp"

namespace server {

// Why the server would refuse to start with `config`, in words ("key \"port\" holds
// \"99999\": invalid port"), or nothing when it would start: the port text must be a
// number from 0 to 65535 or a service name the system knows, a metrics address must be
// HOST:PORT with a numeric port and a host that resolves. Listens on nothing; the port
// being free is not checked.
std::optional<std::string> startRefusal(const Configuracion& config);

// Why start-up could not open the store file `path`, judged without opening or creating
// anything: the name is empty; there is no file, and the folder where start-up would
// create it is missing, is no folder or cannot be written in; or the file cannot be
// written. Nothing when start-up would go on to open it; what the file holds is for
// nodes::Store::count to judge.
std::optional<std::string> storePlaceRefusal(const std::string& path);

// A line for each of a file's top-level `keys` that names no row of the key table, exactly
// or ignoring ASCII case, each spelling once, in the file's order:
// `key "peer" is not known; did you mean "peers"?`, naming the row nearest to it when at
// most kSuggestionDistance edits (insertions, deletions, substitutions, ignoring ASCII
// case) away, the first of the table's order among equals; without the question when
// none is that near.
std::vector<std::string> unknownKeyNotes(std::span<const std::string> keys);
inline constexpr std::size_t kSuggestionDistance = 2;

}  // namespace server
