// Fuzz target: sequences of requests through the dispatcher against one live node table.
//
// The input is cut at each 0xFF byte into requests of at most 1024 bytes (the size of one
// read). Each runs through process_comand on a local io_context, in a 1024-byte buffer whose
// bytes past the request are filled with non-space bytes that must never be read. A model
// of the table (node ID -> IP, port, files with sizes) follows the commands, with fields cut
// by the slow reference splitter and sizes read by the slow number reader; every reply must
// be exactly the one the model predicts (a "state" listing is compared as a set of node
// blocks, its order being free). After the whole input the table must agree with the model:
// its listing, each node's lookup and printInfo(), queryself() for every file name the input
// used, and nothing at all for a node that was unregistered.
#include <fcntl.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"
#include "base/log.hpp"
#include "fuzz/reference.hpp"
#include "index/nodes.hpp"
#include "server/dispatch.hpp"

namespace {

using Files = std::map<std::string, std::int64_t>;

struct ModelNode {
  std::string ip;
  std::string port;
  Files files;
  bool operator==(const ModelNode&) const = default;
};

using Model = std::map<std::string, ModelNode>;  // by node ID

struct Expectation {
  std::optional<std::string> reply;  // the exact reply, or nothing for a state listing
};

// What the input did, beside the model: every ID and file name it named.
struct History {
  std::set<std::string> ids;
  std::set<std::string> fileNames;
};

std::vector<std::string_view> splitAt(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(separator, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Reads one listing block's first line, "Node ID: %s, IP: %s, Port: %s". Fields hold no
// space, so the words of the line are exactly the seven below.
bool parseHeader(std::string_view line, std::string& id, ModelNode& node) {
  const std::vector<std::string_view> w = splitAt(line, ' ');
  if (w.size() != 7 || w[0] != "Node" || w[1] != "ID:" || w[3] != "IP:" || w[5] != "Port:") {
    return false;
  }
  if (!w[2].ends_with(',') || !w[4].ends_with(',')) return false;
  id = w[2].substr(0, w[2].size() - 1);
  node.ip = w[4].substr(0, w[4].size() - 1);
  node.port = w[6];
  return true;
}

// Reads "  %s: %d bytes"; the size must be written the way to_chars writes it.
bool parseFileLine(std::string_view line, Files& files) {
  const std::vector<std::string_view> w = splitAt(line, ' ');
  if (w.size() != 5 || !w[0].empty() || !w[1].empty() || w[4] != "bytes") return false;
  if (w[2].size() < 2 || !w[2].ends_with(':')) return false;
  std::int64_t size = 0;
  const auto [end, ec] = std::from_chars(w[3].data(), w[3].data() + w[3].size(), size);
  if (ec != std::errc() || end != w[3].data() + w[3].size()) return false;
  if (std::to_string(size) != w[3]) return false;
  return files.emplace(std::string(w[2].substr(0, w[2].size() - 1)), size).second;
}

// Parses a whole state listing: blocks of a header, "Files:", file lines and an empty line.
std::optional<Model> parseListing(std::string_view listing) {
  Model out;
  if (listing.empty()) return out;
  if (!listing.ends_with('\n')) return std::nullopt;
  std::vector<std::string_view> lines = splitAt(listing.substr(0, listing.size() - 1), '\n');
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string id;
    ModelNode node;
    if (!parseHeader(lines[i++], id, node)) return std::nullopt;
    if (i >= lines.size() || lines[i++] != "Files:") return std::nullopt;
    while (i < lines.size() && !lines[i].empty()) {
      if (!parseFileLine(lines[i++], node.files)) return std::nullopt;
    }
    if (i >= lines.size()) return std::nullopt;  // the block's closing empty line
    ++i;
    if (!out.emplace(std::move(id), std::move(node)).second) return std::nullopt;
  }
  return out;
}

std::string describeModel(const Model& model) {
  std::string out;
  for (const auto& [id, node] : model) {
    out += "\n  " + fuzz::printable(id) + " ip " + fuzz::printable(node.ip) + " port " +
           fuzz::printable(node.port);
    for (const auto& [name, size] : node.files) {
      out += "\n    " + fuzz::printable(name) + " " + std::to_string(size);
    }
  }
  return out.empty() ? " (empty)" : out;
}

void checkListing(std::string_view listing, const Model& model, std::string_view what) {
  const std::optional<Model> parsed = parseListing(listing);
  if (!parsed) fuzz::fail(what, "listing does not parse: " + fuzz::printable(listing));
  if (*parsed != model) {
    fuzz::fail(what, "listing " + fuzz::printable(listing) + "\nmodel" + describeModel(model));
  }
}

// Applies the request to the model and says what the reply must be.
Expectation expect(std::string_view request, Model& model, History& history) {
  const std::vector<std::string> f = fuzz::fieldTexts(request);
  const std::string defaultReply(server::kDefaultReply);
  if (f.empty()) return {defaultReply};
  const std::string& word = f[0];
  if (word == "register" && f.size() >= 3) {
    const std::string id = f[1] + ":" + f[2];
    history.ids.insert(id);
    model.try_emplace(id, ModelNode{f[1], f[2], {}});
    return {"Node: " + id + " registered"};
  }
  if (word == "unregister" && f.size() >= 2) {
    history.ids.insert(f[1]);
    model.erase(f[1]);
    return {"Node: " + f[1] + " unregistered"};
  }
  if (word == "add" && f.size() >= 4) {
    history.ids.insert(f[1]);
    history.fileNames.insert(f[2]);
    auto it = model.find(f[1]);
    if (it == model.end()) return {"Node " + f[1] + " is not registered"};
    it->second.files[f[2]] = fuzz::parseNumberSlowly(f[3]);
    return {"Node " + f[1] + " Added file " + f[2]};
  }
  if (word == "rm" && f.size() >= 3) {
    history.ids.insert(f[1]);
    history.fileNames.insert(f[2]);
    auto it = model.find(f[1]);
    if (it == model.end()) return {"Node " + f[1] + " is not registered"};
    it->second.files.erase(f[2]);
    return {"removed file"};
  }
  if (word == "state") return {std::nullopt};
  if (word == "query") return {""};  // too few fields, or no flooding in this table's server
  return {defaultReply};
}

// Runs one request through the dispatcher and returns what it produced.
server::CommandResult dispatch(asio::io_context& context, std::string_view request,
                               server::Services& services) {
  std::array<char, base::kReadBufferSize> buffer;
  buffer.fill('Z');  // not white space: a read past the request would lengthen its last field
  std::copy(request.begin(), request.end(), buffer.begin());

  std::optional<server::CommandResult> result;
  std::exception_ptr failure;
  // Outlive the coroutine, which keeps references to them.
  const query::Querier querier;
  const server::Client client;
  auto task = server::process_comand(static_cast<std::int64_t>(request.size()), buffer, services,
                                     querier, client);
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, server::CommandResult r) {
    failure = std::move(e);
    result = std::move(r);
  });
  context.restart();
  context.run();
  const auto shown = [&] { return fuzz::printable(request); };
  fuzz::check(!failure, "process_comand completes without an exception", shown);
  fuzz::check(result.has_value(), "process_comand completes", shown);
  return std::move(*result);
}

