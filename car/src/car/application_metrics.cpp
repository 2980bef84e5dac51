// Connections of the modules' metric callbacks to the exporter.
#include "car/application.h"

#include <fmt/format.h>

#include "car/communication_base.h"
#include "car/control_unit.h"
#include "car/documentation.h"
#include "car/drive_data.h"
#include "car/gps_base.h"
#include "car/metric_wiring.h"
#include "car/ocr.h"
#include "car/route_module.h"
#include "car/tracker.h"
#include "ensure.h"
#include "misc.h"

namespace car {

// Hooks the modules' event callbacks up to the Prometheus exporter, so a module reports through a
// callback slot and stays unaware of metric names. The free functions take a module and the
// exporter; the Application members first ensure that their module and the exporter exist, then
// fill the slots. The lambdas keep a reference or raw pointer to the exporter, so it must outlive
// the modules that call them. One connection runs the other way: a mode request of the control
// unit goes to the switches.
void setup_communication_prometheus(CommunicationBase& comm, Prometheus& pe, const std::string& communication_type) {
    // The type text is copied into each callback because the parameter is a reference that may end
    // with this call; the exporter is held by reference.
    comm.on_request_sent = [&pe, type = communication_type] {
        pe.increase_counter("communication_sent_requests", {{"type", type}});
    };
    // Each pair of status code and type is a time series of its own.
    comm.on_quarvel_response = [&pe, type = communication_type](const std::string& status_code) {
        pe.increase_counter("communication_responses", {{"status_code", status_code}, {"type", type}});
    };
    comm.on_queue_changed = [&pe, type = communication_type](double size) {
        pe.set_gauge("communication_queue_size", size, {{"type", type}});
    };
    comm.on_non_quarvel_response = [&pe, type = communication_type] {
        pe.increase_counter("communication_non_quarvel_origin", {{"type", type}});
    };
    // Publishes a size of 0 through the slot just filled, so the gauge of this type exists before
    // the first change of the queue. It must stay below the assignment of that slot.
    comm.on_queue_changed(0);
}

// The callback belongs to the switches object present at this call; a source installed later would
// need connecting again.
void Application::connect_switches_metrics() {
    ENSURE(switches);
    ENSURE(prometheus_exporter);
    switches->on_switches = [pe = &*prometheus_exporter](const SwitchesData& s) {
        // Both gauges are written on each reading so that the mode just left falls back to 0: a
        // change from DAY to NIGHT gives 0 and 1.
        pe->set_gauge("is_camera_mode_day", s.camera_mode == CameraMode::DAY ? 1 : 0, {});
        pe->set_gauge("is_camera_mode_night", s.camera_mode == CameraMode::NIGHT ? 1 : 0, {});
    };
}

// Needs the control unit and the exporter, but not yet the switches.
void Application::connect_control_unit_callbacks() {
    ENSURE(control_unit);
    ENSURE(prometheus_exporter);
    // The switch is read at each call: the one the application holds then.
    control_unit->change_camera_mode_callback = [this](CameraMode mode) {
        // A request that arrives while no switch source exists is dropped, not kept for later.
        if (switches) switches->change_camera_mode(mode);
    };
    control_unit->change_shutdown_countdown_callback = [pe = &*prometheus_exporter](std::chrono::seconds secs) {
        pe->set_gauge("shutdown_countdown", static_cast<double>(secs.count()), {});
    };
}

// Both sides write the same gauge, told apart by the position label, whose text is made once here
// and kept in the callback.
void Application::connect_plate_reading_metrics(Ocr& ocr, RoofPosition position) {
    ENSURE(prometheus_exporter);
    ocr.on_plate_readings = [pe = &*prometheus_exporter, p = format("{}", position)](double reading_success) {
        pe->set_gauge("plate_reading_success_rate", reading_success, {{"position", p}});
    };
}

void Application::connect_documentation_metrics() {
    ENSURE(documentation);
    ENSURE(prometheus_exporter);
    documentation->on_frame_produced = [pe = &*prometheus_exporter] {
        pe->increase_counter("documentation_produced_frames", {});
    };
}

void Application::connect_ticker_metrics() {
    ENSURE(ticker);
    ENSURE(prometheus_exporter);
    ticker->on_tickets_changed = [pe = &*prometheus_exporter](double num_tickets) {
        pe->set_gauge("ticker_tickets_total", num_tickets, {});
    };
}

// The callbacks capture the exporter and not the route module, so the shared pointer does not end
// up in a cycle that would keep the module alive.
void setup_route_module_prometheus(std::shared_ptr<RouteModule> route_module, Prometheus& pe) {
    ENSURE(route_module);
    route_module->on_state_changed = [pe = &pe](DriveData drive_data) {
        // Compares the new state with one state per gauge. All eight are written on each change,
        // so going from Fetched to Driving sets is_fetched to 0 and is_driving to 1.
        const auto state_gauge = [&](const char* name, DriveDataState state) {
            pe->set_gauge(name, drive_data.state == state ? 1 : 0, {});
        };
        state_gauge("is_fetching_drivers", DriveDataState::FetchingDrivers);
        state_gauge("is_fetching", DriveDataState::Fetching);
        state_gauge("is_no_scheduled_drive", DriveDataState::NoScheduledDrive);
        state_gauge("is_fetched", DriveDataState::Fetched);
        state_gauge("is_driving", DriveDataState::Driving);
        state_gauge("is_paused", DriveDataState::Paused);
        state_gauge("is_finished", DriveDataState::Finished);
        state_gauge("is_maintenance", DriveDataState::Maintenance);
        const auto scheduled_gauge = [&](const char* name, DriveType type) {
            // Without a scheduled drive the three gauges read 0; a drive with two types sets two
            // of them to 1.
            const bool scheduled = drive_data.scheduled_drive && drive_data.scheduled_drive->drive_types.contains(type);
            pe->set_gauge(name, scheduled ? 1 : 0, {});
        };
        scheduled_gauge("is_scheduled_documentation", DriveType::Documentation);
        scheduled_gauge("is_scheduled_statistical", DriveType::Statistical);
        scheduled_gauge("is_scheduled_evidence", DriveType::Evidence);
    };
    route_module->on_drive_started = [pe = &pe](const std::string& route_fqn, const std::string& driver) {
        pe->increase_counter("drives_started", {{"route_id", route_fqn}, {"driver_id", driver}});
    };
    route_module->on_drive_finished = [pe = &pe](const std::string& route_fqn, const std::string& driver,
                                                 double drive_duration) {
        // The counter and the summary share one label set, so durations can be matched with the
        // drives they belong to.
        const prometheus::Labels labels{{"route_id", route_fqn}, {"driver_id", driver}};
        pe->increase_counter("drives_finished", labels);
        pe->observe_summary("drive_duration_s", drive_duration, labels);
    };
}

void Application::connect_gps_metrics() {
    ENSURE(prometheus_exporter);
    setup_gps_prometheus(gps, *prometheus_exporter);
}

// Takes the owning pointer by reference only to check it and reach the object; ownership stays
// with the caller.
void setup_gps_prometheus(std::unique_ptr<GpsBase>& gps, Prometheus& pe) {
    ENSURE(gps);
    gps->on_gps_data = [pe = &pe](const GpsData& gps_data) {
        // A reading without a position is exported as latitude 0 and longitude 0, so these two
        // gauges alone cannot tell a missing position from a real one at that point.
        pe->set_gauge("gps_data_latitude_degrees", gps_data.position ? gps_data.position->latitude : 0.0, {});
        pe->set_gauge("gps_data_longitude_degrees", gps_data.position ? gps_data.position->longitude : 0.0, {});
        // The reading holds radians: a heading of pi/2 is exported as 90.
        pe->set_gauge("gps_data_heading_degrees", radians_to_degrees(gps_data.heading), {});
        pe->set_gauge("gps_data_accuracy_meters", gps_data.accuracy, {});
        pe->set_gauge("gps_data_gps_status", static_cast<double>(gps_data.gps_status), {});
        pe->set_gauge("gps_data_gps_fix", gps_data.gps_fix ? 1.0 : 0.0, {});
        pe->set_gauge("gps_data_sats_used", static_cast<double>(gps_data.sats_used), {});
        pe->set_gauge("gps_data_cno_mean", gps_data.cno_mean, {});
        pe->set_gauge("gps_data_cno_mean_sigma", gps_data.cno_mean_sigma, {});
        pe->set_gauge("gps_data_rtk_differential_age", gps_data.rtk_differential_age, {});
        pe->set_gauge("gps_data_velocity_meters_per_second", gps_data.velocity, {});
        pe->set_gauge("gps_data_confidence", gps_data.confidence, {});
    };
    gps->on_gps_info_ready = [pe = &pe](const GpsInfo& gps_info) {
        // The information is in the labels; the value 0 carries no meaning.
        pe->set_gauge("gps_info", 0,
                      {{"hardware", gps_info.hardware},
                       {"serial_number", gps_info.serial_number},
                       {"hardware_version", gps_info.hardware_version},
                       {"firmware_version", gps_info.firmware_version},
                       {"build_number", gps_info.build_number},
                       {"comm_protocol_version", gps_info.comm_protocol_version},
                       {"repo_revision_number", gps_info.repo_revision_number},
                       {"manufacturer_name", gps_info.manufacturer_name},
                       {"aditional_info", gps_info.aditional_info}});
    };
}

void setup_tracker_prometheus(Tracker& tracker, Prometheus& pe, RoofPosition position) {
    const std::string p = format("{}", position);
    tracker.on_active_tracks_changed = [pe = &pe, p](double num_tracks) {
        pe->set_gauge("tracker_active_tracks_total", num_tracks, {{"position", p}});
    };
    tracker.on_finished_tracks_changed = [pe = &pe, p](double num_tracks) {
        pe->set_gauge("tracker_finished_tracks_total", num_tracks, {{"position", p}});
    };
    tracker.on_track_produced = [pe = &pe, p](const std::string& type) {
        // The track type becomes part of the metric name, not a label: type `x` counts in
        // `tracker_x_tracks`. A new type must therefore consist of characters that Prometheus
        // allows in metric names.
        pe->increase_counter(fmt::format("tracker_{}_tracks", type), {{"position", p}});
    };
}

}  // namespace car
