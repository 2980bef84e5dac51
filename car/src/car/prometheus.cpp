/*
 * Publishes a fixed set of gauges, counters and summaries over HTTP at /metrics. The constructor
 * starts the exposer, registers one metric family per listed name in the shared registry and then
 * attaches that registry to the exposer. Callers later update metrics by bare name and labels; the
 * maps translate the name into a family owned by the registry, and an unlisted name throws. The
 * destructor stops the server while a helper thread keeps connecting to it.
 */
#include "car/prometheus.h"
#include "car/config_value.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace car {

// These are the only names set_gauge() accepts. A new gauge must be listed here, or its first
// update throws.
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

// Listed without the _total suffix, which the constructor appends: drives_started is exported with
// the common prefix as ..._drives_started_total.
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
// Quantiles cover a sliding window of 60 seconds. Five age buckets mean one is retired every 60 /
// 5 = 12 seconds, so old observations fade out in steps.
constexpr auto SUMMARY_MAX_AGE = std::chrono::seconds{60};
constexpr int SUMMARY_AGE_BUCKETS = 5;

// Pairs of quantile and allowed rank error. With 100 observations, {0.9, 0.05} may return a value
// ranked anywhere from about 85th to 95th.
const prometheus::Summary::Quantiles& summary_quantiles() {
    static const prometheus::Summary::Quantiles quantiles{
        {0.1, 0.05}, {0.25, 0.05}, {0.5, 0.05}, {0.75, 0.05}, {0.9, 0.05}};
    return quantiles;
}

// The host part of a bind address ("127.0.0.1:9464", "[::1]:9464", "9464"),
// with the wildcard addresses replaced by loopback.
std::string prometheus_wake_host(const std::string& host_port) {
    // The last colon is the separator because IPv6 hosts contain colons themselves: "[::1]:9464"
    // gives "[::1]", then "::1" once the brackets are gone. A bare port has no colon, leaves the
    // host empty and so maps to 127.0.0.1.
    const auto colon = host_port.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : host_port.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
    if (host == "::") return "::1";
    return host;
}

// Opens and closes one connection to host:port; failures are ignored.
void prometheus_knock(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric-only lookup keeps name resolution out of shutdown. A host given as a name fails
    // here, so no connection is made.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
        if (connected) break;
    }
    freeaddrinfo(found);
}

}  // namespace

Prometheus::Prometheus(const YAML::Node& config)
    : logger_("Prometheus"),
      wake_host_(prometheus_wake_host(config["exposer_host_port"].as<std::string>())),
      // An address the listener refuses (taken, malformed) is named with its key.
      exposer_(with_setting("Prometheus", "exposer_host_port",
                            [address = config["exposer_host_port"].as<std::string>()] {
                                return std::make_unique<prometheus::Exposer>(address, EXPOSER_THREADS);
                            })),
      registry_(std::make_shared<prometheus::Registry>()) {
    logger_.info("Prometheus exporter API running on: `{}`", config["exposer_host_port"].as<std::string>());
    for (const auto& name : GAUGE_NAMES) {
        // The map keeps a plain pointer; the registry owns the family, so the pointer is valid
        // only as long as registry_ lives.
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
    // The exposer holds the registry only weakly, so registry_ has to keep it alive for scrapes to
    // return data.
    exposer_->RegisterCollectable(registry_, "/metrics");
}

Prometheus::~Prometheus() {
    // The server's listener looks at its stop flag only between waits of up
    // to two seconds. Connections to its ports while it stops wake it, so
    // that stopping takes milliseconds rather than that wait.
    const std::vector<int> ports = exposer_->GetListeningPorts();
    // The waker captures this flag and the port list by reference, so it must be joined before the
    // destructor's locals go away.
    std::atomic<bool> stopped{false};
    std::thread waker;
    try {
        waker = std::thread([&] {
            while (!stopped.load()) {
                for (const int port : ports) prometheus_knock(wake_host_, port);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    } catch (const std::system_error&) {
        // Without a thread the server stops after its wait.
    }
    exposer_.reset();
    // Set only after reset() has returned, since the knocking must last for as long as the server
    // is stopping. The waker notices within about one 20 ms round.
    stopped = true;
    if (waker.joinable()) waker.join();
}

// Add() returns the existing metric for a label set already seen and creates one otherwise, so
// each distinct label set becomes its own time series. Set() overwrites the previous value.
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
    // The quantiles, age and bucket count take effect only when this label set is first seen;
    // later calls just add the observation.
    it->second->Add(labels, summary_quantiles(), SUMMARY_MAX_AGE, SUMMARY_AGE_BUCKETS).Observe(value);
}

}  // namespace car