// The table against the model once the input is over.
void checkTable(const nodes::NodeTable& table, const Model& model, const History& history) {
  checkListing(table.stateListing(), model, "final state listing equals the model");

  for (const std::string& id : history.ids) {
    const auto node = table.lookup(id);
    const auto shown = [&] { return fuzz::printable(id); };
    auto it = model.find(id);
    if (it == model.end()) {
      fuzz::check(node == nullptr, "lookup finds no unregistered node", shown);
      continue;
    }
    fuzz::check(node != nullptr, "lookup finds a registered node", shown);
    fuzz::check(node->ID == id && node->IP == it->second.ip && node->Port == it->second.port,
                "lookup gives the node with its ID, IP and Port", shown);
    checkListing(node->printInfo() + "\n", Model{{id, it->second}},
                 "printInfo() gives the node's block");
  }

  std::set<std::string> fileNames = history.fileNames;
  for (const auto& [id, node] : model) {
    for (const auto& [name, size] : node.files) fileNames.insert(name);
  }
  for (const std::string& name : fileNames) {
    std::multiset<std::string> expected;
    for (const auto& [id, node] : model) {
      if (node.files.contains(name)) expected.insert(id + "\n");
    }
    const std::string answer = table.queryself(name);
    std::multiset<std::string> got;
    std::size_t start = 0;
    bool wellFormed = answer.empty() || answer.ends_with('\n');
    while (wellFormed && start < answer.size()) {
      const std::size_t end = answer.find('\n', start);
      got.insert(answer.substr(start, end + 1 - start));
      start = end + 1;
    }
    if (!wellFormed || got != expected) {
      std::string holders;
      for (const std::string& line : expected) holders += " " + fuzz::printable(line);
      fuzz::fail("queryself gives exactly the model's holders",
                 "file " + fuzz::printable(name) + " answer " + fuzz::printable(answer) +
                     " expected" + holders);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Logging runs as in the server, into nothing.
  if (base::processLog().open("/dev/null")) fuzz::fail("cannot open /dev/null for the log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  nodes::NodeTable table;
  server::Services services{table, nullptr};
  asio::io_context context;
  Model model;
  History history;

  for (std::string_view request : splitAt(input, '\xFF')) {
    request = request.substr(0, base::kReadBufferSize);
    const Expectation expected = expect(request, model, history);
    const server::CommandResult result = dispatch(context, request, services);
    const auto shown = [&] { return "request " + fuzz::printable(request); };
    fuzz::check(
        result.extra_logs == "Command: " + fuzz::requestForLogSlowly(request),
        "extra_logs is \"Command: \" and the request, line breaks and control bytes escaped",
        shown);
    const std::string reply = result.replyText();
    fuzz::check(reply.size() == result.replySize(), "the reply's size is its length", shown);
    if (expected.reply) {
      if (reply != *expected.reply) {
        fuzz::fail("reply", shown() + "\n  expected " + fuzz::printable(*expected.reply) +
                                "\n  got      " + fuzz::printable(reply));
      }
    } else {
      checkListing(reply, model, "state reply equals the model");
    }
  }
  checkTable(table, model, history);
  return 0;
}
