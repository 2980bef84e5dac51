// Chain 9, evidence and submitters: every vehicle that the tracker merger
// releases goes to the vehicle evidence builder, an asynchronous node of
// unlimited concurrency whose package workers put the records later (each
// holding a reservation of the node, so that an idle graph means no package
// is in flight); its records go, in completion order, to the parking
// submitter's node, which queues them one at a time. All edges are plain.
// A derived application that constructs no evidence builder gets no chain.
#include "application_nodes.h"

#include "car/communication_parking.h"
#include "car/evidence_vehicle.h"
#include "ensure.h"

namespace car {

void Application::build_evidence(Nodes& nodes) {
    using namespace tbb::flow;
    // An application composed without the evidence builder has no such chain.
    if (!evidence_vehicle) return;
    ENSURE(communication_parking);
    using EvidenceVehicleNode = async_node<TrackerData, VehicleEvidenceData, queueing>;
    auto evidence_vehicle_node = graph.node<EvidenceVehicleNode>(
        unlimited, [builder = evidence_vehicle.get()](const TrackerData& tracker_data,
                                                      EvidenceVehicleNode::gateway_type& gateway) {
            (*builder)(tracker_data, gateway);
        });
    auto communication_parking_node =
        graph.node<function_node<VehicleEvidenceData, int, queueing>>(1, std::ref(*communication_parking));

    ENSURE(nodes.tracker_merger_out);
    make_edge(output_port<0>(*nodes.tracker_merger_out), *evidence_vehicle_node);
    make_edge(*evidence_vehicle_node, *communication_parking_node);
}

}  // namespace car
