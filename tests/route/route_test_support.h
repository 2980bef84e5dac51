#pragma once
// Shared pieces of the route-module tests: records built by hand, the
// module's configuration against a loopback backend, and a backend script
// over the backend test peer that answers by method and target.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/drive_data.h"
#include "car/route_module.h"
#include "support/answer_table.h"
#include "support/backend_peer.h"
#include "support/test_env.h"

namespace car::test {

// 2025-03-01T06:30:00Z plus an offset.
sys_time_ns fixed_time(std::chrono::seconds offset = std::chrono::seconds(0));

// A route segment of the fixture road network's shape (not read from the database).
RouteStreetSegment route_segment(const std::string& id, const std::string& source, const std::string& destination,
                                 bool bidirectional, bool forward, double length_m = 143.0);

// A route of the given segments, each with one technical segment, district optional.
RouteData sample_route(std::vector<RouteStreetSegment> segments, bool with_district = true);

// A drive of route "r-1" version "v1" over positions [start_idx, end_idx).
ScheduledDriveData sample_drive(std::int64_t drive_id, std::int64_t start_idx, std::int64_t end_idx,
                                std::optional<RouteData> route);

// Sections of the module against a backend on loopback at `port`; pauses short.
struct RouteModuleConfig {
    YAML::Node route;
    YAML::Node communication;
    YAML::Node database;
};
RouteModuleConfig route_module_config(std::uint16_t port, int tcp_socket_ms = 5000, int pause_ms = 50);

// The backend's documents as the route module reads them.
nlohmann::json drivers_document();
nlohmann::json scheduled_drive_document(std::int64_t drive_id, const std::string& route_id,
                                        const std::string& route_version);
// Route "route_id:route_version" over ss_a1 (n1 -> n2) and ss_a2 (n2 -> n3).
nlohmann::json route_document(const std::string& route_id, const std::string& route_version);

// The backend's answers by "METHOD target", over the backend test peer.
// Without a script of its own a target answers as a quiet backend does:
// drivers list 200, no active work period (204), maintenance off, nothing
// scheduled (204); anything else 404. A 204 answer is sent without a body.
class RouteBackend {
public:
    explicit RouteBackend(BackendPeerOptions options = {});
    RouteBackend(const RouteBackend&) = delete;
    RouteBackend& operator=(const RouteBackend&) = delete;

    std::uint16_t port() const { return peer_.port(); }
    // The answer given from now on for "METHOD target".
    void always(const std::string& request, PeerAnswer answer) { table_.always(request, std::move(answer)); }
    // An answer given once, before the standing one.
    void once(const std::string& request, PeerAnswer answer) { table_.once(request, std::move(answer)); }

    // "METHOD target" of every request so far, in order.
    std::vector<std::string> requests() const { return table_.lines(); }
    std::size_t count(const std::string& request) const { return table_.count(request); }
    // Waits until "METHOD target" was asked at least n times.
    bool wait_for(const std::string& request, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return table_.wait_for(request, n, timeout);
    }
    BackendPeer& peer() { return peer_; }

private:
    PeerAnswer answer_(const ReceivedRequest& request);

    AnswerTable<PeerAnswer> table_;
    BackendPeer peer_;
};

PeerAnswer json_answer(const nlohmann::json& body, unsigned status = 200);
PeerAnswer status_answer(unsigned status, std::string body = "");

// A drive of route "r-1:v1" (ss_a1, ss_a2, the sample district) over both
// positions, whose window opens `opens_in` from now and closes `closes_in`
// from now.
ScheduledDriveData open_drive(std::int64_t drive_id, std::chrono::seconds opens_in = std::chrono::hours(-1),
                              std::chrono::seconds closes_in = std::chrono::hours(8));
// The backend's scheduled-drive document of exactly that drive.
nlohmann::json drive_document(const ScheduledDriveData& drive);
// A drive state of the given state holding `drive` (with a start time for the
// states that need one) and, when given, the signed-in driver.
DriveData drive_state(DriveDataState state, const std::optional<ScheduledDriveData>& drive,
                      std::optional<Driver> driver);
inline const Driver JANA{7, "Jana", true};
inline const Driver PETR{9, "Petr", false};
// The document of the work period, sign-in answer: {"driver": ...}.
nlohmann::json driver_document(const Driver& driver);

// Writes the state file that a module in state_dir then starts from.
void write_state_file(const std::filesystem::path& state_dir, const DriveData& drive_data);
// The state file's content; empty when there is none.
std::optional<nlohmann::json> read_state_file(const std::filesystem::path& state_dir);
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A route module against a RouteBackend in a temporary state directory, with
// every callback recorded. The module's own thread runs only after start().
class RouteModuleTest : public ::testing::Test {
protected:
    struct DriveEvent {
        std::string route;
        std::string driver;
        std::optional<double> duration_s;  // set for a finish
    };

    std::filesystem::path state_dir() const { return dir / "state"; }
    test::RouteModuleConfig config(int pause_ms = 50) const { return route_module_config(backend.port(), 5000, pause_ms); }
    std::unique_ptr<RouteModule> make_module(const RouteModuleConfig& c, std::optional<int> autostart = std::nullopt);
    std::unique_ptr<RouteModule> make_module() { return make_module(config()); }
    // A module that starts from a state file holding drive_data.
    std::unique_ptr<RouteModule> make_module(const DriveData& drive_data) {
        write_state_file(state_dir(), drive_data);
        return make_module(config());
    }
    std::vector<DriveData> reports() const;
    std::vector<DriveDataState> reported_states() const;
    std::vector<DriveEvent> drive_events() const;

    TempDir dir;
    RouteBackend backend;

private:
    mutable std::mutex mutex_;
    std::vector<DriveData> reports_;
    std::vector<DriveEvent> drive_events_;
};

}  // namespace car::test
