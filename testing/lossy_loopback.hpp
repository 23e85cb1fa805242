// A network of the test process's own, for tests that lose chosen packets: a network
// namespace with only its loopback, entered by the whole process (it goes with it), and one
// nftables table whose output chain every loopback packet passes. Needs root and nft.
#pragma once

#include <string>

namespace testing_support {

// Why this process cannot have a network of its own, or empty once it has one.
const std::string& privateNetwork();

// Makes `rule` the one rule of the output chain of table `table` (none when empty).
bool setLossRule(const std::string& table, const std::string& rule);

}  // namespace testing_support
