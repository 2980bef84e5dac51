// Chain 9, evidence and submitters: every vehicle that the tracker merger
// releases goes to the vehicle evidence builder, and every sign post that
// leaves the parking-sign module to the signpost evidence builder; both are
// asynchronous nodes of unlimited concurrency whose package workers put the
// records later (each holding a reservation of the node, so that an idle
// graph means no package is in flight). Their records go, in completion
// order, to the parking and the signpost submitter's nodes, which queue them
// one at a time. All edges are plain: each vehicle and each sign post is
// handled on its own. No node here is a limiter.
#include "application_nodes.h"

#include "car/communication_parking.h"
#include "car/communication_sign_post.h"
#include "car/evidence_sign_post.h"
#include "car/evidence_vehicle.h"
#include "ensure.h"

namespace car {

void Application::build_evidence(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(evidence_vehicle);
    ENSURE(evidence_signpost);
    ENSURE(communication_parking);
    ENSURE(communication_signpost);
    ENSURE(nodes.tracker_merger_out);
    ENSURE(nodes.parking_sign);

    using EvidenceVehicleNode = async_node<TrackerData, VehicleEvidenceData, queueing>;
    auto evidence_vehicle_node = graph.node<EvidenceVehicleNode>(
        unlimited, [builder = evidence_vehicle.get()](const TrackerData& tracker_data,
                                                      EvidenceVehicleNode::gateway_type& gateway) {
            (*builder)(tracker_data, gateway);
        });
    auto evidence_signpost_node =
        graph.node<async_node<SignPostData, SignPostEvidenceData, queueing>>(unlimited, std::ref(*evidence_signpost));
    auto communication_parking_node =
        graph.node<function_node<VehicleEvidenceData, int, queueing>>(1, std::ref(*communication_parking));
    auto communication_signpost_node =
        graph.node<function_node<SignPostEvidenceData, int, queueing>>(1, std::ref(*communication_signpost));

    make_edge(output_port<0>(*nodes.tracker_merger_out), *evidence_vehicle_node);
    make_edge(output_port<0>(*nodes.parking_sign), *evidence_signpost_node);
    make_edge(*evidence_vehicle_node, *communication_parking_node);
    make_edge(*evidence_signpost_node, *communication_signpost_node);
}

}  // namespace car
