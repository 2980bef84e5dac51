/*
 * Sends one record over one HTTP connection and hands it on when the exchange ends: to the
 * communication object's response handler, or back to its queue after an error or a stop.
 * `async_post` takes a slot before it posts, and the destructor gives the slot back, so the slot
 * stays taken until the session is destroyed. `holds_record_` is cleared before the record is
 * handed over, so that a stop does not count it twice.
 */
#include "car/communication_async_session.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace car {

CommunicationAsyncSession::CommunicationAsyncSession(CommunicationBase& comm,
                                                     std::shared_ptr<boost::asio::io_context> ioc,
                                                     HttpSessionParams params)
    : HttpSession(std::move(ioc), std::move(params)), comm_(&comm), slots_(comm.slots_) {
    logger_ = Logger(fmt::format("CommunicationHttpSession_{}", params_.name));
}

CommunicationAsyncSession::~CommunicationAsyncSession() {
    // The connection is closed by now: the exchange has ended or never began.
    if (registered_) {
        {
            const std::lock_guard lock(slots_->mutex);
            slots_->sessions.erase(this);
        }
        // Wakes whoever waits on the slots: a `register_session` short of a slot, the sequential
        // queue worker, or `stop`.
        slots_->cv.notify_all();
    }
}

bool CommunicationAsyncSession::async_post(CommunicationQueueElement element) {
    element_ = std::move(element);
    holds_record_ = true;
    // Blocks until a slot is free. False means that a stop has begun: the record goes back and the
    // destructor has no slot to release.
    if (!comm_->register_session(*this)) {
        put_back_();
        return false;
    }
    registered_ = true;
    try {
        HttpSession::async_post(element_.endpoint, element_.x_request_id, element_.payload);
        return true;
    } catch (const nlohmann::json::exception& e) {
        // The same payload would fail on every attempt.
        holds_record_ = false;
        logger_.error(element_.x_request_id, "Record cannot be sent, its payload is not valid JSON text: {}",
                      e.what());
    } catch (const std::exception&) {
        // Stopped between taking the slot and the post.
        put_back_();
    }
    return false;
}

void CommunicationAsyncSession::put_back_() {
    holds_record_ = false;
    try {
        comm_->reenqueue(std::move(element_));
    } catch (const std::exception& e) {
        logger_.error(element_.x_request_id, "Record could not be put back into the queue: {}", e.what());
    }
}

void CommunicationAsyncSession::process_response(HttpResponse response) {
    // Copied first, because the element has been moved away by the time a failure is logged.
    const auto id = element_.x_request_id;
    holds_record_ = false;
    try {
        comm_->process_response(response, std::move(element_));
    } catch (const std::exception& e) {
        logger_.error(id, "Handling the answer failed: {}", e.what());
    }
}

void CommunicationAsyncSession::process_error(boost::system::error_code) { put_back_(); }

void CommunicationAsyncSession::process_terminate() { put_back_(); }

}  // namespace car
