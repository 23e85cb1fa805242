// The command line of p2p-server. Without arguments it serves; the few options exist for an
// operator and never change what a serving process does, but for where its configuration is
// read from and where its log goes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace server {

enum class Mode {
  serve,        // no mode option: run the server
  checkConfig,  // --check-config: read the configuration, print it or why not, exit
  backup,       // --backup PATH: copy the configured store to PATH, exit
  version,      // --version
  help,         // --help, -h
  usageError,   // anything else
};

// The configuration file read when --config names none.
inline constexpr std::string_view kDefaultConfigPath = "./config.json";
// The log's file, relative to the working directory, when --log gives none.
inline constexpr std::string_view kDefaultLogPath = "logfile.txt";
// --log's name for standard output, for a server whose output something else collects.
inline constexpr std::string_view kLogToStandardOutput = "-";

struct Invocation {
  Mode mode = Mode::serve;
  std::string problem;                                       // for a usage error, in words
  std::string configPath = std::string(kDefaultConfigPath);  // --config PATH
  std::string logPath{kDefaultLogPath};                      // --log PATH: serve only
  std::string backupPath = {};                               // --backup PATH
};

// What the arguments after the program's name ask for: at most one mode option, and each
// option that takes a value at most once, with its value in the next argument (a mode may
// take one too: --backup PATH); an option for serving only (--log) goes with no mode option.
// Anything else is a usage error that names the first argument it cannot take.
Invocation parseArguments(std::span<const std::string_view> args);

// The usage text, ending with a newline; its paragraph names the keys whose change a reload
// applies, from the key table.
std::string usageText();

// The text of --help, ending with a newline: the usage text, the files a server uses, the
// signals it takes and its exit status, then the keys of the
// configuration file and the members of "limits" from the key table, each with what it
// takes, its default, whether a change needs a restart and its line of help, in lines of at
// most kHelpWidth characters (but for a word longer than a line).
std::string helpText();
inline constexpr std::size_t kHelpWidth = 84;

}  // namespace server
