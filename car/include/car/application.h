#pragma once
// The application class of `car`: owns every module of the program, builds
// the processing graph and runs it until a termination request or the end of
// a replay.
//
// Members are declared in a fixed order; construction follows it and
// destruction runs in exactly the reverse order. The graph and its node
// handles come last, so no node body can run once a module is being
// destroyed; a module whose callback calls into another module is declared
// after that module. The modules are added stage by stage, each at its own
// position; the comments mark where the modules of the sensors, route,
// detection, evidence, backend and documentation subsystems go.
//
// Threads: run() and the main loop run on the main thread; request_terminate()
// is called from the signal thread.

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>

#include <oneapi/tbb/flow_graph.h>

#include "car/cam3d_base.h"
#include "car/cam3d_recorder.h"
#include "car/camera_base.h"
#include "car/camera_enhancer.h"
#include "car/camera_grabber_base.h"
#include "car/camera_time_window.h"
#include "car/configuration.h"
#include "car/fps_monitor.h"
#include "car/gps_base.h"
#include "car/jsonl_recorder.h"
#include "car/meta_recorder.h"
#include "car/meta_replay.h"
#include "car/multi_video_recorder.h"
#include "car/prometheus.h"
#include "car/ram_manager.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "car/tpu_registry.h"
#include "flow_graph.h"
#include "logger.h"

namespace car {

class Application {
public:
    Application();
    virtual int run(int argc, char** argv);
    virtual void request_terminate();
    virtual ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

protected:
    // Start-up steps of run(), in their order; a derived application composes
    // them with its own modules.

    // Parses the command line, answers "help" and "version" (then returns
    // nothing), loads and merges both configuration files, sets up logging and
    // makes this logger report an exception that ends the process.
    std::optional<RunConfiguration> configure(int argc, char** argv);
    // RAM manager, road-network SQL function and snapshot version, metrics
    // exporter and its start-up gauges.
    void construct_services(const RunConfiguration& run_config);
    // The sensors: the replay sources of the replay folder in their order
    // ("meta.json" checked first; then the per-vehicle calibration and offset
    // files point into that folder), or the live ones.
    void construct_sensors(RunConfiguration& run_config);
    // Copies the per-vehicle calibration and offset file patterns into the
    // general "position" and "parking_sign_module" sections.
    void copy_position_files(RunConfiguration& run_config);
    // Connects the tick source's ticket count to its gauge.
    void connect_ticker_metrics();
    // The seven camera time windows.
    void construct_time_windows(const RunConfiguration& run_config);
    // Record mode: the stream recorders and the copies of the calibration and
    // offset files in the recordings directory.
    void construct_stream_recorders(const RunConfiguration& run_config);
    // The camera-mode gauges of the switch.
    void connect_switches_metrics();
    // The three camera enhancers, each with its quality metrics.
    void construct_camera_enhancers(const RunConfiguration& run_config, const TpuRegistry& tpu_registry);
    // The FPS monitor and its rate callback.
    void construct_fps_monitor(const RunConfiguration& run_config);

    void build_graph();
    int run_graph();

    using TicketSink = tbb::flow::function_node<tbb::flow::continue_msg, int, tbb::flow::queueing>;
    // The first steps of build_graph: the ticket sink (no input edge yet), the
    // raw and confirmed tick nodes, the FPS monitor, the RAM manager and the
    // switch nodes.
    std::shared_ptr<TicketSink> build_graph_entry();

    using CameraNode = tbb::flow::function_node<CameraGrabberData, CameraData, tbb::flow::queueing>;
    using Cam3dNode = tbb::flow::function_node<CameraGrabberData, Cam3dData, tbb::flow::queueing>;
    using CameraEnhancerNode =
        tbb::flow::function_node<std::tuple<CameraData, SwitchesData>, CameraEnhancerData, tbb::flow::queueing>;
    using TimeWindowNode = tbb::flow::multifunction_node<CameraEnhancerData, std::tuple<CameraTimeWindowData>,
                                                         tbb::flow::queueing>;

    // One camera pipeline: the grabber fed by every raw tick with its switch
    // state, then the frame stage behind a sequenced edge.
    template <typename CameraNodeT, typename Camera>
    std::shared_ptr<CameraNodeT> make_camera_node(CameraGrabberBase& camera_grabber, Camera& camera);
    // The enhancer stage behind an area camera: each frame paired with the
    // confirmed switch state of its tick; the node runs its own copy of the
    // enhancer.
    std::shared_ptr<CameraEnhancerNode> make_camera_enhancer_node(CameraEnhancer& camera_enhancer,
                                                                  CameraNode& camera_node);
    // A serial time-window node fed in tick order by an enhancer node.
    std::shared_ptr<TimeWindowNode> make_time_window_node(CameraTimeWindow& time_window,
                                                          CameraEnhancerNode& enhancer_node);
    // Record mode: the stream recorders' nodes, each a limiter slot.
    void build_stream_recorders(CameraNode& camera_front_left_node, CameraNode& camera_front_center_node,
                                CameraNode& camera_front_right_node, Cam3dNode& cam3d_left_node,
                                Cam3dNode& cam3d_right_node,
                                tbb::flow::async_node<TickerData, GpsData, tbb::flow::lightweight>& gps_node);

