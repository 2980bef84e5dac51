/*
 * Converts ticks to and from JSON, which also serves as their printed form, and ties a ticker's
 * running time to a scope. The scope object starts the ticker when built and stops it when
 * destroyed; it holds a plain pointer, so the ticker must outlive it.
 */
#include "car/ticker_base.h"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "misc.h"

namespace car {

void to_json(nlohmann::json& j, const TickerData& tick) {
    j = nlohmann::json{{"confirmed", tick.confirmed},
                       {"itick", tick.itick},
                       {"steady_time", tick.steady_time},
                       {"sys_time", tick.sys_time}};
}

void from_json(const nlohmann::json& j, TickerData& tick) {
    // Filled aside first: a missing key or a wrong type throws and leaves the caller's tick
    // unchanged.
    TickerData read;
    j.at("sys_time").get_to(read.sys_time);
    j.at("steady_time").get_to(read.steady_time);
    j.at("itick").get_to(read.itick);
    // The decision is already made: a ready future, not a deferred one, so
    // that waiting with a time limit sees it at once.
    std::promise<bool> decision;
    decision.set_value(j.at("confirmed").get<bool>());
    read.confirmed = decision.get_future().share();
    tick = std::move(read);
}

std::ostream& operator<<(std::ostream& os, const TickerData& tick) {
    return os << nlohmann::json(tick).dump(2);
}

ScopedTicker::ScopedTicker(TickerBase& ticker, tbb::flow::broadcast_node<TickerData>& ticker_node)
    : ticker_(&ticker) {
    ticker_->start(ticker_node);
}

ScopedTicker::~ScopedTicker() { ticker_->stop(); }

ScopedTicker TickerBase::scoped(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    // The returned object is built directly in the caller's variable, so no temporary is destroyed
    // on the way, which would stop the ticker at once.
    return ScopedTicker(*this, ticker_node);
}

}  // namespace car

fmt::format_context::iterator fmt::formatter<car::TickerData>::format(const car::TickerData& tick,
                                                                      fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(nlohmann::json(tick).dump(2), ctx);
}
