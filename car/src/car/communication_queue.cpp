/*
 * Holds elements until they are due and hands them out in order of send_after. The vector is kept
 * as a heap with the earliest element in front, and the mutex guards both it and the closed flag.
 * Producers insert and wake the consumer, which sleeps in pop() until the front is due. A failed
 * element comes back through reenqueue() with a growing delay; close() refuses new elements and
 * adds a stop marker.
 */
#include "car/communication_queue.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "misc.h"

namespace car {

namespace {
// Keeps restamped elements apart, so that their order survives as distinct times.
constexpr auto RESTAMP_STEP = std::chrono::milliseconds{1};
// The heap's comparison: its front is the element with the earliest send_after.
constexpr std::greater<> LATER{};
}  // namespace

CommunicationQueue::CommunicationQueue(const std::string& name, std::chrono::milliseconds max_timeout)
    : logger_("CommunicationQueue_" + name), max_timeout_(max_timeout) {}

// The caller must hold mutex_.
void CommunicationQueue::insert_locked_(CommunicationQueueElement element) {
    logger_.debug(element.x_request_id, "Enqueueing element. Queue size: {}", queue_.size());
    queue_.push_back(std::move(element));
    std::push_heap(queue_.begin(), queue_.end(), LATER);
}

bool CommunicationQueue::enqueue(CommunicationQueueElement element) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        insert_locked_(std::move(element));
    }
    cv_.notify_one();
    return true;
}

void CommunicationQueue::reenqueue(CommunicationQueueElement element, bool push_to_front) {
    logger_.debug(element.x_request_id, "Re-enqueuing element to be processed in {}s.",
                  to_seconds(element.next_timeout));
    element.send_after = std::chrono::steady_clock::now() + element.next_timeout;
    // Doubles the wait for the next failure up to the limit. Starting at 1 s with a limit of 5 s,
    // the waits are 1, 2, 4, 5 and 5 s.
    element.next_timeout = std::min<std::chrono::nanoseconds>(2 * element.next_timeout, max_timeout_);
    // Done before the insertion, so the element itself is not pushed back. If it is due at 10.000
    // s, others due at 9.000, 9.500 and 12.000 s move to 10.001, 10.002 and 12.000 s.
    if (push_to_front) delay_all_after(element.send_after);
    {
        const std::lock_guard lock(mutex_);
        insert_locked_(std::move(element));
    }
    cv_.notify_one();
}

void CommunicationQueue::delay_all_after(std::chrono::steady_clock::time_point send_after) {
    const std::lock_guard lock(mutex_);
    // Heap order is send_after order; an ascending array is again a valid heap.
    std::sort_heap(queue_.begin(), queue_.end(), LATER);
    // Under LATER, sort_heap leaves the latest element first, so the order has to be turned round.
    std::reverse(queue_.begin(), queue_.end());
    auto running = send_after;
    for (auto& element : queue_) {
        // The stop marker keeps its time, so a delay of the records does not hold up the stop.
        if (element.x_request_id == X_REQUEST_ID_TERMINATE) continue;
        running = std::max(running + RESTAMP_STEP, element.send_after);
        element.send_after = running;
    }
    // The stop marker may now stand out of order: heapify again.
    std::make_heap(queue_.begin(), queue_.end(), LATER);
}

CommunicationQueueElement CommunicationQueue::pop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
        // A copy of the time: an insertion may move the front element.
        const auto due = queue_.front().send_after;
        if (std::chrono::steady_clock::now() >= due) break;
        // The loop then starts over, because meanwhile an earlier element may have arrived or
        // drop_all() may have emptied the queue.
        cv_.wait_until(lock, due);
    }
    std::pop_heap(queue_.begin(), queue_.end(), LATER);
    CommunicationQueueElement element = std::move(queue_.back());
    queue_.pop_back();
    return element;
}

void CommunicationQueue::close(CommunicationQueueElement stop_marker) {
    {
        const std::lock_guard lock(mutex_);
        // Flag and marker change under one lock, so enqueue() cannot slip an element in between.
        closed_ = true;
        insert_locked_(std::move(stop_marker));
    }
    cv_.notify_one();
}

std::size_t CommunicationQueue::drop_all() {
    std::vector<CommunicationQueueElement> dropped;
    {
        const std::lock_guard lock(mutex_);
        // Swapping keeps the lock short; logging and destruction happen outside it.
        dropped.swap(queue_);
    }
    std::size_t records = 0;
    for (const auto& element : dropped) {
        if (element.x_request_id == X_REQUEST_ID_TERMINATE) continue;
        ++records;
        logger_.debug(element.x_request_id, "Element dropped at stop.");
    }
    return records;
}

std::size_t CommunicationQueue::size() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace car
