#pragma once
// One HTTPS exchange of a submission engine (communication_base.h): carries
// one queued record to the backend.
//
// The engine's queue worker creates the session (always through a
// std::shared_ptr) and calls async_post, which takes one of the engine's
// session slots (blocking the worker while all are taken) and starts the
// POST. The outcome arrives on a network thread: a complete answer goes to
// the engine's classification; a failed step, or a stop while a step was
// pending, puts the record back into the queue. The slot is given back when
// the session ends, that is once its connection is closed, so the engine
// never holds more connections than it has slots. Its log lines appear under
// "CommunicationHttpSession_<kind name>" with the record's identifier.

#include <atomic>
#include <memory>

#include "car/communication_base.h"
#include "car/communication_queue.h"
#include "car/http_session.h"

namespace car {

class CommunicationAsyncSession : public HttpSession {
public:
    CommunicationAsyncSession(CommunicationBase& comm, std::shared_ptr<boost::asio::io_context> ioc,
                              HttpSessionParams params);
    // Gives the session slot back; stops the exchange (a no-op once it ended).
    ~CommunicationAsyncSession() override;

    // Takes a session slot and starts posting the record. Returns true when
    // the request was started. Otherwise the record went back into the queue
    // (stop has begun, or the session was stopped before its post) or was
    // dropped with an error line (a payload that cannot be written as JSON).
    bool async_post(CommunicationQueueElement element);

    // Whether the record is still the session's: taken by async_post and not
    // yet handed to the engine (answered, put back or refused).
    bool holds_record() const { return holds_record_.load(); }
    const boost::uuids::uuid& x_request_id() const { return element_.x_request_id; }

protected:
    void process_error(boost::system::error_code ec) override;
    void process_response(HttpResponse response) override;
    void process_terminate() override;

private:
    void put_back_();

    CommunicationBase* comm_;
    std::shared_ptr<CommunicationBase::SessionSlots> slots_;  // the engine's, kept alive with the session
    bool registered_ = false;
    std::atomic<bool> holds_record_{false};
    CommunicationQueueElement element_;
};

}  // namespace car
