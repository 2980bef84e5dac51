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
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "car/cam3d_base.h"
#include "car/camera_base.h"
#include "car/camera_enhancer.h"
#include "car/camera_grabber_base.h"
#include "car/camera_restarter.h"
#include "car/camera_time_window.h"
#include "car/configuration.h"
#include "car/fps_monitor.h"
#include "car/frame_size.h"
#include "car/gps_base.h"
#include "car/jsonl_recorder.h"
#include "car/meta_recorder.h"
#include "car/recording_guard.h"
#include "car/meta_replay.h"
#include "car/prometheus.h"
#include "car/ram_manager.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "car/tpu_registry.h"
#include "logger.h"

namespace car {

class Cam3dRecorder;
class CommunicationBase;
class CommunicationParking;
class CommunicationRoute;
class CommunicationSegmentSkip;
class CommunicationStatus;
class CommunicationStatusPreprocessor;
class GpsRawRecorder;
class CommunicationSignPost;
class ControlUnit;
class DataCollector;
class DebugVideo;
class Detector;
class DetectorPreprocessor;
class FlowGraph;
class Ocr;
class OcrPreprocessor;
class SegmentModule;
class SegmentPreprocessor;
class Tracker;
class TrackerMerger;
template <typename T>
class MultiVideoRecorder;
class NavigationApi;
class TessaroPreprocessor;
class Tessaro;
struct TessaroData;
class TessaroJsonRecorder;
class TessaroAccelerationRecorder;
class DocumentationPreprocessor;
class EvidenceSignPost;
class ParkingSignModule;
class Documentation;
class DocumentationDebug;
struct DocumentationData;
class DocumentationJsonRecorder;
class EvidenceVehicle;
template <typename T>
class PhotoRecorder;
template <typename T>
class VideoRecorder;
class RouteModule;
class UnexpectedEventWriter;

// Connects the route module's state, drive-start and drive-finish callbacks
// to the exporter: the eleven state gauges, "drives_started", and
// "drives_finished" with "drive_duration_s". ensure_error for an empty module.
void setup_route_module_prometheus(std::shared_ptr<RouteModule> route_module, Prometheus& pe);
// The tracker's gauges and counters, labelled with its position.
void setup_tracker_prometheus(Tracker& tracker, Prometheus& pe, RoofPosition position);

// Connects the four metric hooks of a record submitter to the exporter under
// the label {"type": communication_type} (sent requests, the backend's
// answers by status code, the queue length, answers not from the backend),
// then publishes the queue length 0, so that the gauge exists from start-up.
void setup_communication_prometheus(CommunicationBase& comm, Prometheus& pe, const std::string& communication_type);

// An exclusive lock (flock) on the file "car.lock" of a folder, held while
// the object lives. Taking it creates the folder and the file where they are
// missing and changes nothing in an existing file; write_holder() then
// writes the holder's process id into it, for a car that is refused.
class LockFile {
public:
    // std::runtime_error "[Application] The data folder `<folder>` is in use
    // by another car (process <pid>): one car per data folder." when another
    // process holds it ("process id unknown" when its file names none).
    explicit LockFile(const std::filesystem::path& folder);
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&&) = delete;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Replaces the file's content by this process's id and a line feed. The
    // lock holds even when the id cannot be written; a refused car then
    // names no process.
    void write_holder() const;

private:
    int fd_ = -1;
};

class Application {
public:
    Application();
    virtual int run(int argc, char** argv);
    virtual void request_terminate();
    virtual ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The node handles that the graph steps hand on to one another; defined in
    // the application's private header application_nodes.h.
    struct Nodes;

protected:
    // Start-up steps of run(), in their order; a derived application composes
    // them with its own modules. run() catches an error of any of them (and
    // of build_graph): it is logged ("Unexpected event: {}", or on standard
    // error before logging is set up) and run() returns 1. A recording found
    // damaged while it is replayed ends the run in order (logged, the
    // recording being written closed as at the end of a replay), and so does
    // a recording stream that does not close at the end (the recording stays
    // unfinished): run() then returns 2. Any other fault while the graph runs
    // still ends the process through the terminate handler.

