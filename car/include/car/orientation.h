#pragma once
// Heading of a parked vehicle relative to the patrol car, estimated from where
// its licence plate sits horizontally inside the vehicle's box.
//
// A plate near the middle of the box means the vehicle is seen at an angle; a
// plate at the box's edge means it stands square to the camera. The track of
// the vehicle feeds the plate's edges relative to the box (0 is the box's left
// edge, 1 its right edge) in every frame in which it receives a plate away
// from the image edges; the edges seen only move outwards. At the end the
// track asks for the heading with the probability that the vehicle was seen
// from the rear. A plain value, owned and copied with its track.

#include "data_types.h"

namespace car {

class Orientation {
public:
    explicit Orientation(RoofPosition roof_position) : roof_position_(roof_position) {}

    // The plate's left and right edges relative to the vehicle box, each
    // limited to [0, 1]. A value that is not a number is ignored.
    void update(double xmin, double xmax);

    // Degrees: the vehicle's heading relative to the patrol car; 0 before any
    // update and when the vehicle stands nearly straight (below 10 or above
    // 350). rear_prob of 0.5 or more counts as seen from the rear. Throws
    // std::runtime_error for a roof position other than FRONT_LEFT and
    // FRONT_RIGHT.
    double get_orientation_deg(double rear_prob) const;

    double x_min_ratio() const { return x_min_ratio_; }
    double x_max_ratio() const { return x_max_ratio_; }

private:
    double x_min_ratio_ = 1.0;
    double x_max_ratio_ = 0.0;
    RoofPosition roof_position_;
};

}  // namespace car
