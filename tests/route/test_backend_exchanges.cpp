// Route module: every backend exchange fails the same way on a broken
// connection, on a status it does not take and on a body it cannot read, each
// with its own wording.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "http/log_capture.h"
#include "route_test_support.h"

namespace car::test::route_exchanges_test {

using nlohmann::json;

// One exchange: its request line and a call that is true when it failed.
struct Exchange {
    // Written as "METHOD target", since it serves both as the key for the scripted answer and as
    // the text compared with the recorded request.
    const char* line;
    // Folds the calls' different results into one yes or no: some fail with a false result, others
    // with an Error status.
    std::function<bool(RouteModule&)> failed;
};

// These constants live as long as the program, which lets the case tables below hold references to
// them.
const Exchange kDrivers{"GET /api/patrol/drivers", [](RouteModule& m) { return !m.fetch_drivers(); }};
const Exchange kWorkPeriod{"GET /api/patrol/active-work-period", [](RouteModule& m) {
                               return m.fetch_active_work_period().status == ActiveWorkPeriodStatus::Error;
                           }};
// The 7 in the target has to agree with the id passed to the call; otherwise the scripted answer
// would belong to another target. The same goes for 42 and r-1/v1 below.
const Exchange kSignIn{"POST /api/patrol/driver-sign-in/7", [](RouteModule& m) { return !m.send_driver_sign_in(7); }};
const Exchange kSignOut{"POST /api/patrol/driver-sign-out", [](RouteModule& m) { return !m.send_driver_sign_out(); }};
const Exchange kMaintenance{"GET /api/patrol/maintenance-mode", [](RouteModule& m) {
                                return m.fetch_maintenance_mode() == MaintenanceModeStatus::Error;
                            }};
const Exchange kScheduledDrive{"GET /api/patrol/scheduled-drive", [](RouteModule& m) {
                                   return m.fetch_scheduled_drive(false).status == ScheduledDriveStatus::Error;
                               }};
const Exchange kRoute{"GET /api/maps/routes/r-1/v1", [](RouteModule& m) { return !m.fetch_route("r-1", "v1"); }};
const Exchange kReportStarted{"POST /api/patrol/drives/42/report-started",
                              [](RouteModule& m) { return !m.send_report_started(42); }};
const Exchange kReportFinished{"POST /api/patrol/drives/42/report-finished",
                               [](RouteModule& m) { return !m.send_report_finished(42); }};

// Calls the exchanges directly on a module whose own thread is not started, so the last recorded
// request is the one the test just made.
class RouteExchanges : public RouteModuleTest {
protected:
    // Runs the exchange against answer: it must fail with one error line
    // that starts with `message` and carries the exchange's request id.
    void expect_failure(const Exchange& exchange, const PeerAnswer& answer, const std::string& message) {
        // Replaces the standing answer from an earlier call, so one exchange can be run against
        // several failures in turn.
        backend.always(exchange.line, answer);
        const LogCapture logs;
        EXPECT_TRUE(exchange.failed(*module));
        EXPECT_EQ(backend.requests().back(), exchange.line);
        std::vector<json> lines;
        for (const auto& line : logs.at_level("error")) {
            // Compares the start of the message because a transport or read failure goes on with
            // error text the test does not fix. A line without a message counts as an empty one.
            if (line.value("message", "").starts_with(message)) lines.push_back(line);
        }
        // Must come before lines[0] is read. A failed ASSERT returns from this helper alone, so
        // the caller's loop goes on with its next case.
        ASSERT_EQ(lines.size(), 1U) << message;
        // The two fallbacks differ on purpose: if both the log line and the request lacked the id,
        // an empty string would be compared with "none" and the check would still fail.
        EXPECT_EQ(lines[0].value("request_id", ""),
                  backend.peer().requests().back().header("x-request-id").value_or("none"));
    }

