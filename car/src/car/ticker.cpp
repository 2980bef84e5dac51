#include "car/ticker.h"

namespace car {

ScopedTicker::ScopedTicker(TickerBase& ticker, tbb::flow::broadcast_node<TickerData>& ticker_node)
    : ticker_(&ticker) {
    ticker_->start(ticker_node);
}

ScopedTicker::~ScopedTicker() { ticker_->stop(); }

ScopedTicker TickerBase::scoped(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    return ScopedTicker(*this, ticker_node);
}

}  // namespace car
