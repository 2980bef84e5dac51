/*
 * Writes extra details onto a finished panorama: the matched street and zones, how long they have
 * lasted, and the tick and record numbers. It takes a record made by Documentation, draws with the
 * inherited draw_text and hands the record on with its other fields unchanged.
 */
#include "car/documentation_debug.h"

#include <chrono>

#include <fmt/format.h>

#include "misc.h"

namespace car {

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

DocumentationDebug::DocumentationDebug(const YAML::Node& config, const std::filesystem::path& resource_dir)
    : Documentation(config, resource_dir), logger_("DocumentationDebug") {}

DocumentationData DocumentationDebug::operator()(DocumentationData in) const {
    // A record whose panorama failed has nothing to draw on and passes through as it is.
    if (in.image.empty()) return in;
    // Copying a record shares the pixels of its cv::Mat, so without this clone the text would also
    // appear in the image of other holders.
    in.image = in.image.clone();
    const int h = img_height_;
    const int w = in.image.cols;
    const auto& street = in.segment.street_segment;
    if (street) {
        // The rows end at h - 150, which leaves h - 100 and h - 50 to the texts Documentation has
        // already drawn.
        draw_text(in.image, fmt::format("bidirectional: {}", street->segment.is_bidirectional), {50, h - 350});
        draw_text(in.image, fmt::format("forward: {}", street->segment.direction_forward), {50, h - 300});
        draw_text(in.image,
                  fmt::format("street entry: {}", to_iso_local_tz<std::chrono::nanoseconds>(street->entry_tick.sys_time)),
                  {50, h - 250});
        draw_text(in.image, fmt::format("duration: {:.1f}s", seconds(street->duration)), {50, h - 200});
        // The ratio is a fraction: 0.5 is shown as 50%.
        draw_text(in.image, fmt::format("covered: {:.1f}m ({:.0f}%)", street->covered_m, 100.0 * street->covered_ratio),
                  {50, h - 150});
        if (const auto& zone = in.segment.technical_segment_left) {
            draw_text(in.image,
                      fmt::format("zone entry: {}", to_iso_local_tz<std::chrono::nanoseconds>(zone->entry_tick.sys_time)),
                      {50, 180});
            draw_text(in.image, fmt::format("duration: {:.1f}s", seconds(zone->duration)), {50, 230});
        }
        if (const auto& zone = in.segment.technical_segment_right) {
            draw_text(in.image,
                      fmt::format("zone entry: {}", to_iso_local_tz<std::chrono::nanoseconds>(zone->entry_tick.sys_time)),
                      {w - 1240, 180});
            draw_text(in.image, fmt::format("duration: {:.1f}s", seconds(zone->duration)), {w - 1240, 230});
        }
    }
    draw_text(in.image, fmt::format("#itick: {}", in.tick.itick), {w - 1050, h - 200});
    draw_text(in.image, fmt::format("#frame: {}", in.itick), {w - 1050, h - 150});
    return in;
}

}  // namespace car
