// What a binary says of its own build: the commit its sources were checked out at. The
// definition is written at build time (cmake/Revision.cmake), so that every program and test
// of one build tree names the same commit.
#pragma once

#include <string_view>

namespace server {

// The commit the sources were checked out at, as git abbreviates it (12 hex digits); "unknown"
// for sources built outside a git checkout.
std::string_view buildRevision();

}  // namespace server
