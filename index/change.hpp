// A change of the node table as a request asks for it ("register", "unregister", "add",
// "rm"), the judging it passes first when protections are on, and its application with the
// log entries the commands make. Every change of the table goes this one way: judged
// against the table it will be applied to, then (with a store, which writes it in this form
// first) applied, then answered.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "index/nodes.hpp"
#include "text/ip.hpp"

namespace nodes {

struct Change {
  enum class Kind { registerNode, unregisterNode, add, rm };
  Kind kind = Kind::registerNode;
  std::string_view ip;    // registerNode: the address field
  std::string_view port;  // registerNode: the port field
  std::string_view id;    // the others: the node's ID
  std::string_view file;  // add, rm: the file name
  std::int64_t size = 0;  // add: the size

  // Who asks for the change, as the judge sees it: nothing when not known.
  std::optional<text::IpAddress> client;
  // Filled in by the judge. registerNode: the address the new node is counted for (kept as
  // its registeredFrom). add: the most files the node may share; a new name past it is not
  // added (Outcome::tooManyFiles).
  std::optional<text::IpAddress> countedFor;
  bool holdsPlace = false;  // registerNode: the judge took a place in its bounds for it
  std::size_t maxFiles = std::numeric_limits<std::size_t>::max();

  static Change registering(std::string_view ip, std::string_view port) {
    Change c;
    c.ip = ip;
    c.port = port;
    return c;
  }
  static Change unregistering(std::string_view id) {
    Change c;
    c.kind = Kind::unregisterNode;
    c.id = id;
    return c;
  }
  static Change adding(std::string_view id, std::string_view file, std::int64_t size) {
    Change c;
    c.kind = Kind::add;
    c.id = id;
    c.file = file;
    c.size = size;
    return c;
  }
  static Change removing(std::string_view id, std::string_view file) {
    Change c;
    c.kind = Kind::rm;
    c.id = id;
    c.file = file;
    return c;
  }

  // The ID of the node the change is about: ip ":" port for a registration.
  std::string nodeId() const;
};

// What became of a change.
struct Outcome {
  enum class Kind {
    applied,        // made (a second "register" of an ID and an "rm" of a missing name too)
    notRegistered,  // "add" or "rm" of an ID that is not registered: nothing changed
    tooManyFiles,   // "add" of a new name to a node at its maxFiles: nothing changed
    refused,        // the judge refused it: nothing changed
  };
  Kind kind = Kind::applied;
  unsigned refusal = 0;  // refused: the judge's reason

  static Outcome refusedFor(unsigned reason) { return {Kind::refused, reason}; }
  bool operator==(const Outcome&) const = default;
};

// What the judge is told of the node a change names (for a registration, of the node under
// the ID it would make), as the table holds it when the change's turn comes.
struct NodeFacts {
  std::string_view ip;  // the node's IP field
  std::optional<text::IpAddress> registeredFrom;
};

// The protections a change passes before it is applied, asked in the order the changes are
// applied; each call may come from any thread. `judge` may take places a registration needs
// (and note them in the change); `settle` is told of every change `judge` let through, once
// it has been applied or given up, to give back what a registration that entered no node
// took and what an unregistered node held.
class ChangeJudge {
 public:
  virtual ~ChangeJudge() = default;
  // Why `change` may not be made, as a reason of the judge's own, or nothing; `node` is its
  // node, nothing when there is none.
  virtual std::optional<unsigned> judge(Change& change, const std::optional<NodeFacts>& node) = 0;
  // `entered`: a registration entered its node. `removed`: the node an unregistration took
  // out, nothing when none.
  virtual void settle(const Change& change, bool entered, const Node* removed) = 0;
};

// What applying a change did, for the judge to settle it.
struct Applied {
  Outcome outcome;
  bool entered = false;           // a registration entered its node
  std::shared_ptr<Node> removed;  // the node an unregistration took out
};

// Applies `change` to `table` as the command does, logging what it logs; "add" and "rm" for
// an ID that is not registered change nothing and log "Node %s is not registered\n". A
// registration's node is counted for change.countedFor.
Applied applyChange(NodeTable& table, const Change& change);

// The write path without a store: judges `change` against `table` as it is now (when there
// is a judge), applies it when let through, and settles it with the judge. A refused change
// logs nothing here; its refusal is the caller's to log.
Outcome makeChange(NodeTable& table, Change& change, ChangeJudge* judge);

}  // namespace nodes
