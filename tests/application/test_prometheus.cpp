// The metrics exporter, scraped over loopback.

#include <gtest/gtest.h>

#include "application_test_support.h"
#include "car/prometheus.h"

namespace car::test {
namespace {

// The exporter on a loopback port that the system chose.
class LoopbackPrometheus : public Prometheus {
public:
    explicit LoopbackPrometheus(const YAML::Node& config) : Prometheus(config) {}
    // The configuration asks for port 0, so the real number is known only once the exposer has
    // bound its socket; it is read back from the exposer here. `at(0)` throws if nothing is
    // listening.
    int port() const { return exposer_->GetListeningPorts().at(0); }
};

// Port 0 lets the system pick a free port, so tests that run side by side do not collide. Another
// number asks for exactly that port, which the last test uses to provoke a collision.
YAML::Node loopback_config(int port) {
    YAML::Node config;
    config["exposer_host_port"] = "127.0.0.1:" + std::to_string(port);
    return config;
}

// Googletest constructs this fixture anew for each test, so series and counts from one test are
// not seen by the next. The exact counts below depend on that.
class PrometheusExporter : public ::testing::Test {
protected:
    PrometheusExporter() : exporter_(loopback_config(0)) {}
    std::string scrape() { return scrape_metrics(exporter_.port()); }

    LoopbackPrometheus exporter_;
    TempDir scratch_;
};

TEST_F(PrometheusExporter, RegistersTheWholeCatalogue) {
    EXPECT_EQ(Prometheus::GAUGE_NAMES.size(), 40U);
    EXPECT_EQ(Prometheus::COUNTER_NAMES.size(), 11U);
    EXPECT_EQ(Prometheus::SUMMARY_NAMES.size(), 1U);
    // A family shows once one of its series has been updated.
    EXPECT_EQ(scrape().find("quarvel_fps"), std::string::npos);
    // An update with an empty label set creates one series per family, which is what brings its
    // HELP and TYPE lines into the scrape.
    for (const auto& name : Prometheus::GAUGE_NAMES) exporter_.set_gauge(name, 1, {});
    for (const auto& name : Prometheus::COUNTER_NAMES) exporter_.increase_counter(name, {});
    exporter_.observe_summary("drive_duration_s", 1, {});
    const auto text = scrape();
    for (const auto& name : Prometheus::GAUGE_NAMES) {
        EXPECT_NE(text.find("# TYPE quarvel_" + name + " gauge\n"), std::string::npos) << name;
    }
    // A counter's family name gains `_total` in the output: `drives_started` is looked for as
    // `quarvel_drives_started_total`.
    for (const auto& name : Prometheus::COUNTER_NAMES) {
        EXPECT_NE(text.find("# TYPE quarvel_" + name + "_total counter\n"), std::string::npos) << name;
    }
    EXPECT_NE(text.find("# TYPE quarvel_drive_duration_s summary\n"), std::string::npos);
    EXPECT_NE(text.find("# HELP quarvel_fps fps\n"), std::string::npos);
}

TEST_F(PrometheusExporter, KeepsOneSeriesPerLabelSet) {
    exporter_.set_gauge("fps", 3, {});
    exporter_.set_gauge("fps", 9.5, {});
    exporter_.set_gauge("camera_quality", 0.25, {{"camera_quality", "FL"}});
    exporter_.set_gauge("camera_quality", 0.75, {{"camera_quality", "FR"}});
    // Both calls name the same label set, so they add up to 2 in one series. The labels are given
    // with `route_id` first but come out sorted by name, `driver_id` first.
    exporter_.increase_counter("drives_started", {{"route_id", "r1"}, {"driver_id", "7"}});
    exporter_.increase_counter("drives_started", {{"route_id", "r1"}, {"driver_id", "7"}});
    exporter_.set_gauge("ticker_tickets_total", 4, {});
    const auto text = scrape();
    // The leading newline ties the match to the start of a sample line, so the HELP and TYPE lines
    // cannot satisfy it. 9.5 is the second value set: a gauge replaces, where adding would give
    // 12.5.
    EXPECT_NE(text.find("\nquarvel_fps 9.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("quarvel_camera_quality{camera_quality=\"FL\"} 0.25\n"), std::string::npos);
    EXPECT_NE(text.find("quarvel_camera_quality{camera_quality=\"FR\"} 0.75\n"), std::string::npos);
    EXPECT_NE(text.find("quarvel_drives_started_total{driver_id=\"7\",route_id=\"r1\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("\nquarvel_ticker_tickets_total 4\n"), std::string::npos);
    EXPECT_EQ(text.find("tickets_total_total"), std::string::npos);
}

TEST_F(PrometheusExporter, SummariesHaveTheirQuantilesPerLabelSet) {
    // With a single observation per label set, each quantile equals that observation: 60 for route
    // a, 120 for route b.
    exporter_.observe_summary("drive_duration_s", 60, {{"route_id", "a"}, {"driver_id", "1"}});
    exporter_.observe_summary("drive_duration_s", 120, {{"route_id", "b"}, {"driver_id", "N/A"}});
    const auto text = scrape();
    for (const char* q : {"0.1", "0.25", "0.5", "0.75", "0.9"}) {
        EXPECT_NE(text.find(std::string("quarvel_drive_duration_s{driver_id=\"1\",route_id=\"a\",quantile=\"") + q +
                            "\"} 60\n"),
                  std::string::npos)
            << q << "\n"
            << text;
        EXPECT_NE(text.find(std::string("quarvel_drive_duration_s{driver_id=\"N/A\",route_id=\"b\",quantile=\"") + q +
                            "\"} 120\n"),
                  std::string::npos)
            << q;
    }
}

TEST_F(PrometheusExporter, RefusesNamesOutsideItsOwnKind) {
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases{
        {[&] { exporter_.increase_counter("fps", {}); }, "Registred counters do not contain `fps`"},
        {[&] { exporter_.set_gauge("drive_duration_s", 1, {}); }, "Registred gauges do not contain `drive_duration_s`"},
        {[&] { exporter_.set_gauge("drives_started", 1, {}); }, "Registred gauges do not contain `drives_started`"},
        {[&] { exporter_.set_gauge("quarvel_fps", 1, {}); }, "Registred gauges do not contain `quarvel_fps`"},
        {[&] { exporter_.observe_summary("fps", 1, {}); }, "Registred summaries do not contain `fps`"},
    };
    for (const auto& c : cases) {
        // A call that does not throw records a failure and the loop goes on, so one bad case does
        // not hide the others.
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(PrometheusExporter, ScrapeHasNoFormatError) {
    // A child of every family, with labels that need escaping.
    for (const auto& name : Prometheus::GAUGE_NAMES) exporter_.set_gauge(name, 1.5, {{"position", "FL"}});
    // The quotes and the backslash here, and the newline in the next line, are the characters that
    // the text format escapes in label values.
    for (const auto& name : Prometheus::COUNTER_NAMES) exporter_.increase_counter(name, {{"type", "a \"b\"\\c"}});
    exporter_.observe_summary("drive_duration_s", 3, {{"route_id", "line\nbreak"}});
    const auto result = promtool_check_metrics(scrape(), scratch_.path());
    EXPECT_NE(result.status, 1) << result.output;
    EXPECT_EQ(promtool_format_errors(result), "") << result.output;
}

TEST(PrometheusExporterStart, FailsWhenTheAddressIsTaken) {
    // `first` must stay alive while the second exporter starts, since it is what holds the port.
    const LoopbackPrometheus first(loopback_config(0));
    EXPECT_ANY_THROW(Prometheus second(loopback_config(first.port())));
}

}  // namespace
}  // namespace car::test
