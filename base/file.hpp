// Reading a whole file.
#pragma once

#include <string>

#include "base/result.hpp"

namespace base {

// The whole content of the file at `path`. Fails at "open" or "read" with the system's
// error, or with not_enough_memory when the content does not fit in memory.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace base