    // Parses the command line, answers "help" and "version" (then returns
    // nothing), loads and merges both configuration files, locks the data
    // folder (lock_data_folder), then sets up logging and makes this logger
    // report an exception that ends the process; then refuses a section that
    // is not a map (logged, as every later start-up error).
    std::optional<RunConfiguration> configure(int argc, char** argv);
    // Every construction step below and build_graph, in their order.
    void start_up(RunConfiguration& run_config, std::optional<TpuRegistry>& tpu_registry);
    // Takes the lock of the state folder, the log folder and both assembly
    // folders ("evidence" and "unexpected_event_writer" → "tmp_path"), once
    // per distinct folder (folders that are one and the same, however they
    // are written, are locked once): a second car on the same data folder
    // refuses to start. Every lock is taken before the process id is written
    // into any of them, so a car refused at a later folder leaves the earlier
    // folders' lock files as they were (it may have created missing folders
    // and empty lock files). An assembly folder whose section cannot be read
    // is left to the module's own refusal, once logging is set up. Called by
    // configure() before anything else is written.
    void lock_data_folder(const RunConfiguration& run_config);
    // Removes what a run that ended without its clean-up left in the car's
    // own working folders: the assembly folders of packages and events (named
    // by their request id) and the temporary files ("<name>.7z~", ".json~",
    // ".jpg~", ".png~") under this vehicle's evidence, event, export and
    // documentation folders. Logs the count of each folder; nothing else is
    // touched.
    void remove_leftovers(const RunConfiguration& run_config);
    // Refuses a ticket pool ("ticker" → "initial_tickets", in a replay
    // "replay" → "ticker" → "initial_tickets") smaller than what the graph
    // holds at once: the ticks the segment decision may wait for
    // ("decision_timeout_ms" / "duration_ms" + 1), the trackers' window
    // ("camera_time_window" → "duration_after_ms" in ticks, rounded up) and
    // TICKETS_BEING_DECODED more. With fewer, a live run ends with "Ticket
    // wait timed out" and a replay waits for ever.
    void check_ticket_pool(const RunConfiguration& run_config) const;
    // Logs an error that ended the start-up, as the terminate handler would.
    void report_start_up_failure(const std::exception_ptr& error);
    // RAM manager, road-network SQL function and snapshot version, metrics
    // exporter and its start-up gauges; creates the state folder.
    void construct_services(const RunConfiguration& run_config);
    // The skipped-segment submitter (shared with the route module) and its
    // metrics under "segment-skip".
    void construct_segment_skip_submitter(const RunConfiguration& run_config);
    // The route module on the state folder, its metrics, and its life-cycle
    // thread started.
    void construct_route_module(const RunConfiguration& run_config);
    // With an autostart driver: 3 s, then once a second while the route module
    // is still fetching, for at most 20 s in all (less when termination is
    // requested).
    void wait_for_autostart(const RunConfiguration& run_config);
    // The tick source and the camera-mode switch: the replay sources of the
    // replay folder (its "meta.json" checked first), or the live ones; then
    // the size of each camera's frames (camera_frames_).
    void construct_sensors(RunConfiguration& run_config);
    // With "log-gps-raw": the raw receiver recorder on the raw-data folder.
    void construct_gps_raw_recorder(const RunConfiguration& run_config);
    // Copies the per-vehicle calibration and offset file patterns into the
    // general "position" and "parking_sign_module" sections.
    void copy_position_files(RunConfiguration& run_config);
    // Connects the tick source's ticket count to its gauge.
    void connect_ticker_metrics();
    // Connects the receiver's readings and identity to their gauges (live
    // receiver and replay alike).
    void connect_gps_metrics();
    // The seven camera time windows.
    void construct_time_windows(const RunConfiguration& run_config);
    // The export chain (the preprocessor with its export directory of this
    // run, the export node, the photo, metadata and acceleration recorders),
    // then the documentation chain (preprocessor, panoramas and their
    // counter, photo and index recorders) and, with "documentation-debug",
    // the debug overlay and its video.
    void construct_export_and_documentation(const RunConfiguration& run_config);
    // The segment preprocessor and the segment module, both on the section
    // "segment_module" (the preprocessor with its own database pool).
    void construct_segment_modules(const RunConfiguration& run_config);
    // The route record submitter, the status preprocessor and the status
    // submitter, each submitter with its metrics ("route", "status").
    void construct_route_and_status_submitters(const RunConfiguration& run_config);
    // With "record": the eight stream recorders and "meta.json" in the
    // recordings folder, and the copies of both sides' calibration and
    // offset files there.
    void construct_stream_recorders(const RunConfiguration& run_config);
    // The detector preprocessor, both detectors, plate straightening and both
    // plate readers, each reader followed by its success-rate gauge.
    void construct_detection(const RunConfiguration& run_config, const TpuRegistry& tpu_registry);
    // The success-rate gauge of the plate reader of one side.
    void connect_plate_reading_metrics(Ocr& ocr, RoofPosition position);
    // The vehicle evidence builder on this run's evidence and sample
    // folders, its package counter connected.
    void construct_evidence_builders(const RunConfiguration& run_config);
    // The parking record submitter and its metrics under "parking".
    void construct_submitters(const RunConfiguration& run_config);
    // The parking-sign module on "parking_sign_module" and "database", told
    // whether a debug video is made.
    void construct_parking_sign_module(const RunConfiguration& run_config, const TpuRegistry& tpu_registry);
    // The signpost evidence builder on the signpost folders of this run, and
    // its package counter.
    void construct_signpost_evidence(const RunConfiguration& run_config);
    // The signpost record submitter and its metrics under "signpost".
    void construct_signpost_submitter(const RunConfiguration& run_config);
    // The documentation's panorama counter.
    void connect_documentation_metrics();
    // The camera-mode gauges of the switch.
    void connect_switches_metrics();
    // With "debug-video": the debug video on "debug_video" and "position",
    // the resources folder and the debug video folder.
    void construct_debug_video(const RunConfiguration& run_config);
    // The unexpected-event writer on the run's event folder.
    void construct_unexpected_event_writer(const RunConfiguration& run_config);
    // The driver-display server on "navigation_api" and "communication", the
    // resources folder and the route module; it owns the unexpected-event
    // submitter. Its unexpected events go to the event writer.
    void construct_navigation_api(const RunConfiguration& run_config);
    // The truck-image collector on the run's collector folder, named by the
    // vehicle identifier.
    void construct_data_collector(const RunConfiguration& run_config);
    // The three camera enhancers, each with its quality metrics.
    void construct_camera_enhancers(const RunConfiguration& run_config, const TpuRegistry& tpu_registry);
    // The roof control unit client from both "control_unit" sections, the
    // resources folder and the run mode; then its camera-mode callback (to the
    // switch) and its shutdown-countdown gauge.
    void construct_control_unit(const RunConfiguration& run_config);
    void connect_control_unit_callbacks();
    // The camera restarter on the state folder (production and replay alike),
    // its restart request going to the control unit.
    void construct_camera_restarter(const RunConfiguration& run_config);
    // The FPS monitor and its rate callback (the "fps" gauge and, when it
    // exists, the camera restarter).
    void construct_fps_monitor(const RunConfiguration& run_config);

