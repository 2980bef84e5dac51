// The control unit's chain in the application's graph: the three enhanced
// frames and the drive state of each tick, arriving in any order, are joined
// by tick and reach the control unit (the application's own object) in tick
// order.

#include <gtest/gtest.h>

#include "../../car/src/car/application_nodes.h"
#include "control_unit_test_support.h"
#include "support/control_unit_peer.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;

class ControlUnitChain : public Application {
public:
    // Builds the chain on stand-ins for the enhancer and route nodes, puts the
    // ticks in reverse order into each of them and waits for the graph.
    std::vector<CameraMode> run(const UnitSetup& setup, const std::vector<TickerData>& ticks) {
        using namespace tbb::flow;
        control_unit = std::make_unique<ControlUnit>(setup.params());
        std::vector<CameraMode> modes;
        control_unit->change_camera_mode_callback = [&](CameraMode mode) { modes.push_back(mode); };

        Nodes nodes;
        const auto enhancer = [] {
            return [](const std::tuple<CameraData, SwitchesData>& in) {
                CameraEnhancerData out;
                out.tick = std::get<0>(in).tick;
                return out;
            };
        };
        nodes.camera_enhancer_front_left = graph.node<Nodes::CameraEnhancerNode>(unlimited, enhancer());
        nodes.camera_enhancer_front_center = graph.node<Nodes::CameraEnhancerNode>(unlimited, enhancer());
        nodes.camera_enhancer_front_right = graph.node<Nodes::CameraEnhancerNode>(unlimited, enhancer());
        nodes.route = graph.node<Nodes::RouteNode>(unlimited, [](const std::tuple<GpsData, SegmentData>& in) {
            DriveData out;
            out.tick = std::get<0>(in).tick;
            out.state = DriveDataState::Driving;
            return out;
        });
        build_control_unit(nodes);

        for (auto it = ticks.rbegin(); it != ticks.rend(); ++it) {
            for (auto* node : {nodes.camera_enhancer_front_left.get(), nodes.camera_enhancer_front_center.get(),
                               nodes.camera_enhancer_front_right.get()}) {
                node->try_put({CameraData{RoofPosition::FRONT_LEFT, {}, *it}, SwitchesData{*it, CameraMode::DAY}});
            }
            GpsData reading;
            reading.tick = *it;
            SegmentData segment;
            segment.tick = *it;
            nodes.route->try_put({reading, segment});
        }
        graph.wait_for_all();
        EXPECT_TRUE(wait_idle(*control_unit));
        return modes;
    }
};

TEST(ControlUnitChain, JoinsTheFramesAndDriveStateOfEachTickInTickOrder) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    // Noon and midnight in turn, a second apart in tick time.
    std::vector<TickerData> ticks;
    std::vector<CameraMode> expected;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < 6; ++i) {
        ticks.push_back(tick_at(noon(i % 2 == 0 ? 0h : 12h), t0 + i * 1s, i));
        expected.push_back(i % 2 == 0 ? CameraMode::DAY : CameraMode::NIGHT);
    }
    ControlUnitChain chain;
    EXPECT_EQ(chain.run(setup, ticks), expected);
    // The cycles do not wait for the requests: a slot still busy skips a cycle.
    EXPECT_GE(peer.bodies("PUT /beacon").size(), 1U);
    for (const auto& body : peer.bodies("PUT /beacon")) EXPECT_EQ(body, (nlohmann::json{{"enabled", true}}));
}

}  // namespace
}  // namespace car::test
