// The filters, their encoding, and the table of the summaries taken from and given to peers.
// A server's own filter is rebuilt from its node table's listing when the table changed
// since the last one; the levels beyond are the union of its peers' summaries, made for each
// peer that asks, leaving that peer's own out.
#include "query/summaries.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/metrics.hpp"
#include "query/peer_client.hpp"

namespace query {
namespace {

// A full reply is "summaries HASH DEPTH" and a newline, then DEPTH level blocks; the short one is
// "summaries HASH same". The space belongs to this constant, so taking off its length leaves the
// hash in front.
constexpr std::string_view kSummariesWord = "summaries ";
constexpr std::string_view kSameWord = "same";

// One hash serves two purposes: it places names in the filters and it identifies an encoded body.
// Filters are tested by servers other than the one that filled them, so both sides must compute
// the same value, or a held name would seem absent.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::uint64_t mixed(std::uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The bits `name` sets, by double hashing.
template <typename Visit>
bool eachBit(std::string_view name, unsigned log2Bits, Visit visit) {
  const std::uint64_t first = fnv1a(name);
  // The step is forced odd: it then shares no factor with the table's power-of-two size, so the
  // probes don't fall back on an earlier bit until the whole table has been walked.
  const std::uint64_t step = mixed(first) | 1;
  const std::uint64_t mask = (std::uint64_t{1} << log2Bits) - 1;
  for (int i = 0; i < kSummaryHashes; ++i) {
    // A visitor that returns false ends the walk, which lets a lookup stop at the first clear bit.
    if (!visit((first + static_cast<std::uint64_t>(i) * step) & mask)) return false;
  }
  return true;
}

// Padded to 16 digits because hashes are compared as text: to_chars writes 0xab as "ab", and this
// makes it fourteen zeros and then "ab".
std::string hexOf(std::uint64_t value) {
  char digits[17];
  auto [end, ec] = std::to_chars(digits, digits + 16, value, 16);
  std::string text(static_cast<std::size_t>(16 - (end - digits)), '0');
  text.append(digits, end);
  return text;
}

void putLe32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t getLe32(const char* p) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return value;
}

// The next line of `rest` without its "\n", taken off `rest`; nothing when there is none.
std::optional<std::string_view> takeLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  // Text without a final newline counts as no line and `rest` stays as it was, so a reply cut
  // inside a line is refused by the decoder.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// The space-separated words of `line`, at most `N`.
template <std::size_t N>
std::size_t words(std::string_view line, std::array<std::string_view, N>& out) {
  // Two spaces in a row give an empty word. Once N words are found the remaining text is ignored:
  // "a b c d" with N = 3 gives a, b, c and returns 3.
  std::size_t count = 0;
  while (!line.empty() && count < N) {
    const std::size_t space = line.find(' ');
    out[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return count;
}

// The whole text must be decimal digits that fit 64 bits: "12x", "-1", an empty text and an
// overflowing number all give nothing.
std::optional<std::uint64_t> numberOf(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The names of a listing's blocks: the lines "  NAME: SIZE bytes" after "Files:".
template <typename Visit>
void eachListedName(const nodes::Listing& listing, Visit visit) {
  for (const auto& block : listing.blocks) {
    std::string_view rest = *block;
    while (std::optional<std::string_view> line = takeLine(rest)) {
      if (line->size() < 3 || line->substr(0, 2) != "  ") continue;
      // The last ": " is the separator, so a name may contain one itself: "  a: b.mp3: 10 bytes"
      // gives "a: b.mp3". A colon at position 2 would mean an empty name, and that line is passed
      // over.
      const std::size_t colon = line->rfind(": ");
      if (colon == std::string_view::npos || colon <= 2) continue;
      visit(line->substr(2, colon - 2));
    }
  }
}

}  // namespace

// At least one word is kept, since a size below 64 bits would otherwise divide down to none and
// leave add() nothing to write to.
NameFilter::NameFilter(unsigned log2Bits)
    : log2Bits_(log2Bits), words_(std::max<std::size_t>(1, (std::size_t{1} << log2Bits) / 64)) {}

void NameFilter::add(std::string_view name) {
  eachBit(name, log2Bits_, [this](std::uint64_t bit) {
    words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    return true;
  });
}

// A false answer is certain, because add() set every bit tested here. A true one may be chance,
// when other names have set the same bits.
bool NameFilter::mayHold(std::string_view name) const {
  return eachBit(name, log2Bits_,
                 [this](std::uint64_t bit) { return (words_[bit / 64] >> (bit % 64) & 1) != 0; });
}

// The result stands for the names of both filters only if they have the same size, since a name's
// bits depend on it. levelBeyond() checks this first; the double bound here merely keeps the
// indexes in range.
void NameFilter::unite(const NameFilter& other) {
  for (std::size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) {
    words_[i] |= other.words_[i];
  }
}

std::size_t NameFilter::setBits() const {
  std::size_t count = 0;
  for (std::uint64_t word : words_) count += static_cast<std::size_t>(std::popcount(word));
  return count;
}

// Level k stands for the files k hops beyond the peer, so every level from 0 to `hops` is tried.
// With three levels, hops = 2 looks at all of them, while hops = 3 is past what the summary tells
// and gives true unseen. Negative hops must be refused before the cast to unsigned.
bool Summary::mayHold(std::string_view name, std::int64_t hops) const {
  if (hops < 0) return false;
  if (static_cast<std::uint64_t>(hops) >= levels.size()) return true;
  for (std::int64_t k = 0; k <= hops; ++k) {
    const std::optional<NameFilter>& level = levels[static_cast<std::size_t>(k)];
    // An unknown level can't rule the name out, so it counts as a possible holder.
    if (!level || level->mayHold(name)) return true;
  }
  return false;
}

std::string encodeSummary(const Summary& summary) {
  std::string body;
  for (const std::optional<NameFilter>& level : summary.levels) {
    if (!level) {
      // The zeros are fillers: the decoder wants four words on each level line and a count of 0
      // for an unknown level.
      body.append("level 0 unknown 0\n");
      continue;
    }
    const std::size_t set = level->setBits();
    const std::size_t rawBytes = level->words().size() * 8;
    body.append("level ").append(std::to_string(level->log2Bits()));
    // A listed position costs 4 bytes, so the list is used only while it is shorter than the raw
    // bits. A filter of 65536 bits takes 8192 bytes raw: 2047 set bits go out as a list of 8188
    // bytes, 2048 as raw bits.
    if (set * 4 < rawBytes) {
      body.append(" set ").append(std::to_string(set)).append("\n");
      for (std::size_t w = 0; w < level->words().size(); ++w) {
        std::uint64_t word = level->words()[w];
        while (word != 0) {
          const int bit = std::countr_zero(word);
          putLe32(body, static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(bit)));
          // This clears the lowest set bit, the one just written, so the loop runs once for each
          // set bit: a word of binary 10100 gives positions 2 and 4.
          word &= word - 1;
        }
      }
    } else {
      body.append(" bits ").append(std::to_string(rawBytes)).append("\n");
      for (std::uint64_t word : level->words()) {
        for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((word >> (8 * i)) & 0xff));
      }
    }
  }
  std::string reply(kSummariesWord);
  // The hash covers only what follows the first line, the same bytes decodeSummary() hashes again.
  reply.append(hexOf(fnv1a(body))).append(" ").append(std::to_string(summary.levels.size()));
  reply.append("\n").append(body);
  return reply;
}

// Works on full and short replies alike, and checks neither the hash's form nor the body. A reply
// without the leading word gives nothing, which took() reads as a peer that knows no summaries.
std::optional<std::string> summaryHash(std::string_view reply) {
  if (!reply.starts_with(kSummariesWord)) return std::nullopt;
  reply.remove_prefix(kSummariesWord.size());
  const std::size_t end = reply.find_first_of(" \n");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(reply.substr(0, end));
}

std::string sameSummaryReply(std::string_view hash) {
  std::string reply(kSummariesWord);
  reply.append(hash).append(" ").append(kSameWord).append("\n");
  return reply;
}

// Any mismatch refuses the whole reply, so a caller never gets a partly filled summary. A huge
// depth does no harm: each level must bring a line of its own, and the loop ends at the first one
// missing.
std::optional<Summary> decodeSummary(std::string_view reply) {
  std::string_view rest = reply;
  const std::optional<std::string_view> first = takeLine(rest);
  if (!first) return std::nullopt;
  std::array<std::string_view, 3> head;
  if (words(*first, head) != 3 || head[0] != "summaries") return std::nullopt;
  const std::optional<std::uint64_t> depth = numberOf(head[2]);
  if (!depth || *depth == 0) return std::nullopt;
  if (hexOf(fnv1a(rest)) != head[1]) return std::nullopt;
  Summary summary;
  for (std::uint64_t k = 0; k < *depth; ++k) {
    const std::optional<std::string_view> line = takeLine(rest);
    if (!line) return std::nullopt;
    std::array<std::string_view, 4> fields;
    if (words(*line, fields) != 4 || fields[0] != "level") return std::nullopt;
    const std::optional<std::uint64_t> log2Bits = numberOf(fields[1]);
    const std::optional<std::uint64_t> count = numberOf(fields[3]);
    if (!log2Bits || !count) return std::nullopt;
    std::optional<NameFilter> level;
    if (fields[2] == "unknown") {
      if (*count != 0) return std::nullopt;
    } else {
      // Checked before the filter is allocated: 6 is one full 64-bit word, and 24 limits a level
      // to 2 MiB whatever the peer wrote.
      if (*log2Bits < 6 || *log2Bits > 24) return std::nullopt;
      level.emplace(static_cast<unsigned>(*log2Bits));
      std::vector<std::uint64_t>& bits = level->words();
      const std::uint64_t bitCount = std::uint64_t{1} << *log2Bits;
      if (fields[2] == "bits") {
        if (*count != bits.size() * 8 || rest.size() < *count) return std::nullopt;
        for (std::size_t w = 0; w < bits.size(); ++w) {
          std::uint64_t word = 0;
          for (int i = 0; i < 8; ++i) {
            word |= std::uint64_t{static_cast<unsigned char>(rest[w * 8 + i])} << (8 * i);
          }
          bits[w] = word;
        }
        rest.remove_prefix(*count);
      } else if (fields[2] == "set") {
        // Dividing the size, rather than multiplying the count, can't overflow: with 10 bytes
        // left, 2 positions fit and 3 are refused.
        if (*count > bitCount || rest.size() / 4 < *count) return std::nullopt;
        for (std::uint64_t i = 0; i < *count; ++i) {
          const std::uint32_t bit = getLe32(rest.data() + i * 4);
          // A position past the filter's end would write outside its words.
          if (bit >= bitCount) return std::nullopt;
          bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        rest.remove_prefix(*count * 4);
      } else {
        return std::nullopt;
      }
    }
    // Levels past the maximum are still parsed, since the bytes after them must be found and
    // checked, but they aren't kept.
    if (k < static_cast<std::uint64_t>(kSummaryMaxLevels))
      summary.levels.push_back(std::move(level));
  }
  if (!rest.empty()) return std::nullopt;
  return summary;
}

// What lies `level` hops from here lies `level - 1` hops from some peer, so `level` must be at
// least 1. One missing, unknown or differently sized filter makes the union unknown: leaving it
// out would deny names that peer can reach. With no peers the result is an empty filter, known to
// hold nothing.
std::optional<NameFilter> levelBeyond(const std::vector<const Summary*>& from, int level) {
  NameFilter united;
  for (const Summary* summary : from) {
    if (summary == nullptr) return std::nullopt;
    const auto below = static_cast<std::size_t>(level - 1);
    if (below >= summary->levels.size() || !summary->levels[below]) return std::nullopt;
    const NameFilter& filter = *summary->levels[below];
    if (filter.log2Bits() != united.log2Bits()) return std::nullopt;
    united.unite(filter);
  }
  return united;
}

// The depth leaves room for level 0, the server's own files, so a summary given has at most
// kSummaryMaxLevels levels. Starting the sequence at the wall clock's microseconds keeps a
// restarted server from repeating its earlier numbers, as long as the clock isn't set back.
Summaries::Summaries(std::string self, std::vector<std::string> peers,
                     const nodes::NodeTable& nodeTable, std::chrono::milliseconds period, int depth)
    : self_(std::move(self)),
      nodeTable_(nodeTable),
      period_(period),
      depth_(std::clamp(depth, 0, kSummaryMaxLevels - 1)),
      peers_(std::move(peers)),
      sequence_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count())) {}

