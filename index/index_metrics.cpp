// The node index's gauges, named as the metrics page shows them.
#include "index/index_metrics.hpp"

namespace nodes::metrics {

// Defines the metric objects shared by the whole process, which the node table moves up and down
// as nodes and files come and go.
base::metrics::Gauge nodesRegistered("p2p_nodes", "Nodes registered.");
// Counts per node, not per distinct name: one name shared by two registered nodes adds 2.
base::metrics::Gauge filesShared("p2p_files", "Files shared by the registered nodes.");

base::metrics::Counter storeCommits("p2p_store_commits_total", "Transactions the store committed.");
base::metrics::Counter storeFailures("p2p_store_failures_total",
                                     "Changes refused because the store could not be written.");
base::metrics::Gauge storeFileLost("p2p_store_file_lost",
                                   "1 once the store file was removed or replaced: changes are "
                                   "refused until a restart.");
base::metrics::Gauge storeStopped("p2p_store_stopped",
                                  "1 once a transaction failed with an I/O error: changes are "
                                  "refused until a restart.");
base::metrics::Gauge storeWalBytes("p2p_store_wal_bytes",
                                   "Bytes of the store's WAL file after the last transaction.");
// Constant-initialised, so it reads false even while other static objects are still being
// constructed.
std::atomic<bool> storeOpen{false};

}  // namespace nodes::metrics
