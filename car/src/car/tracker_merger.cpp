#include "car/tracker_merger.h"
#include "car/config_value.h"

#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "ensure.h"
#include "misc.h"

namespace car {

TrackerMerger::TrackerMerger(const YAML::Node& config)
    : logger_("TrackerMerger"),
      window_size_s_(int_setting_in_range("TrackerMerger", config, "window_size_s", 0, static_cast<int>(MAX_SETTING_S))),
      report_delay_s_(int_setting_in_range("TrackerMerger", config, "report_delay_s", 0, static_cast<int>(MAX_SETTING_S))),
      max_edit_distance_(int_setting_in_range("TrackerMerger", config, "max_edit_distance", 0)),
      create_benchmark_file_(config["create_benchmark_file"].as<bool>()),
      benchmark_filepath_(config["benchmark_filepath"].as<std::string>()) {
    if (create_benchmark_file_) {
        benchmark_out_ = make_exc_ofstream(benchmark_filepath_);
        benchmark_out_ << "right_plate,right_heading,right_confidence,right_speed,left_plate,left_heading,left_"
                          "confidence,left_speed\n";
    }
}

bool TrackerMerger::similar_(const std::string& s1, const std::string& s2) const {
    return edit_distance(s1, s2) <= max_edit_distance_;
}

bool TrackerMerger::similar_reported_(const TrackerData& in) const {
    const steady_time_ns t = in.tick.steady_time;
    const auto first = reported_.lower_bound(t - window_size_s_);
    const auto last = reported_.upper_bound(t + window_size_s_);
    return std::any_of(first, last, [&](const auto& entry) { return similar_(entry.second, in.plate_detection.value); });
}

void TrackerMerger::vehicles_to_come(RoofPosition side, steady_time_ns earliest, std::uint64_t emitted) {
    const std::lock_guard lock(mutex_);
    Side& s = sides_[side];
    s.report.emplace(earliest, emitted);
    if (s.received >= emitted) s.earliest = earliest;
}

int TrackerMerger::operator()(const TrackerData& in) {
    const std::lock_guard lock(mutex_);
    // Every vehicle of a tracker counts as arrived, whatever becomes of it.
    if (!in.evidence_images.empty()) {
        Side& s = sides_[in.evidence_images.front().camera_data.meta.position];
        ++s.received;
        if (s.report && s.received >= s.report->second) s.earliest = s.report->first;
    }
    if (!now_) {
        logger_.warning("Discarding track. Uninitialized clock.");
        return 0;
    }
    const std::string& plate = in.plate_detection.value;
    const float confidence = in.plate_detection.confidence;
    if (similar_reported_(in)) {
        logger_.debug("Discarding track. Similar plate already reported: {}", plate);
        return 0;
    }
    // The most confident similar pending vehicle, if there is one at all: a
    // similar plate read with confidence 0 is still a similar plate.
    std::optional<float> best;
    for (const auto& pending : in_memory_) {
        if (similar_(pending.plate_detection.value, plate))
            best = std::max(best.value_or(pending.plate_detection.confidence), pending.plate_detection.confidence);
    }
    if (best) {
        if (*best >= confidence) {
            logger_.debug("Discarding track. Similar plate will be reported to: {}", plate);
            return 0;
        }
        std::erase_if(in_memory_, [&](const TrackerData& pending) {
            return similar_(pending.plate_detection.value, plate) && pending.plate_detection.confidence < confidence;
        });
    }
    in_memory_.push_back(in);
    return 0;
}

void TrackerMerger::release(const TickerData& tick, const std::function<void(const TrackerData&)>& emit) {
    const std::lock_guard lock(mutex_);
    now_ = tick.steady_time;
    latest_tick_ = tick;
    const steady_time_ns due = *now_ - report_delay_s_;
    for (auto it = in_memory_.begin(); it != in_memory_.end();) {
        if (it->tick.steady_time > due) {
            ++it;
            continue;
        }
        ENSURE(!it->evidence_images.empty());
        logger_.debug(it->id, "Tracker detected {} in {}", it->plate_detection.value,
                      RoofPosition_str_bimap.left.at(it->evidence_images.front().camera_data.meta.position));
        add_to_prediction_file_(*it);
        reported_.emplace(it->tick.steady_time, it->plate_detection.value);
        emit(*it);
        on_track_merged();
        it = in_memory_.erase(it);
    }
    // A released plate matters only to vehicles still to come whose tick lies
    // within the window of its own. A pending vehicle has a tick after due
    // now; a vehicle still in a tracker has one at or after the earliest
    // tick its side reported. Plates released for ticks more than the window
    // before the earliest of these are forgotten: the set holds the plates of
    // the last report_delay_s + window_size_s of ticks, and further back only
    // while a track that old is still active.
    steady_time_ns keep_from = due;
    for (const auto& [side, s] : sides_) {
        if (s.earliest) keep_from = std::min(keep_from, *s.earliest);
    }
    reported_.erase(reported_.begin(), reported_.lower_bound(keep_from - window_size_s_));
}

void TrackerMerger::add_to_prediction_file_(const TrackerData& track) {
    ENSURE(!track.evidence_images.empty());
    if (!create_benchmark_file_) return;
    const RoofPosition side = track.evidence_images.front().camera_data.meta.position;
    const auto fields = [&] {
        benchmark_out_ << track.plate_detection.value << ',' << track.parked_position.relative_heading_deg << ','
                       << track.plate_detection.confidence << ',' << track.parked_position.speed_m_s;
    };
    if (side == RoofPosition::FRONT_RIGHT) {
        fields();
        benchmark_out_ << ",,,,\n";
    } else if (side == RoofPosition::FRONT_LEFT) {
        benchmark_out_ << ",,,,";
        fields();
        benchmark_out_ << '\n';
    }
}

std::optional<TickerData> TrackerMerger::latest_tick() const {
    const std::lock_guard lock(mutex_);
    return latest_tick_;
}

std::size_t TrackerMerger::pending() const {
    const std::lock_guard lock(mutex_);
    return in_memory_.size();
}

std::size_t TrackerMerger::reported() const {
    const std::lock_guard lock(mutex_);
    return reported_.size();
}

}  // namespace car
