#pragma once
// Shared pieces of the driver-display tests: the server's configuration with
// small placeholder images, a plain HTTP client on loopback (Beast), frames
// and records built by hand, and a fixture that runs the server against the
// backend test peer with a route module that is not started (its state is
// set by the tests).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/cam3d_base.h"
#include "car/camera_enhancer.h"
#include "car/drive_data.h"
#include "car/gps_base.h"
#include "car/navigation_api.h"
#include "car/route_module.h"
#include "support/backend_peer.h"
#include "support/test_env.h"

namespace car::test::display {

// Sizes of the test frames; the placeholders have the same heights.
inline const cv::Size AREA_SIZE{60, 40};
inline const cv::Size DEPTH_SIZE{30, 20};
inline const cv::Vec3b AREA_PLACEHOLDER_COLOUR{90, 90, 90};
inline const cv::Vec3b DEPTH_PLACEHOLDER_COLOUR{200, 200, 200};

// Writes "placeholder.png" and "placeholder_3d.png" into `resources`.
void write_placeholders(const std::filesystem::path& resources);

// A "navigation_api" section on 127.0.0.1, port 0, 2 workers, stream limit 1 s,
// strips 90 pixels wide.
YAML::Node navigation_config();

// One answer as the client read it.
struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One request on a new connection to 127.0.0.1:port (HTTP/1.1, keep-alive
// asked for); the answer read whole.
Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              const std::string& body = {});

// The JPEG of an answer, decoded (BGR).
cv::Mat decode_jpeg(const Reply& reply);

// A frame of one colour; the enhanced image is `enhanced` (or, when empty,
// computed on demand as the inverse of the frame).
CameraEnhancerData area_frame(RoofPosition position, const cv::Vec3b& colour, std::uint64_t itick,
                              CameraMode mode = CameraMode::DAY, cv::Mat enhanced = {});
Cam3dData depth_frame(RoofPosition position, std::uint16_t range_mm, std::uint64_t itick);
TickerData tick(std::uint64_t itick);
GpsData reading(std::uint64_t itick, std::optional<GpsPosition> position, double heading, double confidence);

// A drive over the given segment lengths (route "r1" version "7"), positions
// [start_idx, end_idx).
std::shared_ptr<const ScheduledDriveData> drive_over(const std::vector<double>& lengths, std::int64_t start_idx,
                                                     std::int64_t end_idx, std::int64_t drive_id = 42);

// The server against a backend peer, with its route module (not started).
class DisplayTest : public ::testing::Test {
protected:
    DisplayTest();
    ~DisplayTest() override;

    // (Re)creates the server with the section changed by `edit`.
    void restart(const std::function<void(YAML::Node&)>& edit);

    Reply get(const std::string& target) { return request(api->port(), "GET", target); }
    Reply post(const std::string& target, const std::string& body = {}) {
        return request(api->port(), "POST", target, body);
    }
    Reply put(const std::string& target, const std::string& body) { return request(api->port(), "PUT", target, body); }

    // Sets the route module's drive state and hands the same to the server's sink.
    void set_drive_state(const DriveData& drive_data);
    // Feeds the position sink.
    void set_reading(const GpsData& gps);

    TempDir dir;
    BackendPeer peer;
    YAML::Node config;
    std::shared_ptr<RouteModule> route_module;
    std::unique_ptr<NavigationApi> api;
};

}  // namespace car::test::display