// The caller holds mu_. Age is counted from the last reply that brought or confirmed the summary,
// not from the last request.
bool Summaries::currentLocked(const Held& held, Clock::time_point now) const {
  return held.summary != nullptr && !held.knowsNone &&
         now - held.confirmed <= period_ * kSummaryCurrentPeriods;
}

// Anything not known for sure gives true, so the peer is asked. The filters are read after the
// lock is released: took() puts a new summary in place and never alters the old one, which the
// shared pointer keeps alive.
bool Summaries::mayReach(std::string_view peer, std::string_view filename, std::int64_t hops,
                         Clock::time_point now) const {
  std::shared_ptr<const Summary> summary;
  {
    std::lock_guard lock(mu_);
    auto found = held_.find(std::string(peer));
    if (found == held_.end() || !currentLocked(found->second, now)) return true;
    summary = found->second.summary;
  }
  return summary->mayHold(filename, hops);
}

// The caller holds mu_ for as long as it uses the reference, since a later call may replace own_.
// The filter is rebuilt from nothing because a removed file's bits can't be cleared: other names
// may share them.
const NameFilter& Summaries::ownLocked() {
  std::shared_ptr<const nodes::Listing> listing = nodeTable_.snapshot();
  if (own_ && listing->version == ownVersion_) return *own_;
  NameFilter filter;
  eachListedName(*listing, [&filter](std::string_view name) { filter.add(name); });
  own_ = std::move(filter);
  ownVersion_ = listing->version;
  return *own_;
}

