// The node index's metrics: how many nodes are registered and how many files they share.
#pragma once

#include "base/metrics.hpp"

namespace nodes::metrics {

extern base::metrics::Gauge nodesRegistered;  // p2p_nodes
extern base::metrics::Gauge filesShared;      // p2p_files

}  // namespace nodes::metrics
