// The command line of p2p-server: a table of options, each either a mode or a value; and
// --help's text, which lists the configuration's keys from their table.
#include "server/options.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "server/config_keys.hpp"

namespace server {
namespace {

// A serveOnly option cannot share a command line with a mode option, in either order; an anyMode
// one goes with every mode.
enum class Use { anyMode, serveOnly };

// One row of the option table. Mode::serve also means "not a mode option", so a row that leaves it
// must set `value`: parseArguments writes through that pointer without a null check. A row may
// have both, as --backup does.
struct Rule {
  std::string_view name;
  Mode mode = Mode::serve;                   // for a mode option
  // A pointer to member lets the parser store the value without knowing which field the option
  // fills.
  std::string Invocation::*value = nullptr;  // for an option that takes a value
  Use use = Use::anyMode;
};

constexpr Rule kRules[] = {
    {"--check-config", Mode::checkConfig},
    {"--backup", Mode::backup, &Invocation::backupPath},
    {"--version", Mode::version},
    {"--help", Mode::help},
    {"-h", Mode::help},
    {"--config", Mode::serve, &Invocation::configPath},
    {"--log", Mode::serve, &Invocation::logPath, Use::serveOnly},
};

// Matches the whole argument exactly, so "--config=x" finds nothing. The result points into the
// static table, so it stays valid and also identifies the option when parseArguments looks for
// repeats; null means no such option.
const Rule* findRule(std::string_view name) {
  const auto it = std::find_if(std::begin(kRules), std::end(kRules),
                               [&](const Rule& r) { return r.name == name; });
  return it == std::end(kRules) ? nullptr : it;
}

// The result is a fresh Invocation, so whatever was parsed before the error is dropped.
Invocation usageError(std::string text) { return {Mode::usageError, std::move(text)}; }

Invocation unknownArgument(std::string_view arg) {
  return usageError("unknown argument '" + std::string(arg) + "'");
}

}  // namespace

// Reads from left to right and returns at the first error. Element 0 is already treated as an
// option, so the caller must leave out the program's name. With no arguments the result is a
// default Invocation.
Invocation parseArguments(std::span<const std::string_view> args) {
  Invocation invocation;
  bool modeGiven = false;
  bool serveOnlyGiven = false;
  std::vector<const Rule*> valuesGiven;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Rule* rule = findRule(args[i]);
    if (rule == nullptr) return unknownArgument(args[i]);
    if (rule->mode != Mode::serve) {
      // A second mode is refused, and so is a mode after a serve-only option. The argument named
      // is the later of the two: "--log a --check-config" reports --check-config, while
      // "--check-config --log a" gets past here and reports --log below.
      if (modeGiven || serveOnlyGiven) return unknownArgument(args[i]);
      modeGiven = true;
      invocation.mode = rule->mode;
      // A plain mode is complete here; --backup goes on to have its value read like any other
      // option.
      if (rule->value == nullptr) continue;
    }
    if (rule->use == Use::serveOnly && modeGiven) return unknownArgument(args[i]);
    // Repeats are found by the row's address. A repeated --backup does not get this far, as the
    // mode check above stops it.
    if (std::find(valuesGiven.begin(), valuesGiven.end(), rule) != valuesGiven.end()) {
      return usageError(std::string(args[i]) + " given twice");
    }
    // The bounds test must come first, as it keeps args[i + 1] inside the span. A value that is
    // not empty is taken as it stands, even when it looks like an option.
    if (i + 1 == args.size() || args[i + 1].empty()) {
      return usageError(std::string(args[i]) + " needs a value");
    }
    valuesGiven.push_back(rule);
    serveOnlyGiven = serveOnlyGiven || rule->use == Use::serveOnly;
    // The increment steps over the value, so the loop does not look it up as an option next.
    invocation.*(rule->value) = std::string(args[++i]);
  }
  return invocation;
}