std::optional<std::string> Summaries::answer(std::string_view requester, std::string_view have,
                                             Clock::time_point now) {
  std::string reply;
  {
    std::lock_guard lock(mu_);
    if (std::find(peers_.begin(), peers_.end(), requester) == peers_.end()) {
      counts_.refused.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    Summary given;
    given.levels.push_back(ownLocked());
    // These raw pointers point into held_, and stay valid because mu_ is held until the reply is
    // encoded.
    std::vector<const Summary*> beyond;
    for (const std::string& peer : peers_) {
      if (peer == requester || peer == self_) continue;
      auto found = held_.find(peer);
      const bool current = found != held_.end() && currentLocked(found->second, now);
      // A null entry makes every level beyond the first unknown. If A asks, and B is current but C
      // has lapsed, A gets this server's own files and no claim about the rest.
      beyond.push_back(current ? found->second.summary.get() : nullptr);
    }
    for (int level = 1; level <= depth_; ++level) {
      given.levels.push_back(levelBeyond(beyond, level));
    }
    reply = encodeSummary(given);
  }
  // The body is built even when the requester already has it, as its hash is known only then; the
  // short reply saves sending, not work. The "-" of a requester holding nothing never equals a
  // hash.
  if (std::optional<std::string> hash = summaryHash(reply); hash && *hash == have) {
    reply = sameSummaryReply(*hash);
  }
  counts_.bytesSent.fetch_add(reply.size(), std::memory_order_relaxed);
  return reply;
}

// The hash is sent only while its summary is still held, since Held keeps the old hash after the
// summary is dropped, and a "same" would then confirm nothing.
std::string Summaries::requestFor(std::string_view peer) const {
  std::string line = "summary ";
  line.append(self_).append(" ");
  std::lock_guard lock(mu_);
  auto found = held_.find(std::string(peer));
  line.append(found != held_.end() && found->second.summary ? found->second.hash : "-");
  line.append(" ").append(std::to_string(sequence_.fetch_add(1, std::memory_order_relaxed)));
  return line;
}

// Takes the outcome of one exchange, with no reply meaning it failed. Hashing and decoding are
// done before the lock, so a large reply doesn't hold up the routing lookups.
void Summaries::took(std::string_view peer, std::optional<std::string_view> reply,
                     Clock::time_point now) {
  if (reply) counts_.bytesReceived.fetch_add(reply->size(), std::memory_order_relaxed);
  std::optional<std::string> hash;
  std::optional<Summary> summary;
  bool same = false;
  if (reply) {
    hash = summaryHash(*reply);
    if (hash) {
      same = *reply == sameSummaryReply(*hash);
      if (!same) summary = decodeSummary(*reply);
    }
  }
  std::lock_guard lock(mu_);
  // The peer may have been removed while its exchange was under way; going on would put its entry
  // back.
  if (std::find(peers_.begin(), peers_.end(), peer) == peers_.end()) return;
  Held& held = held_[std::string(peer)];
  // Set for failures too, so that an unreachable peer is asked again only after a period.
  held.asked = now;
  if (!reply) return;  // a failed exchange: what was held ages
  if (!hash) {         // a server that knows no summaries, or will give none to this one
    held.knowsNone = true;
    held.summary.reset();
    return;
  }
  held.knowsNone = false;
  if (same) {
    // A "same" about another hash doesn't renew what is held, which goes on ageing.
    if (held.summary && held.hash == *hash) held.confirmed = now;
    return;
  }
  // A reply that names a hash but can't be decoded leaves the earlier summary in place, unrenewed.
  if (!summary) return;
  held.summary = std::make_shared<const Summary>(std::move(*summary));
  held.hash = std::move(*hash);
  held.confirmed = now;
}

// A peer never asked is due at once. One that knows no summaries waits kSummaryUnknownRetryPeriods
// periods instead of one.
bool Summaries::due(std::string_view peer, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto found = held_.find(std::string(peer));
  if (found == held_.end()) return true;
  const int periods = found->second.knowsNone ? kSummaryUnknownRetryPeriods : 1;
  return now - found->second.asked >= period_ * periods;
}

asio::awaitable<void> Summaries::pull(PeerClient& client) {
  // A copy, because setPeers() may change the list while an exchange is awaited, and mu_ isn't
  // held across the wait.
  const std::vector<std::string> asked = peers();
  for (const std::string& peer : asked) {
    if (peer == self_ || !due(peer)) continue;
    const std::string line = requestFor(peer);
    // Peers are asked one after another, so this deadline also bounds how long a silent one delays
    // those behind it.
    const Clock::time_point deadline = Clock::now() + period_;
    auto exchange = client.send(peer, line, base::ExchangeLimits{}, deadline);
    ExchangeResult result = co_await std::move(exchange);
    std::optional<std::string_view> reply;
    // The view points into `result`, which outlives the call to took().
    if (!result.error) reply = result.reply;
    took(peer, reply);
  }
}

asio::awaitable<void> Summaries::pullEvery(PeerClient& client, std::function<bool()> stopped) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  while (!stopped()) {
    auto pulling = pull(client);
    co_await std::move(pulling);
    // Looking four times a period limits how late a due peer is noticed; due() still keeps
    // requests a period apart. With a period of 8 s, the next look comes 2 s after a round ends.
    // The stop test runs only between rounds.
    tick.expires_after(period_ / 4);
    // With as_tuple a cancelled wait returns its error instead of throwing, and the loop goes back
    // to the stop test.
    auto waited = tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waited);
  }
}

