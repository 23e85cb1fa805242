// What --check-config adds to decoding: whether the server would start with a decoded
// configuration, so that a check that passes means a server that starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace server {

// Why the server would refuse to start with `config`, in words ("key \"port\" holds
// \"99999\": invalid port"), or nothing when it would start: the port text must be a
// number from 0 to 65535 or a service name the system knows, a metrics address must be
// HOST:PORT with a numeric port and a host that resolves. Listens on nothing; the port
// being free is not checked.
std::optional<std::string> startRefusal(const Configuracion& config);

}  // namespace server
