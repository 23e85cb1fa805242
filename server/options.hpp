// The command line of p2p-server. Without arguments it serves; the few options exist for an
// operator and never change what a serving process does.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace server {

enum class Mode {
  serve,        // no arguments: run the server
  checkConfig,  // --check-config: read ./config.json, print it or why not, exit
  version,      // --version
  help,         // --help, -h
  usageError,   // anything else
};

struct Invocation {
  Mode mode = Mode::serve;
  std::string unknown;  // the first argument not understood, for a usage error
};

// What the arguments after the program's name ask for. One option at most; anything else,
// or more than one, is a usage error naming the first argument it cannot take.
Invocation parseArguments(std::span<const std::string_view> args);

// The usage text, ending with a newline.
std::string_view usageText();

}  // namespace server
