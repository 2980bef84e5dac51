#include "car/prometheus.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace car {

const std::vector<std::string> Prometheus::GAUGE_NAMES = {
    "communication_queue_size",
    "gps_data_latitude_degrees",
    "gps_data_longitude_degrees",
    "gps_data_heading_degrees",
    "gps_data_accuracy_meters",
    "gps_data_gps_status",
    "gps_data_gps_fix",
    "gps_data_sats_used",
    "gps_data_cno_mean",
    "gps_data_cno_mean_sigma",
    "gps_data_rtk_differential_age",
    "gps_data_velocity_meters_per_second",
    "gps_data_confidence",
    "gps_info",
    "tracker_active_tracks_total",
    "tracker_finished_tracks_total",
    "ticker_tickets_total",
    "fps",
    "plate_reading_success_rate",
    "blur_conf",
    "dark_conf",
    "ircut_conf",
    "camera_quality",
    "car_started_seconds_since_epoch",
    "database_snapshot_info",
    "git_info",
    "is_fetching_drivers",
    "is_fetching",
    "is_no_scheduled_drive",
    "is_fetched",
    "is_driving",
    "is_paused",
    "is_finished",
    "is_maintenance",
    "is_scheduled_documentation",
    "is_scheduled_statistical",
    "is_scheduled_evidence",
    "is_camera_mode_day",
    "is_camera_mode_night",
    "shutdown_countdown",
};

const std::vector<std::string> Prometheus::COUNTER_NAMES = {
    "communication_sent_requests",
    "communication_responses",
    "communication_non_quarvel_origin",
    "tracker_produced_tracks",
    "tracker_moving_tracks",
    "tracker_merger_produced_tracks",
    "documentation_produced_frames",
    "evidence_vehicle_packages",
    "evidence_sign_post_packages",
    "drives_started",
    "drives_finished",
};

const std::vector<std::string> Prometheus::SUMMARY_NAMES = {
    "drive_duration_s",
};

namespace {

constexpr std::size_t EXPOSER_THREADS = 2;
constexpr auto SUMMARY_MAX_AGE = std::chrono::seconds{60};
constexpr int SUMMARY_AGE_BUCKETS = 5;

const prometheus::Summary::Quantiles& summary_quantiles() {
    static const prometheus::Summary::Quantiles quantiles{
        {0.1, 0.05}, {0.25, 0.05}, {0.5, 0.05}, {0.75, 0.05}, {0.9, 0.05}};
    return quantiles;
}

}  // namespace

Prometheus::Prometheus(const YAML::Node& config)
    : logger_("Prometheus"),
      exposer_(config["exposer_host_port"].as<std::string>(), EXPOSER_THREADS),
      registry_(std::make_shared<prometheus::Registry>()) {
    logger_.info("Prometheus exporter API running on: `{}`", config["exposer_host_port"].as<std::string>());
    for (const auto& name : GAUGE_NAMES) {
        gauges_[name] = &prometheus::BuildGauge().Name(fmt::format("quarvel_{}", name)).Help(name).Register(*registry_);
    }
    for (const auto& name : COUNTER_NAMES) {
        counters_[name] =
            &prometheus::BuildCounter().Name(fmt::format("quarvel_{}_total", name)).Help(name).Register(*registry_);
    }
    for (const auto& name : SUMMARY_NAMES) {
        summaries_[name] =
            &prometheus::BuildSummary().Name(fmt::format("quarvel_{}", name)).Help(name).Register(*registry_);
    }
    exposer_.RegisterCollectable(registry_, "/metrics");
}

Prometheus::~Prometheus() = default;

void Prometheus::set_gauge(const std::string& gauge_name, double value, const prometheus::Labels& labels) {
    const auto it = gauges_.find(gauge_name);
    if (it == gauges_.end()) throw std::runtime_error(fmt::format("Registred gauges do not contain `{}`", gauge_name));
    it->second->Add(labels).Set(value);
}

void Prometheus::increase_counter(const std::string& counter_name, const prometheus::Labels& labels) {
    const auto it = counters_.find(counter_name);
    if (it == counters_.end()) {
        throw std::runtime_error(fmt::format("Registred counters do not contain `{}`", counter_name));
    }
    it->second->Add(labels).Increment();
}

void Prometheus::observe_summary(const std::string& summary_name, double value, const prometheus::Labels& labels) {
    const auto it = summaries_.find(summary_name);
    if (it == summaries_.end()) {
        throw std::runtime_error(fmt::format("Registred summaries do not contain `{}`", summary_name));
    }
    it->second->Add(labels, summary_quantiles(), SUMMARY_MAX_AGE, SUMMARY_AGE_BUCKETS).Observe(value);
}

}  // namespace car