namespace {

// `words` as lines that fit kHelpWidth, the first starting with `first` spaces and the
// others with `indent`.
void appendWrapped(std::string& out, std::string_view words, std::size_t first,
                   std::size_t indent) {
  // 0 means that nothing, not even the indent, is on the current line yet.
  std::size_t column = 0;
  bool firstLine = true;
  while (!words.empty()) {
    const std::size_t space = words.find(' ');
    const std::string_view word = words.substr(0, space);
    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
    // Breaks only when the line already holds a word, so a word wider than kHelpWidth gets a line
    // of its own instead of an empty line before it. The 1 is the joining space: at column 70 an
    // 8-letter word would end at 79, and stays if kHelpWidth is at least 79.
    if (column > (firstLine ? first : indent) && column + 1 + word.size() > kHelpWidth) {
      out.append("\n");
      column = 0;
      firstLine = false;
    }
    if (column == 0) {
      column = firstLine ? first : indent;
      out.append(column, ' ');
    } else {
      out.append(" ");
      ++column;
    }
    out.append(word);
    column += word.size();
  }
  // The last line is always ended here, so callers add a newline only where they want a blank
  // line.
  out.append("\n");
}

// The options, after the usage's paragraph.
constexpr std::string_view kOptions =
    "\n"
    "  --config PATH   read the configuration from PATH instead of ./config.json, when\n"
    "                  serving, checking and backing up\n"
    "  --log PATH      append the log to PATH instead of logfile.txt (relative to the\n"
    "                  working directory); - writes it to standard output, which\n"
    "                  SIGHUP then leaves as it is. For serving only.\n"
    "  --check-config  read the configuration and print it, or why the server would not\n"
    "                  start with it, and name each key it does not know on standard\n"
    "                  error; exit 0 when it can be used, 1 otherwise. Opens no log and\n"
    "                  listens on nothing.\n"
    "  --backup PATH   copy the configured store, also while the server runs, to PATH,\n"
    "                  which must not exist, check the copy and print its counts; exit\n"
    "                  0 once the whole copy is under PATH, 1 otherwise.\n"
    "  --version       print the version and the commit it was built from, and exit\n"
    "  --help          print this text and exit\n";

// The keys whose change a reload applies, from the key table, in its order: "peers,
// forwarding or discover".
std::string reloadableKeys() {
  std::vector<std::string_view> names;
  for (const ConfigKey& key : kConfigKeys) {
    if (key.onReload == OnReload::applied) names.push_back(key.name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Of three names, the second is preceded by ", " and the last by " or "; two names get just "
    // or ", and one stands alone.
    if (i > 0) out.append(i + 1 == names.size() ? " or " : ", ");
    out.append(names[i]);
  }
  return out;
}

}  // namespace

// Only the paragraph is wrapped; kOptions is appended as it is, so its line breaks and columns are
// kept by hand.
std::string usageText() {
  std::string out(
      "usage: p2p-server [--check-config | --backup PATH | --version | --help]\n"
      "                  [--config PATH] [--log PATH]\n"
      "\n");
  appendWrapped(out,
                "Without arguments, runs one server of the file-search network in the working "
                "directory: reads ./config.json, appends its log to logfile.txt and listens on "
                "the configured port until it is stopped (SIGTERM or SIGINT; SIGHUP reopens the "
                "log and reads the configuration again, applying a change of " +
                    reloadableKeys() + ").",
                0, 0);
  out.append(kOptions);
  return out;
}

namespace {

// The files of a serving process and the heading of its signals, after the usage in --help.
constexpr std::string_view kFiles =
    "\n"
    "Files:\n"
    "  ./config.json   the configuration (--config), JSON: an object of the keys below\n"
    "  logfile.txt     the log (--log), appended to, one entry a line\n"
    "  the store       with the \"store\" key, the node table's SQLite file beside its\n"
    "                  -wal and -shm files\n"
    "\n"
    "Signals:\n";

// The SIGHUP entry's name, and the column where each entry's words start.
constexpr std::string_view kSighup = "  SIGHUP";
// 18 is the width of "  SIGTERM, SIGINT " in kStopAndExit, which is laid out by hand, so the two
// must change together.
constexpr std::size_t kSignalColumn = 18;

// After the SIGHUP entry.
constexpr std::string_view kStopAndExit =
    "  SIGTERM, SIGINT stop accepting, let the connections in flight finish for a few\n"
    "                  seconds, and exit with status 0\n"
    "\n"
    "Exit status: 0 after a stop by a signal and for --help and --version; 1 when the\n"
    "configuration, the log, the store or the listener fails at start-up, and for a\n"
    "failed --check-config or --backup; 2 when the command line is wrong.\n";

}  // namespace

// The order of the pieces matters: kFiles ends with the "Signals:" heading, the SIGHUP entry
// follows it, and kStopAndExit opens with the next signal.
std::string helpText() {
  std::string out(usageText());
  out.append(kFiles);
  // The entry's words start in the column of the others' and its name goes in front.
  std::string reload;
  // Wrapped into a string of its own, so that the entry starts at offset 0 for the replacement
  // below.
  appendWrapped(reload,
                "reopen the log file (after a rotation) and read the configuration again: a "
                "change of " +
                    reloadableKeys() +
                    " applies to the floods that start after it, any other change is named on "
                    "standard error and waits for a restart; a file that does not decode "
                    "changes nothing",
                kSignalColumn, kSignalColumn);
  // Overwrites 8 of the 18 leading spaces with the 8 characters of the name, so the words keep
  // their column. The name must stay shorter than kSignalColumn.
  out.append(reload.replace(0, kSighup.size(), kSighup));
  out.append(kStopAndExit);
  out.append("\nThe keys of the configuration file, matched exactly, else ignoring ASCII case:\n");
  for (const ConfigKey& key : kConfigKeys) {
    std::string line(key.name);
    line.append(": ").append(key.type).append("; default ").append(key.defaultText);
    if (key.onReload == OnReload::needsRestart) line.append("; a change needs a restart");
    appendWrapped(out, line, 2, 6);
    appendWrapped(out, key.help, 6, 6);
  }
  std::string members = "The members of \"limits\", each ";
  members.append(kLimitType).append("; default ").append(kLimitDefault).append(":");
  out.append("\n");
  appendWrapped(out, members, 0, 0);
  for (const LimitMember& member : kLimitMembers) {
    std::string line(member.name);
    // A member with the common maximum prints its name alone and relies on the type and default in
    // the heading, which must therefore hold for it; the others state their own.
    if (member.max != kLimitMax) {
      line.append(": ").append(limitType(member)).append("; default ");
      line.append(limitDefault(member));
    }
    appendWrapped(out, line, 2, 6);
    appendWrapped(out, member.help, 6, 6);
  }
  out.append("\n");
  appendWrapped(out, "The members of \"discover\":", 0, 0);
  for (const DiscoverMember& member : kDiscoverMembers) {
    std::string line(member.name);
    line.append(": ").append(discoverType(member));
    appendWrapped(out, line, 2, 6);
    appendWrapped(out, member.help, 6, 6);
  }
  return out;
}

}  // namespace server