    // The graph, built step by step in its fixed order (application_graph.cpp).
    void build_graph();
    void build_tick_entry(Nodes& nodes);
    void build_sensor_pipelines(Nodes& nodes);
    // Chain 1, segments and drive state: the segment join, preprocessor and
    // decision nodes (the route join and node follow with the route module).
    void build_segments(Nodes& nodes);
    // With "log-gps-raw": the raw receiver recorder behind the join of each
    // tick's reading, segment decision and drive state.
    void build_gps_raw_recorder(Nodes& nodes);
    // Chain 2, the street-survey export, with its two limiter slots; the
    // receiver's acceleration samples enter the graph here.
    void build_tessaro(Nodes& nodes);
    // Chain 3, the documentation panoramas and their index, with their two
    // limiter slots, and the debug video branch with "documentation-debug".
    void build_documentation(Nodes& nodes);
    void build_detection(Nodes& nodes);
    // Chain 6, the control unit: the three enhanced frames and the drive
    // state of each tick, in tick order, into the control unit's serial node.
    void build_control_unit(Nodes& nodes);
    // Chain 5, parking signs: the front-left and front-right parking-sign
    // time windows and, joined per tick with the GNSS/INS reading, segments,
    // drive state, camera mode and tick rate, the parking-sign module.
    void build_signs(Nodes& nodes);
    // Chain 7, the truck-image collector: both side frames, their
    // detections and the reading of each tick, in tick order.
    void build_data_collector(Nodes& nodes);
    // Chain 12, unexpected events: the three unexpected-event time windows
    // and the writer's join of tick, reading, windows and depth frames.
    void build_unexpected_events(Nodes& nodes);
    // With "debug-video": the debug video's join of the nine records of each
    // tick and its node, a limiter slot.
    void build_debug_video(Nodes& nodes);
    // The merger of both sides' finished vehicles: its input node, fed by both
    // trackers, and its release node, fed by the confirmed ticks.
    void build_tracker_merger(Nodes& nodes);
    // Chain 9, evidence and submitters: the merger's released vehicles into
    // the vehicle evidence builder and the parking-sign module's sign posts
    // into the signpost evidence builder, their records into the parking and
    // the signpost submitter.
    void build_evidence(Nodes& nodes);
    // Chain 10, route records: each confirmed tick with its reading, segment
    // decision and drive state into the route submitter's serial node.
    void build_route_records(Nodes& nodes);
    // Chain 11, status records: the confirmed tick joined with the reading,
    // the segment decision and the drive state, each into its own node of the
    // shared status preprocessor, all three into the status submitter.
    void build_status_records(Nodes& nodes);
    // Chain 13, the driver display: the position, drive-state and camera
    // sinks of the driver-display server, each in tick order.
    void build_display(Nodes& nodes);
    void build_stream_recorders(Nodes& nodes);
    int run_graph();
    // Once the graph has run dry after its tick source ended: the merger's
    // latest tick to its release node again, for vehicles that reached the
    // merger after it (the ticks run ahead of the trackers).
    void release_last_due_vehicles();
    // Installs the tick source; request_terminate() may read it meanwhile
    // from the signal thread. Derived applications install theirs with it too.
    void install_ticker(std::unique_ptr<TickerBase> tick_source);
    // After the main loop: closes the stream recorders side by side (streams
    // that stall wait out their bounds at the same time), each even when
    // another one fails, then marks the end of the recording in "meta.json"
    // only when the run was complete (every stream had every tick) and every
    // stream was written and closed without error. Streams that did not
    // close are logged in one error line that names each with its reason.
    // Returns the error that stopped the recording during the run, if any,
    // otherwise the streams' close errors as one.
    std::exception_ptr finish_recording(bool complete) noexcept;

