#include "car/orientation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "misc.h"

namespace car {

namespace {

// Share of a quarter turn for a plate edge at x of the vehicle box.
double tangent_curve(double x) { return clamp_0_1(0.17 * std::tan(2.5 * x - 1.25) + 0.5); }

}  // namespace

void Orientation::update(double xmin, double xmax) {
    if (!std::isnan(xmin)) x_min_ratio_ = std::min(clamp_0_1(xmin), x_min_ratio_);
    if (!std::isnan(xmax)) x_max_ratio_ = std::max(clamp_0_1(xmax), x_max_ratio_);
}

double Orientation::get_orientation_deg(double rear_prob) const {
    if (x_min_ratio_ == 1.0 && x_max_ratio_ == 0.0) return 0.0;
    // The edge that came closer to its side of the box.
    double x = 1.0 - x_max_ratio_ > x_min_ratio_ ? x_min_ratio_ : x_max_ratio_;
    x = clamp_0_1(x);
    const bool rear = rear_prob >= 0.5;
    double heading = 0.0;
    if (roof_position_ == RoofPosition::FRONT_RIGHT) {
        heading = 90.0 * tangent_curve(1.0 - x);
        if (!rear) heading += 180.0;
    } else if (roof_position_ == RoofPosition::FRONT_LEFT) {
        heading = 360.0 - 90.0 * tangent_curve(x);
        if (!rear) heading -= 180.0;
    } else {
        throw std::runtime_error("Unsupported RoofPosiotion in orientation estimation.");
    }
    if (heading < 10.0 || heading > 350.0) return 0.0;
    return heading;
}

}  // namespace car
