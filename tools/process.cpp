#include "tools/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/file.hpp"
#include "base/unique_fd.hpp"

namespace tools {

namespace fs = std::filesystem;

std::optional<std::string> readText(const fs::path& path) {
  base::Result<std::string> text = base::readFile(path.string());
  if (!text) return std::nullopt;
  return std::move(text.value());
}

std::optional<std::string> writeText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // The stream stays failed after a failed open, write or close, so one test after close covers
  // all three, including buffered text that only close tried to write out.
  if (!out) return "cannot write " + path.string();
  return std::nullopt;
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

std::string findTool(std::string_view name) {
  const char* searchPath = std::getenv("PATH");
  std::string folders = std::string(searchPath ? searchPath : "") + ":/usr/sbin:/sbin:/usr/bin";
  std::string_view rest = folders;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry in PATH conventionally means the current folder; here it is passed over.
    if (entry.empty()) continue;
    fs::path candidate = fs::path(entry) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::string(name);
}

CommandRun runCommand(std::vector<std::string> args) {
  CommandRun ran;
  args[0] = findTool(args[0]);
  std::vector<char*> argv = argvOf(args);
  base::UniqueFd output(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!output) {
    ran.output = "cannot make a temporary file: " + std::string(std::strerror(errno));
    return ran;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ran.output = "fork failed: " + std::string(std::strerror(errno));
    return ran;
  }
  if (pid == 0) {
    int input = ::open("/dev/null", O_RDONLY);
    if (input < 0) ::_exit(127);
    ::dup2(input, STDIN_FILENO);
    ::dup2(output.get(), STDOUT_FILENO);
    ::dup2(output.get(), STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::lseek(output.get(), 0, SEEK_SET);
  // The child wrote through copies of this descriptor, which share its file offset, so without the
  // seek back to 0 reading would begin at the end of the output and find nothing.
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(output.get(), buffer, sizeof buffer)) > 0) {
    ran.output.append(buffer, static_cast<std::size_t>(n));
  }
  if (ran.status == 127 && ran.output.empty()) ran.output = "cannot run " + args[0];
  return ran;
}

pid_t startDetached(std::vector<std::string> args, const fs::path& log, bool holdInput,
                    const fs::path& workDir, std::string_view execFailedNote) {
  // Everything the child needs is made before fork: after it only system calls run.
  if (args[0].find('/') == std::string::npos) args[0] = findTool(args[0]);
  std::vector<char*> argv = argvOf(args);
  const std::string logText = log.string();
  const std::string workDirText = workDir.string();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  if (!workDirText.empty() && ::chdir(workDirText.c_str()) != 0) ::_exit(127);
  int output = ::open(logText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (output < 0) ::_exit(127);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  int keep = 3;
  if (holdInput) {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(127);
    ::dup2(ends[0], STDIN_FILENO);
    // The write end goes to descriptor 3, which the program inherits and keeps open. This has to
    // follow the copy of ends[0] to standard input, since 3 may still be the log or the read end
    // and is overwritten here.
    if (ends[1] != 3) ::dup2(ends[1], 3);
    keep = 4;
  } else {
    int input = ::open("/dev/null", O_RDONLY);
    if (input < 0) ::_exit(127);
    ::dup2(input, STDIN_FILENO);
  }
  ::close_range(static_cast<unsigned>(keep), ~0U, 0);
  ::execv(argv[0], argv.data());
  if (!execFailedNote.empty()) {
    [[maybe_unused]] ssize_t n =
        ::write(STDERR_FILENO, execFailedNote.data(), execFailedNote.size());
  }
  ::_exit(127);
}

}  // namespace tools
