#pragma once
// Metrics exporter: the endpoint "/metrics" in the Prometheus text format.
//
// Owns the HTTP server (two threads of its own, listening from construction
// on) and a fixed catalogue of metric families registered once at
// construction from GAUGE_NAMES, COUNTER_NAMES and SUMMARY_NAMES. A gauge or
// summary "x" is exported as quarvel_x, a counter "x" as quarvel_x_total.
// Modules never see the exporter: the application connects their callbacks
// to set_gauge, increase_counter and observe_summary, which take the short
// name and a label set and may be called from any thread at the same time.
// An unknown short name (or one of another kind) is a runtime error.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/labels.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class Prometheus {
public:
    static const std::vector<std::string> GAUGE_NAMES;
    static const std::vector<std::string> COUNTER_NAMES;
    static const std::vector<std::string> SUMMARY_NAMES;

    // `config` is the section "prometheus"; "exposer_host_port" is the bind
    // address of the server (for example "127.0.0.1:9464"). A server that
    // cannot listen there fails with the metrics library's error.
    explicit Prometheus(const YAML::Node& config);
    ~Prometheus();

    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    void set_gauge(const std::string& gauge_name, double value, const prometheus::Labels& labels);
    void increase_counter(const std::string& counter_name, const prometheus::Labels& labels);
    void observe_summary(const std::string& summary_name, double value, const prometheus::Labels& labels);

protected:
    Logger logger_;
    std::string wake_host_;  // where a connection reaches the server's listener
    std::unique_ptr<prometheus::Exposer> exposer_;
    std::shared_ptr<prometheus::Registry> registry_;
    std::unordered_map<std::string, prometheus::Family<prometheus::Gauge>*> gauges_;
    std::unordered_map<std::string, prometheus::Family<prometheus::Counter>*> counters_;
    std::unordered_map<std::string, prometheus::Family<prometheus::Summary>*> summaries_;
};

}  // namespace car
