// Connections of the modules' metric callbacks to the exporter.
#include "car/application.h"

#include "car/ocr.h"

#include "ensure.h"

namespace car {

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
