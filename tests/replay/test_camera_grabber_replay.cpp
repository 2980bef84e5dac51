// The replay grabber in a graph: one output per tick, same number, in order,
// without a grab result; camera-mode changes change nothing.

#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "car/camera_grabber_replay.h"
#include "flow_graph.h"

namespace car {
namespace {

TEST(CameraGrabberReplay, EveryTickYieldsOneEmptyGrabWithItsNumberInOrder) {
    CameraGrabberReplay grabber(YAML::Node(), RoofPosition::FRONT_CENTER);
    std::vector<CameraGrabberData> out;
    {
        FlowGraph graph;
        using GrabNode = tbb::flow::async_node<CameraGrabberBase::InputType, CameraGrabberData>;
        auto grab_node = graph.node<GrabNode>(tbb::flow::serial, std::ref(grabber), SENSOR_PRIORITY);
        auto sink = graph.node<tbb::flow::function_node<CameraGrabberData, int>>(
            tbb::flow::serial, [&out](const CameraGrabberData& d) {
                out.push_back(d);
                return 0;
            });
        tbb::flow::make_edge(*grab_node, *sink);
        for (std::uint64_t itick = 0; itick < 6; ++itick) {
            TickerData tick;
            tick.itick = itick;
            // The camera mode alternates; the replay does not look at it.
            const SwitchesData switches{tick, itick % 2 == 0 ? CameraMode::DAY : CameraMode::NIGHT};
            grab_node->try_put({tick, switches});
            graph.wait_for_all();
        }
        grabber.change_mode(CameraMode::NIGHT);
    }
    ASSERT_EQ(out.size(), 6U);
    for (std::uint64_t itick = 0; itick < 6; ++itick) {
        EXPECT_EQ(out[itick].tick.itick, itick);
        EXPECT_EQ(out[itick].position, RoofPosition::FRONT_CENTER);
        EXPECT_FALSE(out[itick].grab_result_ptr.IsValid());
    }
}

}  // namespace
}  // namespace car
