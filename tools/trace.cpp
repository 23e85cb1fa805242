// Reading a flood out of the logs. Each entry begins with "YYYY/MM/DD HH:MM:SS "; the
// entries a flood leaves are, at the asker, the forwarded line "query ID SELF TTL FILE"
// followed by "Connecting to: PEER"; at the peer, "Bloqueando mensages by ID SENDER", then
// "Liberado mensages by ID SENDER" when the copy passes, and the summary "Bytes: N ...
// Command: query ID SENDER TTL FILE" when its reply is written. One after another, a copy
// that passes logs two Liberado entries; all at once, one.
#include "tools/trace.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/args.hpp"

namespace tools::trace {
namespace {

using base::cli::parseNumber;

// Counts the blank after the seconds too, so cutting this many characters from a line leaves the
// entry's text starting at its first word.
constexpr std::size_t kStampSize = 20;  // "2026/12/20 07:02:23 "

// Seconds since 1970 of a stamp, or nothing when `line` does not begin with one.
std::optional<std::int64_t> stampSeconds(std::string_view line) {
  // The length is checked first, which keeps the fixed positions after it within the line. Testing
  // the separators lets continuation lines, such as the configuration's or " Connecting to: ",
  // drop out before any number is parsed.
  if (line.size() < kStampSize || line[4] != '/' || line[7] != '/' || line[10] != ' ' ||
      line[13] != ':' || line[16] != ':' || line[19] != ' ') {
    return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t size) {
    return parseNumber<int>(line.substr(at, size));
  };
  auto y = field(0, 4), m = field(5, 2), d = field(8, 2);
  auto hh = field(11, 2), mm = field(14, 2), ss = field(17, 2);
  if (!y || !m || !d || !hh || !mm || !ss) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int year = *y - (*m <= 2);
  // The year runs from March here, so a leap day comes last and January and February count with
  // the year before. For 1970/01/01 that gives year 1969, era 4, yoe 369, doy 306 and doe 135080,
  // hence day 4 * 146097 + 135080 - 719468 = 0.
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int yoe = year - era * 400;
  const int doy = (153 * (*m + (*m > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  // The stamp carries no time zone and none is applied. The results serve to order entries and to
  // take differences between them.
  return days * 86400 + std::int64_t{*hh} * 3600 + std::int64_t{*mm} * 60 + *ss;
}

// Splits at blanks only and skips runs of them, so "added  song.mp3:" gives two words despite the
// double blank. The views point into `text`, which must outlive them. For the last word `end` is
// npos, and substr cuts the oversized length to what is left.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = text.find_first_not_of(' ');
  while (at != std::string_view::npos) {
    const std::size_t end = text.find(' ', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(' ', end);
  }
  return out;
}

// One copy sent by the server whose log this is. `order` is the line number within that log; it
// ranks entries that share a second, but means nothing across two logs.
struct Forward {
  std::string id;
  std::string peer;
  std::int64_t ttl;
  std::string file;
  std::int64_t second;
  std::size_t order;
};

// One reply written by the server whose log this is. `sender` is the asker, so a forward in one
// log is matched with a reply in another by id, sender and TTL.
struct Reply {
  std::string id;
  std::string sender;
  std::int64_t ttl;
  std::string file;
  std::int64_t bytes;
  std::int64_t second;
  std::size_t order;
};

// What one server's log says.
struct Parsed {
  bool parallel = false;
  std::vector<Forward> forwards;
  std::vector<Reply> replies;
  std::map<std::string, std::vector<std::string>> liberated;  // id: senders, in order
  std::set<std::string> filesAdded;
};

// Goes through the log once, line by line. A forward spreads over several lines, so it waits in
// `pending` until the line naming its peer arrives; one whose peer line does not come before the
// next forward, or at all, is dropped.
Parsed parseLog(const ServerLog& server) {
  Parsed parsed;
  // Searches the whole log, because the configuration is printed over several lines that carry no
  // stamp and are skipped below. Without a match the server counts as forwarding one after
  // another.
  parsed.parallel = server.log.find("\"forwarding\": \"parallel\"") != std::string::npos;
  std::optional<Forward> pending;
  std::int64_t second = 0;
  std::size_t order = 0;
  std::istringstream lines(server.log);
  std::string line;
  while (std::getline(lines, line)) {
    ++order;
    const std::optional<std::int64_t> stamp = stampSeconds(line);
    if (!stamp) {
      constexpr std::string_view kConnecting = " Connecting to: ";
      if (pending && line.starts_with(kConnecting)) {
        // Only the first word is the peer, which drops the trailing blank the line may carry. The
        // forward keeps the second and order of its "query" line, not of this one.
        const std::vector<std::string_view> rest =
            words(std::string_view(line).substr(kConnecting.size()));
        if (!rest.empty()) pending->peer = std::string(rest[0]);
        parsed.forwards.push_back(*pending);
        pending.reset();
      }
      continue;
    }
    // A stamped line with no text, as can stand between "query" and "Connecting to:", matches none
    // of the branches below and leaves `pending` as it is.
    second = *stamp;
    const std::string_view text = std::string_view(line).substr(kStampSize);
    const std::vector<std::string_view> w = words(text);
    if (text.starts_with("Liberado mensages by ") && w.size() >= 5) {
      // Senders are appended in log order and repeats are kept: traceFlood takes the first as the
      // copy answered here and counts the rest.
      parsed.liberated[std::string(w[3])].emplace_back(w[4]);
    } else if (text.starts_with("query ") && w.size() >= 5 && w[2] == server.self) {
      // The third word must be this server's own address, which marks the copy as one it sends on.
      // The peer stays empty until the "Connecting to:" line.
      pending = Forward{std::string(w[1]), "",     parseNumber<std::int64_t>(w[3]).value_or(0),
                        std::string(w[4]), second, order};
    } else if (text.starts_with("Bytes: ") && w.size() >= 11 && w[6] == "Command:" &&
               w[7] == "query") {
      // "Bytes: N Client: ADDRESS Transfer_Time: T Command: query ID SENDER TTL FILE"
      parsed.replies.push_back(Reply{std::string(w[8]), std::string(w[9]),
                                     parseNumber<std::int64_t>(w[10]).value_or(0),
                                     w.size() > 11 ? std::string(w[11]) : std::string(),
                                     parseNumber<std::int64_t>(w[1]).value_or(0), second, order});
    } else if (text.starts_with("Node ") && w.size() >= 4 && w[2] == "added") {
      std::string file(w[3]);
      // The entry writes the file as "song.mp3:", so the colon must go for the name to equal the
      // one in a query.
      if (!file.empty() && file.back() == ':') file.pop_back();
      parsed.filesAdded.insert(std::move(file));
    }
  }
  return parsed;
}

// The id's originating server: the id is its host:port, a colon and a counter.
std::string originOf(std::string_view id) {
  const std::size_t colon = id.rfind(':');
  return std::string(colon == std::string_view::npos ? id : id.substr(0, colon));
}

std::string_view outcomeText(Outcome outcome) {
  // By Outcome.
  constexpr std::string_view kTexts[] = {"answered", "forwarded again", "seen: empty", "no reply"};
  // The texts are picked by the enumerator's value, so they must stand in the order of Outcome. An
  // outcome added before noReply without a text stops the build here.
  static_assert(std::size(kTexts) == static_cast<std::size_t>(Outcome::noReply) + 1);
  return kTexts[static_cast<std::size_t>(outcome)];
}

std::string optionalText(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

}  // namespace

std::optional<std::string> lastFloodId(const std::vector<ServerLog>& servers) {
  std::optional<std::string> best;
  // The second -1 lies below any stamp from 1970 on, so the first forwarding found replaces it.
  std::pair<std::int64_t, std::uint64_t> bestKey{-1, 0};
  for (const ServerLog& server : servers) {
    for (const Forward& f : parseLog(server).forwards) {
      // Only the originating server's forwards count; otherwise a late hop of an older flood could
      // pass for the newest one.
      if (originOf(f.id) != server.self) continue;
      const std::uint64_t counter =
          parseNumber<std::uint64_t>(std::string_view(f.id).substr(server.self.size() + 1))
              .value_or(0);
      // Pairs compare by second first, then by counter, which separates floods begun within the
      // same second. The several copies of one flood share a key, and the strict comparison keeps
      // the first.
      const std::pair<std::int64_t, std::uint64_t> key{f.second, counter};
      if (key > bestKey) {
        bestKey = key;
        best = f.id;
      }
    }
  }
  return best;
}

// Parses all logs before building a hop, because a hop joins two of them: the asker's forward and
// the peer's admission and reply. File and hops must be complete before the origin's reply and the
// holders are looked up, as both depend on them.
Flood traceFlood(const std::vector<ServerLog>& servers, std::string_view id) {
  Flood flood;
  flood.id = std::string(id);
  std::vector<Parsed> parsed;
  std::map<std::string, int> indexOf;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    parsed.push_back(parseLog(servers[i]));
    indexOf[servers[i].self] = static_cast<int>(i);
  }
  const auto origin = indexOf.find(originOf(id));
  // Remains -1 when no log belongs to the server named in the id; the origin's reply is then left
  // out.
  if (origin != indexOf.end()) flood.origin = origin->second;

  // Each server's admissions of the flood, by sender: one after another a copy that passes
  // logs two Liberado entries, all at once one.
  struct Admissions {
    std::string first;  // the sender of the copy answered here
    std::map<std::string, int> countBySender;
  };
  std::vector<Admissions> admitted(servers.size());
  for (std::size_t s = 0; s < servers.size(); ++s) {
    auto it = parsed[s].liberated.find(flood.id);
    if (it == parsed[s].liberated.end() || it->second.empty()) continue;
    admitted[s].first = it->second.front();
    for (const std::string& sender : it->second) ++admitted[s].countBySender[sender];
    if (!parsed[s].parallel) {
      // Turns entries into copies: 2 become 1 and 4 become 2. Rounding up still counts a copy of
      // which only one entry was logged, so 3 become 2.
      for (auto& [sender, count] : admitted[s].countBySender) count = (count + 1) / 2;
    }
  }

  for (std::size_t s = 0; s < servers.size(); ++s) {
    std::map<int, int> askedSoFar;  // peer: copies sent there before this one
    for (const Forward& f : parsed[s].forwards) {
      if (f.id != flood.id) continue;
      if (flood.file.empty()) flood.file = f.file;
      Hop hop;
      hop.from = static_cast<int>(s);
      hop.peer = f.peer;
      hop.ttl = f.ttl;
      const auto to = indexOf.find(f.peer);
      hop.to = to == indexOf.end() ? -1 : to->second;
      if (hop.to >= 0) {
        const auto p = static_cast<std::size_t>(hop.to);
        // The asker's earlier copies to this peer are matched against the number admitted: with
        // two sent and one admitted, the first counts as passed and the second does not. The count
        // must go up for each copy, whatever its outcome.
        const int earlier = askedSoFar[hop.to]++;
        const auto count = admitted[p].countBySender.find(servers[s].self);
        const bool passed = count != admitted[p].countBySender.end() && earlier < count->second;
        for (const Reply& r : parsed[p].replies) {
          // The TTL tells apart two copies of the flood from the same asker. The seconds compare
          // stamps from two servers' logs, so they rely on clocks that agree.
          if (r.id == flood.id && r.sender == servers[s].self && r.ttl == f.ttl) {
            hop.replyBytes = r.bytes;
            hop.seconds = r.second - f.second;
            break;
          }
        }
        // Admission decides the outcome, not the size of the reply: a copy that passed may be
        // answered with 0 bytes. It counts as answered only if its sender was the first admitted
        // and this is that sender's first copy. A passed copy without a logged reply keeps its
        // outcome, with replyBytes empty.
        if (passed) {
          hop.outcome = earlier == 0 && admitted[p].first == servers[s].self
                            ? Outcome::answered
                            : Outcome::forwardedAgain;
        } else if (hop.replyBytes) {
          hop.outcome = Outcome::seen;
        }
      }
      if (hop.outcome == Outcome::noReply) {
        // The asker's standard error names the peer that failed it, for the last time.
        const std::string mark = "peer " + f.peer + ": ";
        const std::size_t at = servers[s].errors.rfind(mark);
        if (at != std::string::npos) {
          const std::size_t end = servers[s].errors.find('\n', at);
          // On a last line without a newline `end` is npos, and substr limits the length to the
          // rest of the text. Each unanswered copy to this peer gets the same, latest message.
          hop.failure = servers[s].errors.substr(at + mark.size(), end - at - mark.size());
        }
      }
      flood.hops.push_back(std::move(hop));
    }
  }

  if (flood.origin >= 0) {
    const Parsed& at = parsed[static_cast<std::size_t>(flood.origin)];
    std::optional<std::size_t> firstOrder;
    std::int64_t start = 0;
    for (const Forward& f : at.forwards) {
      if (f.id == flood.id) {
        firstOrder = f.order;
        start = f.second;
        break;
      }
    }
    for (const Reply& r : at.replies) {
      // A client's own query is logged under the id "0", so the flood's id cannot find its reply.
      // The first such reply for the same file after the first forwarding is taken; the order
      // check passes over replies to earlier requests.
      if (firstOrder && r.order > *firstOrder && r.id == "0" && r.file == flood.file) {
        flood.ttl = r.ttl;
        flood.replyBytes = r.bytes;
        flood.seconds = r.second - start;
        break;
      }
    }
  }
  for (std::size_t s = 0; s < servers.size(); ++s) {
    if (!parsed[s].filesAdded.contains(flood.file)) continue;
    flood.holders.push_back(static_cast<int>(s));
    // The origin finds its own file without a hop. Any other holder needs an answered copy with a
    // logged reply, since a copy forwarded again is not looked up in the index.
    const bool answered = static_cast<int>(s) == flood.origin ||
                          std::any_of(flood.hops.begin(), flood.hops.end(), [&](const Hop& h) {
                            return h.to == static_cast<int>(s) && h.outcome == Outcome::answered &&
                                   h.replyBytes.has_value();
                          });
    if (answered) flood.found.push_back(static_cast<int>(s));
  }
  return flood;
}

// `servers` must be the list traceFlood was given, in the same order: the hops hold positions in
// it, which are used unchecked.
std::string textTable(const Flood& flood, const std::vector<ServerLog>& servers) {
  std::int64_t empty = 0;
  std::int64_t lost = 0;
  for (const Hop& h : flood.hops) {
    empty += h.outcome == Outcome::seen;
    lost += h.outcome == Outcome::noReply;
  }
  std::ostringstream out;
  out << "flood " << flood.id << " from server " << flood.origin << ", TTL " << flood.ttl
      << ", file " << flood.file << ": " << flood.hops.size() << " exchanges, " << empty
      << " answered empty, " << lost << " without a reply; holders found " << flood.found.size()
      << " of " << flood.holders.size() << "; reply " << optionalText(flood.replyBytes)
      << " bytes after " << optionalText(flood.seconds) << " s (whole seconds, as logged)\n";
  std::vector<std::vector<std::string>> rows = {
      {"from", "to", "ttl", "outcome", "reply bytes", "seconds", "server state", "asker's error"}};
  for (const Hop& h : flood.hops) {
    const std::string state =
        h.to >= 0 ? servers[static_cast<std::size_t>(h.to)].state : std::string("-");
    rows.push_back({std::to_string(h.from), h.to >= 0 ? std::to_string(h.to) : h.peer,
                    std::to_string(h.ttl), std::string(outcomeText(h.outcome)),
                    optionalText(h.replyBytes), optionalText(h.seconds), state,
                    h.failure.empty() ? "-" : h.failure});
  }
  // Sized by the header, so each row must have as many cells as it has. The last column gets no
  // padding, which leaves no blanks at the ends of lines.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out << line << '\n';
  }
  out << "holders:";
  if (flood.holders.empty()) out << " none";
  for (int h : flood.holders) {
    const bool found = std::find(flood.found.begin(), flood.found.end(), h) != flood.found.end();
    out << ' ' << h << (found ? " (found)" : " (not found)");
  }
  out << '\n';
  return out.str();
}

std::string dotGraph(const Flood& flood, const std::vector<ServerLog>& servers) {
  // A set, so each server becomes one node, in ascending order. The origin goes in on its own, as
  // it may have no hops. A holder that no copy reached is not drawn, though the label's total
  // counts it.
  std::set<int> shown;
  if (flood.origin >= 0) shown.insert(flood.origin);
  for (const Hop& h : flood.hops) {
    shown.insert(h.from);
    if (h.to >= 0) shown.insert(h.to);
  }
  std::ostringstream out;
  out << "digraph flood {\n  rankdir=LR;\n  label=\"flood " << flood.id << ", TTL " << flood.ttl
      << ", " << flood.hops.size() << " exchanges, holders found " << flood.found.size() << " of "
      << flood.holders.size() << "\";\n  labelloc=t;\n"
      << "  node [shape=box, style=\"rounded,filled\", fillcolor=white, fontname=\"monospace\"];\n"
      << "  edge [fontname=\"monospace\", fontsize=10];\n";
  for (int s : shown) {
    const ServerLog& server = servers[static_cast<std::size_t>(s)];
    const bool holder =
        std::find(flood.holders.begin(), flood.holders.end(), s) != flood.holders.end();
    // The doubled backslash puts the two characters \n into the output, which Graphviz turns into
    // a line break within the label.
    std::string label = std::to_string(s) + "\\n" + server.self;
    std::string fill = "white";
    if (s == flood.origin) label += "\\norigin";
    if (holder) {
      label += "\\nholder";
      fill = "#b8e0b8";
    }
    // Comes after the holder's colour and replaces it, so a frozen holder is filled blue but still
    // carries the word "holder".
    if (server.state != "running") {
      label += "\\n" + server.state;
      fill = server.state == "frozen" ? "#b8cff0" : "#f0b8b8";
    }
    out << "  s" << s << " [label=\"" << label << "\", fillcolor=\"" << fill << "\""
        << (s == flood.origin ? ", penwidth=3" : "") << "];\n";
  }
  for (const Hop& h : flood.hops) {
    // A peer outside the list has no node to point to. Its exchange still counts in the label's
    // total.
    if (h.to < 0) continue;
    std::string label = "TTL " + std::to_string(h.ttl);
    std::string style;
    switch (h.outcome) {
      case Outcome::answered:
        label += ", " + optionalText(h.replyBytes) + " B";
        break;
      case Outcome::forwardedAgain:
        label += ", again, " + optionalText(h.replyBytes) + " B";
        style = ", color=\"#cc7700\"";
        break;
      case Outcome::seen:
        label += ", seen";
        style = ", style=dashed, color=gray50, fontcolor=gray50";
        break;
      case Outcome::noReply:
        label += ", no reply";
        style = ", style=dotted, color=red, fontcolor=red";
        break;
    }
    // With whole-second stamps 0 means less than the log can show, so only a longer wait is
    // written on the edge.
    if (h.seconds && *h.seconds > 0) label += ", " + std::to_string(*h.seconds) + " s";
    out << "  s" << h.from << " -> s" << h.to << " [label=\"" << label << "\"" << style << "];\n";
  }
  out << "}\n";
  return out.str();
}

}  // namespace tools::trace