    // The base fixture's backend and directory are constructed before this member, so the port is
    // known here. The module is also destroyed before the vectors its callbacks write to.
    std::unique_ptr<RouteModule> module = make_module();
};

// Runs each exchange twice, first with a 503 and then with a connection cut after the request.
TEST_F(RouteExchanges, ABrokenConnectionOrAnUntakenStatusFailsTheExchange) {
    struct Case {
        const Exchange& exchange;
        const char* transport_failure;
        const char* unexpected_status;  // the status line goes on with the answer's status, payload and body
    };
    const std::vector<Case> cases = {
        {kDrivers, "Boost error: Failed to get drivers: ", "Unexpected status code occurred when fetching drivers."},
        {kWorkPeriod, "Unexpected error occurred during fetching current driver: ",
         "Unexpected status code occurred during fetching current driver."},
        {kSignIn, "Unexpected error occurred during sending driver-sign-in: ",
         "Unexpected status code occurred during sending driver-sign-in."},
        {kSignOut, "Unexpected error occurred during sending driver-sign-out: ",
         "Unexpected status code occurred during sending driver-sign-out."},
        {kMaintenance, "Unexpected error occurred during fetching maintenance mode: ",
         "Unexpected status code occurred during fetching maintenance mode."},
        {kScheduledDrive, "Boost error: Failed to get current drive: ",
         "Unexpected status code occurred when fetching scheduled drive."},
        {kRoute, "Boost error: Failed to get route: ", "Unexpected status code occurred when fetching route."},
        {kReportStarted, "Unexpected error occurred during sending report-started: ",
         "Unexpected status code occurred when sending report-started."},
        {kReportFinished, "Unexpected error occurred during sending report-finished: ",
         "Unexpected status code occurred during sending report-finished."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exchange.line);
        // The expected line for a POST also quotes the payload. For the sign-in it ends with:
        // Status code `503`. Payload: `{}`. Response: `busy`. For a GET the payload part is left
        // out.
        const bool post = std::string(c.exchange.line).starts_with("POST ");
        expect_failure(c.exchange, status_answer(503, "busy"),
                       std::string(c.unexpected_status) + " Status code `503`. " + (post ? "Payload: `{}`. " : "") +
                           "Response: `busy`.");
        PeerAnswer cut;
        // The request still reaches the peer before the cut, so expect_failure can find it
        // recorded and compare its id with the logged one.
        cut.fault = PeerFault::close_after_request;
        expect_failure(c.exchange, cut, c.transport_failure);
    }
}

// Covers two kinds of bad body: text that is not JSON, and valid JSON of the wrong shape. The
// drivers and scheduled-drive exchanges word both as "Cannot read", while the others listed say
// "Cannot parse" for the first kind.
TEST_F(RouteExchanges, ABodyThatCannotBeReadFailsTheExchange) {
    struct Case {
        const Exchange& exchange;
        std::string body;
        std::string message;  // the line's start; a read failure goes on with the error's text
    };
    const std::vector<Case> cases = {
        {kDrivers, "<html>", "Cannot read response body when fetching drivers: `<html>`. What = "},
        {kDrivers, R"({"drivers":5})", R"(Cannot read response body when fetching drivers: `{"drivers":5}`. What = )"},
        {kWorkPeriod, "<html>", "Cannot parse response body when fetching current driver: `<html>`."},
        {kWorkPeriod, R"({"driver":5})",
         R"(Cannot read response body when fetching current driver: `{"driver":5}`. What = )"},
        {kSignIn, "<html>", "Cannot parse response body when signing in: `<html>`."},
        {kSignIn, R"({"driver":5})", R"(Cannot read response body when signing in: `{"driver":5}`. What = )"},
        {kMaintenance, "<html>", "Cannot parse response body when fetching maintenance mode: `<html>`."},
        {kMaintenance, R"({"on":true})",
         R"(Cannot read response body when fetching maintenance mode: `{"on":true}`. What = not a boolean)"},
        {kScheduledDrive, "<html>", "Cannot read response body when fetching scheduled drive: `<html>`. What = "},
        {kScheduledDrive, R"({"id":"x"})",
         R"(Cannot read response body when fetching scheduled drive: `{"id":"x"}`. What = )"},
    };
    for (const auto& c : cases) {
        // The inner parentheses matter: line is a const char*, and adding a literal to it directly
        // would not compile.
        SCOPED_TRACE(c.exchange.line + (": " + c.body));
        // Status 200 gets the answer past the status check, so the failure has to come from
        // reading the body.
        expect_failure(c.exchange, status_answer(200, c.body), c.message);
    }
}

}  // namespace car::test::route_exchanges_test
