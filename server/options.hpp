// The command line of p2p-server. Without arguments it serves; the few options exist for an
// operator and never change what a serving process does, but for where its log goes.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace server {

enum class Mode {
  serve,        // no arguments, or --log PATH: run the server
  checkConfig,  // --check-config: read ./config.json, print it or why not, exit
  version,      // --version
  help,         // --help, -h
  usageError,   // anything else
};

// The log's file, relative to the working directory, when --log gives none.
inline constexpr std::string_view kDefaultLogPath = "logfile.txt";
// --log's name for standard output, for a server whose output something else collects.
inline constexpr std::string_view kLogToStandardOutput = "-";

struct Invocation {
  Mode mode = Mode::serve;
  std::string unknown;  // the first argument not understood, for a usage error
  std::string logPath{kDefaultLogPath};  // serve: where the log goes
};

// What the arguments after the program's name ask for. One option at most (--log and its
// PATH counting as one); anything else, or more than one, is a usage error naming the first
// argument it cannot take ("--log" itself when its PATH is missing or empty).
Invocation parseArguments(std::span<const std::string_view> args);

// The usage text, ending with a newline.
std::string_view usageText();

}  // namespace server
