#pragma once
// The gateway through which the body of an asynchronous graph node hands its
// results to the graph (try_put) and keeps the graph busy while work is still
// pending (reserve_wait / release_wait). This header names only the library's
// small interface, so that module headers stay free of the full flow graph.

#include <oneapi/tbb/flow_graph_abstractions.h>

namespace car {

template <typename Output>
using receiver_gateway = tbb::detail::d1::receiver_gateway<Output>;

}  // namespace car
