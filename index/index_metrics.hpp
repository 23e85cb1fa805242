// The node index's metrics: how many nodes are registered and how many files they share;
// with a store, its transactions, the changes it refused and whether its file was lost, and its
// WAL's size.
#pragma once

#include <atomic>

#include "base/metrics.hpp"

namespace nodes::metrics {

extern base::metrics::Gauge nodesRegistered;  // p2p_nodes
extern base::metrics::Gauge filesShared;      // p2p_files

extern base::metrics::Counter storeCommits;   // p2p_store_commits_total
extern base::metrics::Counter storeFailures;  // p2p_store_failures_total, changes refused
extern base::metrics::Gauge storeFileLost;    // p2p_store_file_lost, 1 once the file is lost
extern base::metrics::Gauge storeStopped;     // p2p_store_stopped, 1 after an I/O error
extern base::metrics::Gauge storeWalBytes;    // p2p_store_wal_bytes, after the last transaction
// Whether a store is open: only then does the metrics page show the store's counters.
extern std::atomic<bool> storeOpen;

}  // namespace nodes::metrics
