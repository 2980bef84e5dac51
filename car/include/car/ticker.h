#pragma once
// Interface of the tick source.
//
// A tick source emits TickerData into the graph's raw tick node from a thread
// of its own while it holds a ticket; the graph's limiters give tickets back
// through operator()(continue_msg). The application's main loop runs inside a
// ScopedTicker, which starts the tick source and stops it at the end of its
// scope. request_stop() may be called from any thread (the signal thread).

#include <mutex>

#include <oneapi/tbb/flow_graph.h>

#include "car/ticker_base.h"
#include "data_types.h"

namespace car {

class TickerBase;

class ScopedTicker {
public:
    ScopedTicker(TickerBase& ticker, tbb::flow::broadcast_node<TickerData>& ticker_node);
    ~ScopedTicker();
    ScopedTicker(const ScopedTicker&) = delete;
    ScopedTicker& operator=(const ScopedTicker&) = delete;

private:
    TickerBase* ticker_;
};

class TickerBase {
public:
    virtual ScopedTicker scoped(tbb::flow::broadcast_node<TickerData>& ticker_node);
    // Starts the tick thread, which emits into `ticker_node`.
    virtual void start(tbb::flow::broadcast_node<TickerData>& ticker_node) = 0;
    // Asks the tick thread to end without waiting; wakes a thread waiting for a ticket.
    virtual void request_stop() = 0;
    // Asks the tick thread to end and joins it.
    virtual void stop() = 0;
    // True once a stop was asked and the tick thread has ended.
    virtual bool is_stopped() = 0;
    // Gives one ticket back; returns 0.
    virtual int operator()(tbb::flow::continue_msg) = 0;
    virtual ~TickerBase() = default;

protected:
    std::mutex sensor_mutex_;

public:
    // Called with the number of free tickets after every change of the pool.
    gauge_fn_t on_tickets_changed = [](double) {};
};

}  // namespace car
