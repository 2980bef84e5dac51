// Connections of the modules' metric callbacks to the exporter.
#include "car/application.h"

#include "car/communication_base.h"
#include "car/ocr.h"

#include "ensure.h"

namespace car {

void setup_communication_prometheus(CommunicationBase& comm, Prometheus& pe, const std::string& communication_type) {
    comm.on_request_sent = [&pe, type = communication_type] {
        pe.increase_counter("communication_sent_requests", {{"type", type}});
    };
    comm.on_quarvel_response = [&pe, type = communication_type](const std::string& status_code) {
        pe.increase_counter("communication_responses", {{"status_code", status_code}, {"type", type}});
    };
    comm.on_queue_changed = [&pe, type = communication_type](double size) {
        pe.set_gauge("communication_queue_size", size, {{"type", type}});
    };
    comm.on_non_quarvel_response = [&pe, type = communication_type] {
        pe.increase_counter("communication_non_quarvel_origin", {{"type", type}});
    };
    comm.on_queue_changed(0);
}

void Application::connect_switches_metrics() {
    ENSURE(switches);
    ENSURE(prometheus_exporter);
    switches->on_switches = [pe = &*prometheus_exporter](const SwitchesData& s) {
        pe->set_gauge("is_camera_mode_day", s.camera_mode == CameraMode::DAY ? 1 : 0, {});
        pe->set_gauge("is_camera_mode_night", s.camera_mode == CameraMode::NIGHT ? 1 : 0, {});
    };
}

void Application::connect_plate_reading_metrics(Ocr& ocr, RoofPosition position) {
    ENSURE(prometheus_exporter);
    ocr.on_plate_readings = [pe = &*prometheus_exporter, p = format("{}", position)](double reading_success) {
        pe->set_gauge("plate_reading_success_rate", reading_success, {{"position", p}});
    };
}

void Application::connect_ticker_metrics() {
    ENSURE(ticker);
    ENSURE(prometheus_exporter);
    ticker->on_tickets_changed = [pe = &*prometheus_exporter](double num_tickets) {
        pe->set_gauge("ticker_tickets_total", num_tickets, {});
    };
}

}  // namespace car
