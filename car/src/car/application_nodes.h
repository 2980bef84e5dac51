#pragma once
// The node handles that the steps of Application::build_graph hand on to one
// another: each step adds the nodes that later steps feed from. The
// application keeps them with its graph (run_graph starts the tick source on
// the tick entry) and releases them before the graph; the FlowGraph keeps the
// nodes alive. Only the application's own sources include this header.

#include <memory>
#include <tuple>

#include <oneapi/tbb/flow_graph.h>

#include "car/application.h"
#include "car/camera_base.h"
#include "car/camera_enhancer.h"
#include "car/camera_grabber_base.h"
#include "car/camera_time_window.h"
#include "car/cam3d_base.h"
#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/drive_data.h"
#include "car/fps_monitor.h"
#include "car/gps_base.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/parking_sign_module.h"
#include "car/segment_data.h"
#include "car/segment_preprocessor.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "flow_graph.h"
#include "car/tracker.h"

namespace car {

struct Application::Nodes {
    using CameraNode = tbb::flow::function_node<CameraGrabberData, CameraData, tbb::flow::queueing>;
    using Cam3dNode = tbb::flow::function_node<CameraGrabberData, Cam3dData, tbb::flow::queueing>;
    using CameraEnhancerNode =
        tbb::flow::function_node<std::tuple<CameraData, SwitchesData>, CameraEnhancerData, tbb::flow::queueing>;
    using TimeWindowNode = tbb::flow::multifunction_node<CameraEnhancerData, std::tuple<CameraTimeWindowData>,
                                                         tbb::flow::queueing>;
    using DetectorNode = tbb::flow::async_node<DetectorPreprocessorData, DetectorData, tbb::flow::queueing>;
    using OcrNode = tbb::flow::function_node<OcrPreprocessorData, OcrData, tbb::flow::queueing>;

    // Tick entry: the raw ticks, the confirmed ticks, the switch state of each
    // raw tick and its confirmed copy.
    std::shared_ptr<tbb::flow::broadcast_node<TickerData>> ticker_node;
    std::shared_ptr<tbb::flow::broadcast_node<TickerData>> confirmed_ticker_node;
    std::shared_ptr<tbb::flow::function_node<TickerData, SwitchesData, tbb::flow::lightweight>> switches_node;
    std::shared_ptr<tbb::flow::broadcast_node<SwitchesData>> confirmed_switches_node;
    // The ticket sink that the limiter aggregate feeds, last.
    std::shared_ptr<tbb::flow::function_node<tbb::flow::continue_msg, int, tbb::flow::queueing>> ticker_base;
    std::shared_ptr<tbb::flow::function_node<TickerData, FpsMonitorData, tbb::flow::lightweight>> fps_monitor;

    // Sensors.
    std::shared_ptr<CameraNode> camera_front_left;
    std::shared_ptr<CameraNode> camera_front_center;
    std::shared_ptr<CameraNode> camera_front_right;
    std::shared_ptr<Cam3dNode> cam3d_left;
    std::shared_ptr<Cam3dNode> cam3d_right;
    std::shared_ptr<CameraEnhancerNode> camera_enhancer_front_left;
    std::shared_ptr<CameraEnhancerNode> camera_enhancer_front_center;
    std::shared_ptr<CameraEnhancerNode> camera_enhancer_front_right;
    std::shared_ptr<TimeWindowNode> camera_time_window_front_left;
    std::shared_ptr<TimeWindowNode> camera_time_window_front_right;
    std::shared_ptr<tbb::flow::async_node<TickerData, GpsData, tbb::flow::lightweight>> gps;

    // Segments and drive state: the decided segments of every confirmed tick, port 0.
    using SegmentNode =
        tbb::flow::multifunction_node<SegmentPreprocessorData, std::tuple<SegmentData>, tbb::flow::queueing>;
    std::shared_ptr<SegmentNode> segment;
    // The drive state of every tick, in tick order.
    using RouteNode = tbb::flow::function_node<std::tuple<GpsData, SegmentData>, DriveData, tbb::flow::queueing>;
    std::shared_ptr<RouteNode> route;

    // Detection: each side's detections (port 0) and plate readings, in
    // input order; tick order is restored by the consumers' sequenced edges.
    std::shared_ptr<DetectorNode> detector_left;
    std::shared_ptr<DetectorNode> detector_right;
    std::shared_ptr<OcrNode> ocr_left;
    std::shared_ptr<OcrNode> ocr_right;

    // Tracking: port 0 the side's finished parked vehicles, port 1 the end of
    // each tick (a limiter slot), port 2 the tick with the side's tracks.
    using TrackerNode = tbb::flow::multifunction_node<
        Tracker::InputTuple, std::tuple<TrackerData, tbb::flow::continue_msg, Tracker::TracksOfTick>,
        tbb::flow::queueing>;
    std::shared_ptr<TrackerNode> tracker_left;
    std::shared_ptr<TrackerNode> tracker_right;
    // The merger's releases, port 0, for the vehicle evidence.
    using TrackerMergerOutNode =
        tbb::flow::multifunction_node<TickerData, std::tuple<TrackerData>, tbb::flow::queueing>;
    std::shared_ptr<TrackerMergerOutNode> tracker_merger_out;

    // Parking signs: port 0 the sign posts that leave the module's memory,
    // port 1 the tick with both cameras' detections (for the debug video).
    using ParkingSignNode = tbb::flow::multifunction_node<
        ParkingSignModule::InputType, std::tuple<SignPostData, ParkingSignModule::DetectionsOfTick>,
        tbb::flow::queueing>;
    std::shared_ptr<ParkingSignNode> parking_sign;
};

// The pipeline of one camera: the grabber, fed with every raw tick and its
// switch state (the entry's ticker and switch nodes), and the frame stage
// behind it in tick order. Instantiated for area and depth cameras.
template <typename CameraNode, typename Camera>
std::shared_ptr<CameraNode> make_camera_node(FlowGraph& graph, Application::Nodes& nodes,
                                             CameraGrabberBase& camera_grabber, Camera& camera);

// A time window of one area camera: a serial node behind the camera's enhancer
// node, fed in tick order. The trackers', the parking signs' and the
// unexpected events' windows are all built this way.
std::shared_ptr<Application::Nodes::TimeWindowNode> make_time_window_node(
    FlowGraph& graph, CameraTimeWindow& time_window, Application::Nodes::CameraEnhancerNode& enhancer_node);

}  // namespace car
