// Files and processes for the tools: a whole file read or written at once, a program found
// in PATH, run to its end with its output collected, or started in a session of its own and
// left running. Nothing here knows of servers or labs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The whole content of the file at `path`, or nothing when it cannot be read.
std::optional<std::string> readText(const std::filesystem::path& path);

// Writes `text` to `path`, replacing it; the error's text, or nothing on success.
std::optional<std::string> writeText(const std::filesystem::path& path, std::string_view text);

// The arguments of `args` as execv takes them, ending in a null pointer; they point into
// `args`, which must outlive them.
std::vector<char*> argvOf(std::vector<std::string>& args);

// The first executable `name` in PATH or in the system folders (/usr/sbin, /sbin,
// /usr/bin), else `name` itself.
std::string findTool(std::string_view name);

struct CommandRun {
  int status = -1;     // the exit status, -1 when it could not run or was killed
  std::string output;  // standard output and error together
};

// Runs `args` (its program looked up with findTool) to its end, its input /dev/null, its
// output collected in an unnamed file (a program that leaves a daemon behind would keep a
// pipe open). A program that cannot be run exits with 127 and says so in the output.
CommandRun runCommand(std::vector<std::string> args);

// Starts `args` in a session of its own, output to `log`, and returns at once: the child's
// id, or -1 with errno telling why. A program named without a '/' is looked up with
// findTool. With `holdInput` its input is a pipe that it holds open itself, so that a
// program reading commands from its input never sees the end of it; else it is /dev/null.
// A non-empty `workDir` is the child's working directory, entered before `log` is opened,
// so a relative `log` lies in it. `execFailedNote`, when not empty, is written to the log
// if the program cannot be run.
pid_t startDetached(std::vector<std::string> args, const std::filesystem::path& log, bool holdInput,
                    const std::filesystem::path& workDir = {},
                    std::string_view execFailedNote = {});

}  // namespace tools
