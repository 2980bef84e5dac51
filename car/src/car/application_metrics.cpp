// Connections of the modules' metric callbacks to the exporter.
#include "car/application.h"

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

void Application::connect_ticker_metrics() {
    ENSURE(ticker);
    ENSURE(prometheus_exporter);
    ticker->on_tickets_changed = [pe = &*prometheus_exporter](double num_tickets) {
        pe->set_gauge("ticker_tickets_total", num_tickets, {});
    };
}

}  // namespace car
