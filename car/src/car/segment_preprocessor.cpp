/*
 * Looks up the road segments that match one GPS reading: the closest street segment first, then
 * the technical segments on its left and right. Each tick gives a record, and one without a
 * position or with a failed lookup simply carries no candidates. A shared counter of failed ticks
 * keeps a lasting failure from filling the log at error level.
 */
#include "car/segment_preprocessor.h"

#include <exception>
#include <future>

#include <yaml-cpp/yaml.h>

#include "car/config_value.h"

namespace car {

namespace {
// While the queries keep failing, one tick in this many is logged at error
// level again (about once a minute at ten ticks a second).
constexpr std::uint64_t FAILURE_REMINDER_TICKS = 600;
}  // namespace

SegmentPreprocessor::SegmentPreprocessor(const YAML::Node& config, const YAML::Node& db_config)
    : logger_("SegmentPreprocessor"),
      db_(db_config, "SegmentPreprocessorDatabase"),
      technical_segment_max_dist_(m_setting("SegmentPreprocessor", config, "technical_segment_max_dist")),
      technical_segment_line_offset_(m_setting("SegmentPreprocessor", config, "technical_segment_line_offset")),
      street_segment_max_dist_(m_setting("SegmentPreprocessor", config, "street_segment_max_dist")),
      street_segment_max_angle_degrees_(setting_in_range("SegmentPreprocessor", config, "street_segment_max_angle_degrees", 0.0, 180.0)) {}

SegmentPreprocessorData SegmentPreprocessor::operator()(const std::tuple<TickerData, GpsData>& in) {
    const auto& [tick, gps] = in;
    // Checked first because query() dereferences the position. Such a tick neither raises nor
    // resets the failure count.
    if (!gps.position) {
        logger_.debug("No position in the reading of tick `{}`: no segment candidates.", tick.itick);
        return {gps, std::nullopt, std::nullopt, std::nullopt, tick};
    }
    try {
        auto result = query(tick, gps);
        // Reads and clears the count in one step, so a recovery is reported once.
        if (const auto failed = failed_ticks_.exchange(0); failed > 0) {
            logger_.info("Road-network queries work again after `{}` failed ticks.", failed);
        }
        if (!result.street_segment) {
            logger_.debug("No street segment near `{}`, `{}` along heading `{}` at tick `{}`.",
                          gps.position->longitude, gps.position->latitude, gps.heading, tick.itick);
        }
        return result;
    } catch (const std::exception& e) {
        // fetch_add returns the old value, hence the + 1. Failure 1 is logged as an error, 2 to
        // 599 at debug level, and 600, 1200 and so on as errors again.
        const auto failed = failed_ticks_.fetch_add(1) + 1;
        if (failed == 1) {
            logger_.error("Road-network queries failed at tick `{}`, no segment candidates: {}", tick.itick, e.what());
        } else if (failed % FAILURE_REMINDER_TICKS == 0) {
            logger_.error("Road-network queries still failing at tick `{}` (`{}` ticks in a row): {}", tick.itick,
                          failed, e.what());
        } else {
            logger_.debug("Road-network queries failed at tick `{}`: {}", tick.itick, e.what());
        }
        // The failure ends here: the caller gets an ordinary record without candidates.
        return {gps, std::nullopt, std::nullopt, std::nullopt, tick};
    }
}

// The reading must have a position. The street comes first because its id is an input to both side
// lookups; without a street they are not made.
SegmentPreprocessorData SegmentPreprocessor::query(const TickerData& tick, const GpsData& gps) {
    const GpsPosition position = *gps.position;
    auto street = db_.closest_street_segment(position, street_segment_max_dist_, gps.heading,
                                             street_segment_max_angle_degrees_);
    if (!street) return {gps, std::nullopt, std::nullopt, std::nullopt, tick};

    // Position, heading and id are captured by value, so the threads do not depend on `street`,
    // which is moved into the result.
    const auto side = [this, position, heading = gps.heading, id = street->street_segment_id](bool left_side) {
        return db_.closest_technical_segment_on_side(position, heading, left_side, id, technical_segment_max_dist_,
                                                     technical_segment_line_offset_);
    };
    // Both futures wait for their threads when they go, also when get() throws.
    auto left = std::async(std::launch::async, side, true);
    auto right = std::async(std::launch::async, side, false);
    // get() rethrows an exception from its thread, so a failed side lookup reaches the handler in
    // operator() and the whole tick goes without candidates.
    auto left_segment = left.get();
    auto right_segment = right.get();
    return {gps, std::move(street), std::move(left_segment), std::move(right_segment), tick};
}

}  // namespace car
