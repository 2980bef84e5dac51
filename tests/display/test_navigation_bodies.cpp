// Request bodies as the display may send them: nested far too deeply, with
// long values that an answer echoes, and large enough that a log line must
// carry only an excerpt of them.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/display_test_support.h"
#include "http/log_capture.h"

namespace car::test::navigation_bodies {

using namespace car::test::display;
using nlohmann::json;

// Gives 2 * depth bytes that are valid JSON for a depth above zero: nested_arrays(2) is "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The server with an event registration that only counts.
class NavigationBodies : public DisplayTest {
protected:
    NavigationBodies() {
        // This belongs to the present server object; a call of restart() would drop it and the
        // count would stay at zero.
        api->register_unexpected_event = [this](std::uint64_t, boost::uuids::uuid, std::optional<json>,
                                                std::optional<DriveData>, json) { ++registered; };
    }
    Reply send(const std::string& method, const std::string& target, const std::string& body) {
        return request(api->port(), method, target, body);
    }
    // Atomic because the callback may run on a server thread while the test reads the count.
    std::atomic<int> registered{0};
};

// A request that takes a JSON body, with the key whose value the server reads from it.
struct BodyEndpoint {
    const char* method;
    const char* target;
    const char* key;
};

const BodyEndpoint kBodyEndpoints[] = {
    {"PUT", "/go-to-garage", "go_to_garage"},
    {"POST", "/driver-sign-in", "driverId"},
    {"POST", "/unexpected-event", "event_type"},
};

// Two drive situations, three endpoints and two body shapes make twelve refusals. The first round
// runs before any drive state has been set, the second with drive 42 scheduled.
TEST_F(NavigationBodies, BodiesNestedTooDeeplyAreRefusedAndTheServerGoesOn) {
    const std::string deep = nested_arrays(100000);  // 200 KB, within the body limit
    for (const bool with_drive : {false, true}) {
        if (with_drive) {
            DriveData data;
            data.state = DriveDataState::Fetched;
            data.scheduled_drive = drive_over({100}, 0, 1);
            set_drive_state(data);
        }
        for (const auto& endpoint : kBodyEndpoints) {
            // Puts the same nesting under the expected key, for example {"driverId":[[...]]}, so
            // the refusal does not depend on the outermost value being an array.
            const std::string in_value = std::string(R"({")") + endpoint.key + R"(":)" + deep + "}";
            for (const auto& body : {deep, in_value}) {
                SCOPED_TRACE(std::string(endpoint.method) + " " + endpoint.target +
                             (with_drive ? " with a drive" : "") +
                             (body == deep ? ", the whole body" : ", the key's value"));
                const auto reply = send(endpoint.method, endpoint.target, body);
                EXPECT_EQ(reply.status, 400U);
                EXPECT_EQ(reply.body, "Cannot parse request body.");
                // A separate request on a new connection shows that the server survived parsing
                // the body before it.
                EXPECT_EQ(get("/go-to-garage").status, 200U);
            }
        }
    }
    EXPECT_EQ(registered.load(), 0);
    EXPECT_TRUE(peer.requests_to("/api/patrol/drives/42/unexpected-event").empty());

    // 64 levels are still a body; one more is not.
    EXPECT_EQ(post("/unexpected-event", R"({"event_type":)" + nested_arrays(63) + "}").status, 400U)
        << "an array is no event type while a drive is scheduled";
    // Without a scheduled drive the type of the event is not checked, so from here on depth alone
    // decides. The object counts as one level: 63 arrays make 64 and pass, 64 arrays make 65 and
    // are refused.
    DriveData none;
    none.state = DriveDataState::NoScheduledDrive;
    set_drive_state(none);
    EXPECT_EQ(post("/unexpected-event", R"({"event_type":)" + nested_arrays(63) + "}").status, 200U);
    EXPECT_EQ(registered.load(), 1);
    const auto too_deep = post("/unexpected-event", R"({"event_type":)" + nested_arrays(64) + "}");
    EXPECT_EQ(too_deep.status, 400U);
    EXPECT_EQ(too_deep.body, "Cannot parse request body.");
    // Still the one event from the accepted body; the refused one added nothing.
    EXPECT_EQ(registered.load(), 1);
}

TEST_F(NavigationBodies, AnEchoedValueIsCut) {
    DriveData data;
    data.state = DriveDataState::Fetched;
    // The event case below needs a scheduled drive, because without one an array would be accepted
    // as event type and nothing would be echoed.
    data.scheduled_drive = drive_over({100}, 0, 1);
    set_drive_state(data);
    // The three UTF-8 bytes of one ellipsis character. They come on top of the 256 bytes kept from
    // the value.
    const std::string ellipsis = "\xE2\x80\xA6";
    std::string numbers = "[";
    // A thousand ones with their commas and brackets make 2001 bytes, well beyond the limit.
    for (int i = 0; i < 1000; ++i) numbers += i == 0 ? "1" : ",1";
    numbers += "]";
    std::string cut_numbers = "[";
    // Builds the expected prefix in the server's compact form, without spaces. The bracket and the
    // first 1 make 2 bytes and 127 times ",1" adds 254, so the loop ends at exactly 256.
    for (int i = 0; cut_numbers.size() < 256; ++i) cut_numbers += i == 0 ? "1" : ",1";
    cut_numbers.resize(256);
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        std::string answer;
    };
    // Strings are echoed without their quotes, so the limit counts the characters of the value
    // itself; arrays are echoed as JSON text.
    const std::vector<Case> cases = {
        {"PUT", "/go-to-garage", json{{"go_to_garage", std::string(10000, 'x')}}.dump(),
         "`go_to_garage` cannot be parsed as a boolean (`" + std::string(256, 'x') + ellipsis + "`)."},
        {"POST", "/driver-sign-in", R"({"driverId":)" + numbers + "}",
         "`driverId` cannot be parsed as a number (`" + cut_numbers + ellipsis + "`)."},
        {"POST", "/unexpected-event", R"({"event_type":)" + numbers + "}",
         "`event_type` cannot be parsed as a string (`" + cut_numbers + ellipsis + "`)."},
        // A value at the limit is echoed whole.
        {"PUT", "/go-to-garage", json{{"go_to_garage", std::string(256, 'y')}}.dump(),
         "`go_to_garage` cannot be parsed as a boolean (`" + std::string(256, 'y') + "`)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = send(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 400U);
        EXPECT_EQ(reply.body, c.answer);
    }
    // An unknown target is echoed cut likewise.
    const auto unknown = get("/" + std::string(4000, 'z'));
    EXPECT_EQ(unknown.status, 404U);
    // The leading slash counts towards the limit: 1 + 255 makes 256 bytes.
    EXPECT_EQ(unknown.body, "The resource '/" + std::string(255, 'z') + ellipsis + "' was not found.");
}

TEST_F(NavigationBodies, ALargeMalformedBodyIsLoggedAsAnExcerptWithItsSize) {
    // One brace and 999999 letters make the 1000000 bytes that the log line must name.
    const std::string body = "{" + std::string(999999, 'a');
    const LogCapture logs;
    const auto reply = post("/driver-sign-in", body);
    EXPECT_EQ(reply.status, 400U);
    EXPECT_EQ(reply.body, "Cannot parse request body.");

    std::vector<std::string> messages;
    for (const auto& line : logs.at_level("error")) messages.push_back(line["message"].get<std::string>());
    // Stops the test here if the count differs, since messages[0] is read next.
    ASSERT_EQ(messages.size(), 1U);
    // The excerpt is 1024 bytes long, the brace and 1023 letters, followed by the ellipsis and the
    // full size.
    EXPECT_EQ(messages[0], "Cannot parse request body: `{" + std::string(1023, 'a') + "\xE2\x80\xA6 (1000000 bytes)`.");
    // Looks at the captured lines of whatever level, so the body cannot slip whole into a line
    // other than the error.
    for (const auto& line : logs.raw_lines()) EXPECT_LT(line.size(), 2048U);
}

}  // namespace car::test::navigation_bodies
