// The retry queue on its own: due order, the per-record doubling delay, the
// sequential re-stamping and the stop marker.

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "car/communication_queue.h"
#include "communication_test_support.h"

namespace {

using namespace std::chrono_literals;
using car::CommunicationQueue;
using car::CommunicationQueueElement;
using car::test::new_id;
using Clock = std::chrono::steady_clock;

// Builds a record that is due at send_after; next_timeout is the delay its next retry will use,
// not a delay before the first pop.
CommunicationQueueElement element(const boost::uuids::uuid& id, Clock::time_point send_after,
                                  std::chrono::nanoseconds next_timeout = 10ms) {
    CommunicationQueueElement e;
    e.endpoint = "/records";
    e.x_request_id = id;
    e.payload = {{"n", 1}};
    e.created_at = send_after;
    e.send_after = send_after;
    e.next_timeout = next_timeout;
    return e;
}

// The reserved identifier is what makes this element a marker. It is due at once, so a worker
// meets it ahead of records that are due later.
CommunicationQueueElement stop_marker() { return element(car::X_REQUEST_ID_TERMINATE, Clock::now(), 0ms); }

// pop() on its own thread, so that a queue that never yields fails the test
// instead of hanging it.
CommunicationQueueElement pop_within(CommunicationQueue& queue, std::chrono::seconds limit = 10s) {
    // The future of std::async blocks in its destructor until the thread ends, so a pending pop()
    // has to be released even after a failure.
    auto popped = std::async(std::launch::async, [&] { return queue.pop(); });
    if (popped.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "pop() did not return";
        queue.enqueue(element(new_id(), Clock::now()));  // lets the pending pop end
    }
    return popped.get();
}

// Identifier, payload and next delay all differ between the two elements, and they still compare
// equal until send_after moves by one nanosecond.
TEST(CommunicationQueue, ElementsCompareBySendAfterOnly) {
    const auto now = Clock::now();
    auto a = element(new_id(), now);
    auto b = element(new_id(), now, 1s);
    b.payload = {{"other", true}};
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a <=> b, std::strong_ordering::equal);
    b.send_after += 1ns;
    EXPECT_TRUE(a < b);
}

TEST(CommunicationQueue, TwoRecordsEnqueuedAtOnceAreBothDueAtOnce) {
    CommunicationQueue queue("test", 80ms);
    const auto a = new_id();
    const auto b = new_id();
    ASSERT_TRUE(queue.enqueue(element(a, Clock::now())));
    ASSERT_TRUE(queue.enqueue(element(b, Clock::now())));
    EXPECT_EQ(queue.size(), 2U);
    // Collected in a set because the two due times may be equal, and the test promises nothing
    // about the order of the two records.
    const std::set<boost::uuids::uuid> popped{pop_within(queue).x_request_id, pop_within(queue).x_request_id};
    EXPECT_EQ(popped, (std::set<boost::uuids::uuid>{a, b}));
    EXPECT_EQ(queue.size(), 0U);
}

// One run of retries: initial is the record's first delay, max the limit given to the queue, and
// waits begins with initial.
struct BackOffCase {
    std::chrono::milliseconds initial;
    std::chrono::milliseconds max;
    std::vector<std::chrono::milliseconds> waits;  // before each retry
};

class CommunicationQueueBackOff : public ::testing::TestWithParam<BackOffCase> {};

// Sends one record through the queue again and again. The doubled delay travels inside the
// element, so the popped element must be the one that is enqueued next.
TEST_P(CommunicationQueueBackOff, EachRetryWaitsTheRecordsOwnDoubledDelayUpToTheMaximum) {
    const auto& c = GetParam();
    CommunicationQueue queue("test", c.max);
    auto e = element(new_id(), Clock::now(), c.initial);
    for (const auto wait : c.waits) {
        ASSERT_EQ(e.next_timeout, wait);
        // The queue reads the clock somewhere between these two readings, so the due time must lie
        // between before + wait and after + wait.
        const auto before = Clock::now();
        queue.reenqueue(std::move(e), false);
        const auto after = Clock::now();
        e = pop_within(queue);
        // Due exactly `wait` after the retry was scheduled, not earlier.
        EXPECT_GE(e.send_after, before + wait);
        EXPECT_LE(e.send_after, after + wait);
        EXPECT_GE(Clock::now(), e.send_after);
    }
}

// Each next delay is the smaller of twice the last one and the maximum: 5, 10, then 15 instead of
// 20. In the second case 20 is used once, then 10 instead of 40; in the last, 64 is followed by
// 100 instead of 128.
INSTANTIATE_TEST_SUITE_P(
    Delays, CommunicationQueueBackOff,
    ::testing::Values(BackOffCase{5ms, 15ms, {5ms, 10ms, 15ms, 15ms}},
                      // The first wait is the initial delay even above the maximum.
                      BackOffCase{20ms, 10ms, {20ms, 10ms, 10ms}}, BackOffCase{4ms, 100ms, {4ms, 8ms, 16ms, 32ms, 64ms, 100ms}}));

TEST(CommunicationQueue, RetryLogShowsTheWaitInSecondsInItsShortestForm) {
    car::test::LogCapture logs;
    CommunicationQueue queue("test", 1500ms);
    const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases{
        {500ms, "0.5"}, {1000ms, "1"}, {1500ms, "1.5"}, {60000ms, "60"}};
    for (const auto& [wait, shown] : cases) {
        const auto id = new_id();
        // Nothing is popped, so the test does not sit through these waits. The 60 s delay exceeds
        // the queue's 1.5 s maximum and is still logged in full, as it is a first wait.
        queue.reenqueue(element(id, Clock::now(), wait), false);
        EXPECT_EQ(car::test::logged_waits(logs, id), std::vector<std::string>{shown});
        const auto line = car::test::lines_with(logs, "Re-enqueuing element to be processed in " + shown + "s.", id);
        ASSERT_EQ(line.size(), 1U);
        EXPECT_EQ(line.at(0)["module"], "CommunicationQueue_test");
        EXPECT_EQ(line.at(0)["level"], "debug");
    }
}