    Logger logger_;
    // The recording's streams stop together at the first one that fails;
    // before the recorders and their nodes, which use it.
    RecordingGuard recording_guard_;
    std::atomic<bool> terminate_request_{false};
    // Guards `ticker` against request_terminate() while it is installed.
    std::mutex ticker_mutex_;
    bool logging_set_up_ = false;
    // The size of each camera's frames as construct_sensors() finds it (the
    // live cameras' settings or the recorded videos); the construction steps
    // check the settings that must fit those frames against it. Unknown (and
    // nothing checked) until then.
    CameraFrames camera_frames_;
    // The locks of the data folder (the state, log and assembly folders),
    // held until every module below has gone.
    std::vector<LockFile> data_folder_locks_;
    std::optional<Prometheus> prometheus_exporter;
    std::unique_ptr<TickerBase> ticker;
    std::unique_ptr<SwitchesBase> switches;
    // Sensors (live or replay).
    std::unique_ptr<GpsBase> gps;
    std::unique_ptr<GpsRawRecorder> gps_raw_recorder;  // "log-gps-raw" only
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
    // Detection and tracking.
    std::unique_ptr<DetectorPreprocessor> detector_preprocessor;
    std::unique_ptr<Detector> detector_left;
    std::unique_ptr<Detector> detector_right;
    std::unique_ptr<OcrPreprocessor> ocr_preprocessor;
    std::unique_ptr<Ocr> ocr_left;
    std::unique_ptr<Ocr> ocr_right;
    std::unique_ptr<Tracker> tracker_left;
    std::unique_ptr<Tracker> tracker_right;
    // Export, debug video and documentation.
    std::unique_ptr<TessaroPreprocessor> tessaro_preprocessor;
    std::unique_ptr<Tessaro> tessaro;
    std::unique_ptr<DebugVideo> debug_video;  // "debug-video" only
    std::unique_ptr<DocumentationPreprocessor> documentation_preprocessor;
    std::unique_ptr<Documentation> documentation;
    std::unique_ptr<DocumentationDebug> documentation_debug;  // "documentation-debug" only
    std::unique_ptr<PhotoRecorder<TessaroData>> tessaro_recorder;
    std::unique_ptr<TessaroJsonRecorder> tessaro_json_recorder;
    std::unique_ptr<TessaroAccelerationRecorder> tessaro_acceleration_recorder;
    std::unique_ptr<PhotoRecorder<DocumentationData>> documentation_recorder;
    std::unique_ptr<VideoRecorder<DocumentationData>> documentation_debug_recorder;  // "documentation-debug" only
    std::unique_ptr<DocumentationJsonRecorder> documentation_json_recorder;
    // Segments.
    std::unique_ptr<SegmentPreprocessor> segment_preprocessor;
    std::unique_ptr<SegmentModule> segment_module;
    std::unique_ptr<DataCollector> data_collector;
    std::unique_ptr<EvidenceVehicle> evidence_vehicle;
    std::unique_ptr<ControlUnit> control_unit;
    std::optional<CameraRestarter> camera_restarter;
    std::unique_ptr<EvidenceSignPost> evidence_signpost;
    std::unique_ptr<TrackerMerger> tracker_merger;
    std::shared_ptr<ParkingSignModule> parking_sign_module;
    // Submitters.
    std::unique_ptr<CommunicationParking> communication_parking;
    std::unique_ptr<CommunicationSignPost> communication_signpost;
    std::unique_ptr<CommunicationRoute> communication_route;
    std::unique_ptr<CommunicationStatusPreprocessor> communication_status_preprocessor;
    std::unique_ptr<CommunicationStatus> communication_status;
    // Built first among the modules and shared with the route module.
    std::shared_ptr<CommunicationSegmentSkip> communication_segment_skip;
    // Stream recorders (option "record").
    std::unique_ptr<MultiVideoRecorder<CameraData>> camera_front_left_recorder;
    std::unique_ptr<MultiVideoRecorder<CameraData>> camera_front_center_recorder;
    std::unique_ptr<MultiVideoRecorder<CameraData>> camera_front_right_recorder;
    std::unique_ptr<Cam3dRecorder> cam3d_left_recorder;
    std::unique_ptr<Cam3dRecorder> cam3d_right_recorder;
    std::optional<JsonlRecorder<GpsData>> gps_recorder;
    std::optional<JsonlRecorder<TickerData>> ticker_recorder;
    std::optional<JsonlRecorder<SwitchesData>> switches_recorder;
    std::optional<MetaRecorder> meta_recorder;
    std::optional<MetaReplay> meta_replay;  // replay only
    std::shared_ptr<RouteModule> route_module;
    // Before the driver-display server, whose event reports it receives.
    std::unique_ptr<UnexpectedEventWriter> unexpected_event_writer;
    // The driver-display server (owns the unexpected-event submitter).
    std::unique_ptr<NavigationApi> navigation_api;
    std::optional<FpsMonitor> fps_monitor;
    std::optional<CameraEnhancer> camera_enhancer_front_left;
    std::optional<CameraEnhancer> camera_enhancer_front_center;
    std::optional<CameraEnhancer> camera_enhancer_front_right;
    // The graph is held through a pointer, so that this header does without
    // the flow-graph headers; `graph` names it for the application's sources.
    std::unique_ptr<FlowGraph> graph_;
    FlowGraph& graph;
    // The node handles, kept with the graph for run_graph (the tick entry);
    // declared after it, so they are released before the graph goes.
    std::unique_ptr<Nodes> nodes_;
};

}  // namespace car
