// Applying a change the way the commands of the same names do, and the write path of a
// table without a store.
#include "index/change.hpp"

#include "base/log.hpp"
#include "text/request_log.hpp"

namespace nodes {
namespace {

// Carries out a change on the node table, with or without a judge. applyChange acts
// unconditionally, while makeChange looks the node up, asks the judge, applies the change and then
// settles it. Registrations and unregistrations go through applyChange, but a judged "add" or "rm"
// works directly on the node already looked up.
Outcome notRegistered(std::string_view id) {
  base::processLog().entry({"Node ", text::LogField(id).view(), " is not registered\n"});
  return {Outcome::Kind::notRegistered};
}

// "add" or "rm" on the node it names.
Outcome applyToNode(Node& node, const Change& change) {
  if (change.kind == Change::Kind::add) {
    // Only a new name can fail here: with maxFiles 2 and two files shared, a third name is turned
    // down, while a new size for either is stored.
    if (!node.addFile(change.file, change.size, change.maxFiles)) {
      return {Outcome::Kind::tooManyFiles};
    }
  } else {
    node.deleteFile(change.file);
  }
  return {};
}

std::optional<NodeFacts> factsOf(const std::shared_ptr<Node>& node) {
  if (!node) return std::nullopt;
  return NodeFacts{node->IP, node->registeredFrom};
}

}  // namespace

std::string Change::nodeId() const {
  if (kind != Kind::registerNode) return std::string(id);
  std::string out;
  out.reserve(ip.size() + 1 + port.size());
  out.append(ip).append(":").append(port);
  return out;
}

Applied applyChange(NodeTable& table, const Change& change) {
  Applied applied;
  switch (change.kind) {
    case Change::Kind::registerNode: {
      auto node = NewNode(change.ip, change.port);
      // Set before the node enters the table, since other threads can look it up from then on.
      node->registeredFrom = change.countedFor;
      applied.entered = table.registerNode(std::move(node));
      return applied;
    }
    case Change::Kind::unregisterNode:
      applied.removed = table.unregisterNode(change.id);
      return applied;
    case Change::Kind::add:
    case Change::Kind::rm:
      break;
  }
  const std::shared_ptr<Node> node = table.lookup(change.id);
  applied.outcome = node ? applyToNode(*node, change) : notRegistered(change.id);
  return applied;
}

Outcome makeChange(NodeTable& table, Change& change, ChangeJudge* judge) {
  if (judge == nullptr) return applyChange(table, change).outcome;
  switch (change.kind) {
    case Change::Kind::registerNode:
    case Change::Kind::unregisterNode: {
      const std::optional<NodeFacts> facts = factsOf(table.lookup(change.nodeId()));
      if (const std::optional<unsigned> refusal = judge->judge(change, facts)) {
        return Outcome::refusedFor(*refusal);
      }
      const Applied applied = applyChange(table, change);
      // A duplicate registration also ends as applied, so only `entered` tells the judge that no
      // node was entered.
      judge->settle(change, applied.entered, applied.removed.get());
      return applied.outcome;
    }
    case Change::Kind::add:
    case Change::Kind::rm:
      break;
  }
  // The node judged is the node changed, even when another request unregisters it meanwhile.
  const std::shared_ptr<Node> node = table.lookup(change.id);
  // Returns before the judge is asked, so there is nothing to settle.
  if (!node) return notRegistered(change.id);
  if (const std::optional<unsigned> refusal = judge->judge(change, factsOf(node))) {
    return Outcome::refusedFor(*refusal);
  }
  const Outcome outcome = applyToNode(*node, change);
  judge->settle(change, false, nullptr);
  return outcome;
}

}  // namespace nodes