TEST(CommunicationQueue, SequentialRetryGoesBeforeTheWaitingRecordsWhichKeepTheirOrder) {
    CommunicationQueue queue("test", 1s);
    const auto a = new_id();
    const auto b = new_id();
    const auto r = new_id();
    const auto now = Clock::now();
    queue.enqueue(element(a, now));
    queue.enqueue(element(b, now + 10ms));
    // With now as 0, the retry is due at 50 ms while a and b are due at 0 and 10 ms. Both are
    // moved behind it, to 51 and 52 ms, which keeps a before b.
    queue.reenqueue(element(r, now, 50ms), true);

    const auto first = pop_within(queue);
    const auto second = pop_within(queue);
    const auto third = pop_within(queue);
    EXPECT_EQ(first.x_request_id, r);
    EXPECT_EQ(second.x_request_id, a);
    EXPECT_EQ(third.x_request_id, b);
    EXPECT_EQ(second.send_after, first.send_after + 1ms);
    EXPECT_EQ(third.send_after, first.send_after + 2ms);
}

TEST(CommunicationQueue, SequentialRetryLeavesALaterRecordAtItsOwnTime) {
    CommunicationQueue queue("test", 1s);
    const auto later = new_id();
    const auto r = new_id();
    // Well after the retry's 20 ms, so the record already comes behind it and needs no new time.
    const auto own_time = Clock::now() + 150ms;
    queue.enqueue(element(later, own_time));
    queue.reenqueue(element(r, Clock::now(), 20ms), true);
    EXPECT_EQ(pop_within(queue).x_request_id, r);
    const auto second = pop_within(queue);
    EXPECT_EQ(second.x_request_id, later);
    EXPECT_EQ(second.send_after, own_time);
}

TEST(CommunicationQueue, RecordEnqueuedWhileARetryWaitsIsDueAtOnce) {
    CommunicationQueue queue("test", 1s);
    const auto r = new_id();
    const auto fresh = new_id();
    // Re-stamping touches only what is in the queue at this moment. The record enqueued next keeps
    // its own time and overtakes the retry.
    queue.reenqueue(element(r, Clock::now(), 200ms), true);
    queue.enqueue(element(fresh, Clock::now()));
    EXPECT_EQ(pop_within(queue).x_request_id, fresh);
    EXPECT_EQ(pop_within(queue).x_request_id, r);
}

TEST(CommunicationQueue, PopWaitingForALaterRecordTakesANewDueRecordAtOnce) {
    CommunicationQueue queue("test", 1s);
    const auto far = new_id();
    const auto now_due = new_id();
    queue.enqueue(element(far, Clock::now() + 30s));
    auto popped = std::async(std::launch::async, [&] { return queue.pop(); });
    std::this_thread::sleep_for(20ms);  // let pop() wait for the far record
    queue.enqueue(element(now_due, Clock::now()));
    // The limit is far below the 30 s of the waiting record, so success means that the new record
    // woke the pop.
    ASSERT_EQ(popped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(popped.get().x_request_id, now_due);
    EXPECT_EQ(queue.size(), 1U);
}

TEST(CommunicationQueue, PopOnAnEmptyQueueWaitsForTheFirstRecord) {
    CommunicationQueue queue("test", 1s);
    auto popped = std::async(std::launch::async, [&] { return queue.pop(); });
    // Still waiting after 50 ms: an empty queue blocks the caller instead of returning a blank
    // element.
    EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
    const auto id = new_id();
    queue.enqueue(element(id, Clock::now()));
    ASSERT_EQ(popped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(popped.get().x_request_id, id);
}

// A retry in sequential mode must not push the stop marker behind it: the
// worker would otherwise wait out the retry's delay before it can end.
TEST(CommunicationQueue, StopMarkerKeepsItsTimeWhenARetryReStampsTheQueue) {
    // The one-hour delay lies far beyond the limit of pop_within(), so a marker moved behind the
    // retry fails the test. The record enqueued first does get moved, otherwise it would be popped
    // ahead of the marker.
    CommunicationQueue queue("test", 1h);
    queue.enqueue(element(new_id(), Clock::now()));
    queue.close(stop_marker());
    queue.reenqueue(element(new_id(), Clock::now(), 1h), true);
    EXPECT_EQ(pop_within(queue).x_request_id, car::X_REQUEST_ID_TERMINATE);
}

TEST(CommunicationQueue, ClosedQueueRefusesNewRecordsButTakesRetriesAndCountsThemAtTheEnd) {
    CommunicationQueue queue("test", 1s);
    // Due in an hour, so it is still there when the queue is emptied.
    queue.enqueue(element(new_id(), Clock::now() + 1h));
    queue.close(stop_marker());
    EXPECT_FALSE(queue.enqueue(element(new_id(), Clock::now())));
    // size() counts the marker along with the record, whereas drop_all() below leaves it out: 3
    // elements, 2 records.
    EXPECT_EQ(queue.size(), 2U);
    // A retry is taken even after close(), so a record whose sending fails during shutdown is
    // still counted among the dropped ones.
    queue.reenqueue(element(new_id(), Clock::now(), 1h), false);
    EXPECT_EQ(queue.size(), 3U);
    EXPECT_EQ(queue.drop_all(), 2U);  // the marker is not a record
    EXPECT_EQ(queue.size(), 0U);
}

}  // namespace