void Summaries::setPeers(std::vector<std::string> peers) {
  std::lock_guard lock(mu_);
  peers_ = std::move(peers);
  // Peers that stay keep their summaries and timings; those gone lose theirs.
  std::erase_if(held_, [this](const auto& entry) {
    return std::find(peers_.begin(), peers_.end(), entry.first) == peers_.end();
  });
}

std::vector<std::string> Summaries::peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

std::size_t Summaries::outOfDate(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const std::string& peer : peers_) {
    if (peer == self_) continue;
    auto found = held_.find(peer);
    if (found == held_.end() || !currentLocked(found->second, now)) ++count;
  }
  return count;
}

// Each counter is read on its own, so the values needn't belong to one instant. The gauge is
// counted afresh by outOfDate(), which takes mu_, so the caller must not hold it.
std::string Summaries::exposition() const {
  auto value = [](const std::atomic<std::uint64_t>& counter) {
    return static_cast<std::int64_t>(counter.load(std::memory_order_relaxed));
  };
  std::string out;
  using base::metrics::appendSingle;
  appendSingle(out, "p2p_summary_bytes_sent_total", "counter",
               "Bytes of the summary replies given to peers.", value(counts_.bytesSent));
  appendSingle(out, "p2p_summary_bytes_received_total", "counter",
               "Bytes of the summary replies taken from peers.", value(counts_.bytesReceived));
  appendSingle(out, "p2p_summary_peers_skipped_total", "counter",
               "Forwards left out because the peer's summary holds no such file within the "
               "query's hops.",
               value(counts_.peersSkipped));
  appendSingle(out, "p2p_summary_peers_asked_empty_total", "counter",
               "Forwards under summary routing whose peer answered no holder.",
               value(counts_.askedEmpty));
  appendSingle(out, "p2p_summary_requests_refused_total", "counter",
               "Summary requests from servers that are not peers, answered as unknown.",
               value(counts_.refused));
  appendSingle(out, "p2p_summary_peers_out_of_date", "gauge",
               "Peers whose summary is not known or not current; they are asked every query.",
               static_cast<std::int64_t>(outOfDate()));
  return out;
}

}  // namespace query
