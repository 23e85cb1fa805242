// The node index's gauges, named as the metrics page shows them.
#include "index/index_metrics.hpp"

namespace nodes::metrics {

base::metrics::Gauge nodesRegistered("p2p_nodes", "Nodes registered.");
base::metrics::Gauge filesShared("p2p_files", "Files shared by the registered nodes.");

}  // namespace nodes::metrics
