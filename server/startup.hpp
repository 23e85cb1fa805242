// Start-up: the log, the configuration, the listener, and the threads that serve.
#pragma once

#include <chrono>
#include <string_view>

#include "base/limits.hpp"
#include "server/options.hpp"

namespace server {

// Runs the server in the working directory: opens the log at the invocation's log path
// ("logfile.txt"; "-" is standard output), reads the configuration file it names
// ("./config.json" unless --config names another), loads the store when the configuration
// names one, listens and serves until SIGTERM or SIGINT stops it (SIGHUP reopens the log and
// reads the configuration again), then returns 0. Returns 1 when start-up fails: when the log
// cannot be opened, the store cannot be used (one line on standard error says why), or the
// port or the metrics address cannot be listened on. The server itself always runs with the
// default limits; only a test build passes others (the peer exchanges' limits, and how many
// client addresses the protections keep, the period of the summaries' pulls).
int runServer(const Invocation& invocation, const base::ExchangeLimits& peerLimits = {},
              std::size_t clientAddresses = base::kClientAddressCapacity,
              std::chrono::milliseconds summaryPeriod = base::kSummaryPeriod);

// Reads the configuration file as start-up would and prints the configuration it gives as
// indented JSON on standard output, then, when it names a store, the store's node and file
// counts (the store opened read-only), returning 0; or prints why it gives none, why the
// server would refuse to start with it, or why the store cannot be used, on standard error,
// returning 1. Opens no log and listens on nothing.
int checkConfig(const Invocation& invocation);

}  // namespace server
