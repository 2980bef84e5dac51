// The route module's callbacks connected to the metrics exporter.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "car/application.h"
#include "car/prometheus.h"
#include "car/route_module.h"
#include "ensure.h"
#include "route_test_support.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace car {
namespace {

// Connects a RouteModule to a metrics exporter on the loopback interface and reads the result back
// over HTTP, as a scraper would. setup_route_module_prometheus hooks the exporter to the module's
// callbacks; the first test then calls these by hand, while the second lets start_drive and
// finish_drive trigger them. Checks look for whole lines in the scraped text, so name, labels and
// value must all match. Scrapes are taken anew after each change, because a text already fetched
// does not follow later updates.
class LoopbackPrometheus : public Prometheus {
public:
    LoopbackPrometheus() : Prometheus(config()) {}
    std::string scrape() { return test::http_get(exposer_->GetListeningPorts().at(0), "/metrics").body; }

private:
    // Static because it supplies the argument of the base class constructor, at a time when this
    // object has no members of its own yet.
    static YAML::Node config() {
        YAML::Node c;
        // Port 0 lets the system choose a free port, so parallel runs do not collide; scrape()
        // asks the exposer which one it got.
        c["exposer_host_port"] = "127.0.0.1:0";
        return c;
    }
};

// The newlines on both sides force a match of the complete line. Without them "quarvel_is_driving
// 1" would also be found in a line ending in 10. A series on the very first line, or on a last
// line without a newline, is not found.
bool has_series(const std::string& text, const std::string& series) {
    return text.find("\n" + series + "\n") != std::string::npos;
}

TEST(RouteModuleMetrics, StateGaugesAndDriveCounters) {
    test::trust_test_authority();
    test::TempDir dir;
    const auto c = test::route_module_config(1);
    auto module = std::make_shared<RouteModule>(c.route, c.communication, c.database, dir / "state", std::nullopt, nullptr);
    LoopbackPrometheus pe;
    setup_route_module_prometheus(module, pe);

    DriveData driving;
    driving.state = DriveDataState::Driving;
    auto drive = test::sample_drive(42, 0, 1, std::nullopt);
    // Two types are set and Statistical is left out, so the gauges must show both 1 and 0.
    drive.drive_types = {DriveType::Evidence, DriveType::Documentation};
    driving.scheduled_drive = std::make_shared<const ScheduledDriveData>(drive);
    module->on_state_changed(driving);
    auto text = pe.scrape();
    EXPECT_TRUE(has_series(text, "quarvel_is_driving 1")) << text;
    // Together with is_driving these are the state gauges checked here: the current state is 1 and
    // the other seven must be 0.
    for (const char* gauge : {"is_fetching_drivers", "is_fetching", "is_no_scheduled_drive", "is_fetched", "is_paused",
                              "is_finished", "is_maintenance"}) {
        EXPECT_TRUE(has_series(text, std::string("quarvel_") + gauge + " 0")) << gauge;
    }
    EXPECT_TRUE(has_series(text, "quarvel_is_scheduled_documentation 1"));
    EXPECT_TRUE(has_series(text, "quarvel_is_scheduled_statistical 0"));
    EXPECT_TRUE(has_series(text, "quarvel_is_scheduled_evidence 1"));

    // Default drive data means FetchingDrivers without a drive. The gauges of the previous state
    // and of its drive types must fall back to 0 instead of keeping their last value.
    module->on_state_changed(DriveData{});
    text = pe.scrape();
    EXPECT_TRUE(has_series(text, "quarvel_is_fetching_drivers 1"));
    EXPECT_TRUE(has_series(text, "quarvel_is_driving 0"));
    EXPECT_TRUE(has_series(text, "quarvel_is_scheduled_evidence 0"));

    module->on_drive_started("r-1:v1", "N/A");
    // A single observation, so the sum of the durations is exactly its 90.5 s.
    module->on_drive_finished("r-1:v1", "N/A", 90.5);
    text = pe.scrape();
    EXPECT_TRUE(has_series(text, R"(quarvel_drives_started_total{driver_id="N/A",route_id="r-1:v1"} 1)")) << text;
    EXPECT_TRUE(has_series(text, R"(quarvel_drives_finished_total{driver_id="N/A",route_id="r-1:v1"} 1)")) << text;
    EXPECT_TRUE(has_series(text, R"(quarvel_drive_duration_s_sum{driver_id="N/A",route_id="r-1:v1"} 90.5)")) << text;
}

// The module's own start and finish reach the exporter through the wiring.
TEST(RouteModuleMetrics, StartAndFinishOfADriveAreCountedWithItsRouteAndDriver) {
    test::TempDir dir;
    test::RouteBackend backend;
    backend.always("POST /api/patrol/drives/42/report-started", test::json_answer(nlohmann::json::object()));
    backend.always("POST /api/patrol/drives/42/report-finished", test::json_answer(nlohmann::json::object()));
    // Written before the module is created, so that it begins in Fetched with drive 42 and a
    // signed-in driver, ready for start_drive.
    test::write_state_file(dir / "state", test::drive_state(DriveDataState::Fetched, test::open_drive(42), test::JANA));
    const auto c = test::route_module_config(backend.port());
    auto module = std::make_shared<RouteModule>(c.route, c.communication, c.database, dir / "state", std::nullopt, nullptr);
    LoopbackPrometheus pe;
    setup_route_module_prometheus(module, pe);

    // The module's thread is not started, so nothing but the two commands moves the state between
    // the scrapes.
    ASSERT_EQ(module->start_drive(), CommStatus::Ok);
    auto text = pe.scrape();
    EXPECT_TRUE(has_series(text, "quarvel_is_driving 1")) << text;
    EXPECT_TRUE(has_series(text, "quarvel_is_scheduled_evidence 1")) << text;
    EXPECT_TRUE(has_series(text, R"(quarvel_drives_started_total{driver_id="Jana",route_id="r-1:v1"} 1)")) << text;

    // Finishing drops the drive and goes to Fetching, yet the finish must still be counted under
    // the route and driver of the drive just ended.
    ASSERT_EQ(module->finish_drive(), CommStatus::Ok);
    text = pe.scrape();
    EXPECT_TRUE(has_series(text, "quarvel_is_driving 0")) << text;
    EXPECT_TRUE(has_series(text, "quarvel_is_fetching 1")) << text;
    EXPECT_TRUE(has_series(text, "quarvel_is_scheduled_evidence 0")) << text;
    EXPECT_TRUE(has_series(text, R"(quarvel_drives_finished_total{driver_id="Jana",route_id="r-1:v1"} 1)")) << text;
    // Checks the number of observations and not their sum, because the real duration differs from
    // run to run.
    EXPECT_TRUE(has_series(text, R"(quarvel_drive_duration_s_count{driver_id="Jana",route_id="r-1:v1"} 1)")) << text;
}

TEST(RouteModuleMetrics, EmptyModuleIsRefused) {
    LoopbackPrometheus pe;
    EXPECT_THROW(setup_route_module_prometheus(nullptr, pe), ensure_error);
    // EXPECT_THROW looks only at the type, so a second call checks that the message names the
    // missing argument.
    EXPECT_NE(test::error_of([&] { setup_route_module_prometheus(nullptr, pe); }).find("`route_module`"),
              std::string::npos);
}

}  // namespace
}  // namespace car