    Logger logger_;
    std::atomic<bool> terminate_request_{false};
    std::optional<Prometheus> prometheus_exporter;
    std::unique_ptr<TickerBase> ticker;
    // Sensors (live or replay).
    std::unique_ptr<SwitchesBase> switches;
    std::unique_ptr<GpsBase> gps;
    // The raw receiver recorder ("log-gps-raw") goes here.
    std::unique_ptr<CameraGrabberBase> camera_grabber_front_center;
    std::unique_ptr<CameraGrabberBase> camera_grabber_front_left;
    std::unique_ptr<CameraGrabberBase> camera_grabber_front_right;
    std::unique_ptr<CameraBase> camera_front_center;
    std::unique_ptr<CameraBase> camera_front_left;
    std::unique_ptr<CameraBase> camera_front_right;
    std::unique_ptr<CameraGrabberBase> cam3d_grabber_left;
    std::unique_ptr<CameraGrabberBase> cam3d_grabber_right;
    std::unique_ptr<Cam3dBase> cam3d_left;
    std::unique_ptr<Cam3dBase> cam3d_right;
    std::optional<RAMManager> ram_manager;
    std::optional<CameraTimeWindow> camera_time_window_front_left;
    std::optional<CameraTimeWindow> camera_time_window_front_right;
    std::optional<CameraTimeWindow> parking_sign_time_window_front_left;
    std::optional<CameraTimeWindow> parking_sign_time_window_front_right;
    std::optional<CameraTimeWindow> unexpected_event_time_window_front_left;
    std::optional<CameraTimeWindow> unexpected_event_time_window_front_center;
    std::optional<CameraTimeWindow> unexpected_event_time_window_front_right;
    // Detection and tracking: detector_preprocessor, detector_left/right,
    // ocr_preprocessor, ocr_left/right, tracker_left/right.
    // Export and documentation: tessaro_preprocessor, tessaro, debug_video,
    // documentation_preprocessor, documentation, documentation_debug,
    // tessaro_recorder, tessaro_json_recorder, tessaro_acceleration_recorder,
    // documentation_recorder, documentation_debug_recorder,
    // documentation_json_recorder.
    // Segments: segment_preprocessor, segment_module; data_collector,
    // evidence_vehicle, control_unit, camera_restarter, evidence_signpost,
    // tracker_merger, parking_sign_module.
    // Submitters: communication_parking, communication_signpost,
    // communication_route, communication_status_preprocessor,
    // communication_status, communication_segment_skip.
    // Stream recorders (option "record").
    std::optional<MultiVideoRecorder<CameraData>> camera_front_left_recorder;
    std::optional<MultiVideoRecorder<CameraData>> camera_front_center_recorder;
    std::optional<MultiVideoRecorder<CameraData>> camera_front_right_recorder;
    std::optional<Cam3dRecorder> cam3d_left_recorder;
    std::optional<Cam3dRecorder> cam3d_right_recorder;
    std::optional<JsonlRecorder<GpsData>> gps_recorder;
    std::optional<JsonlRecorder<TickerData>> ticker_recorder;
    std::optional<JsonlRecorder<SwitchesData>> switches_recorder;
    std::optional<MetaRecorder> meta_recorder;
    // Replay only: the recording's metadata, checked before any stream is read.
    std::optional<MetaReplay> meta_replay;
    // route_module, unexpected_event_writer, navigation_api.
    std::optional<FpsMonitor> fps_monitor;
    std::optional<CameraEnhancer> camera_enhancer_front_left;
    std::optional<CameraEnhancer> camera_enhancer_front_center;
    std::optional<CameraEnhancer> camera_enhancer_front_right;
    FlowGraph graph;
    std::shared_ptr<tbb::flow::broadcast_node<TickerData>> ticker_node;
    std::shared_ptr<tbb::flow::broadcast_node<TickerData>> confirmed_ticker_node;
    std::shared_ptr<tbb::flow::function_node<TickerData, SwitchesData, tbb::flow::lightweight>> switches_node;
    std::shared_ptr<tbb::flow::broadcast_node<SwitchesData>> confirmed_switches_node;
};

}  // namespace car
