// A change of the node table as a request asks for it ("register", "unregister", "add",
// "rm"), and its application with the log entries the commands make. The store writes
// changes in this form before it applies them.
#pragma once

#include <cstdint>
#include <string_view>

#include "index/nodes.hpp"

namespace nodes {

struct Change {
  enum class Kind { registerNode, unregisterNode, add, rm };
  Kind kind = Kind::registerNode;
  std::string_view ip;    // registerNode: the address field
  std::string_view port;  // registerNode: the port field
  std::string_view id;    // the others: the node's ID
  std::string_view file;  // add, rm: the file name
  std::int64_t size = 0;  // add: the size

  static Change registering(std::string_view ip, std::string_view port) {
    return {Kind::registerNode, ip, port, {}, {}, 0};
  }
  static Change unregistering(std::string_view id) {
    return {Kind::unregisterNode, {}, {}, id, {}, 0};
  }
  static Change adding(std::string_view id, std::string_view file, std::int64_t size) {
    return {Kind::add, {}, {}, id, file, size};
  }
  static Change removing(std::string_view id, std::string_view file) {
    return {Kind::rm, {}, {}, id, file, 0};
  }
};

// Applies `change` to `table` as the command does, logging what it logs; "add" and "rm" for
// an ID that is not registered change nothing and log "Node %s is not registered\n".
// Returns false in that case, else true.
bool applyChange(NodeTable& table, const Change& change);

}  // namespace nodes
