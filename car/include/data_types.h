#pragma once
// Shared records and geometry: the axis-aligned pixel rectangle `box`.
//
// Plain values, no state; any thread.

#include <algorithm>

namespace car {

// An axis-aligned rectangle in integer pixel coordinates, rows growing
// downwards; bottom and right are the row and column ends.
class box {
public:
    box() = default;
    box(int top, int left, int bottom, int right) : top_(top), left_(left), bottom_(bottom), right_(right) {}

    int top() const { return top_; }
    int left() const { return left_; }
    int bottom() const { return bottom_; }
    int right() const { return right_; }

    // Negative when the box is inverted.
    int width() const { return right_ - left_; }
    int height() const { return bottom_ - top_; }

    int volume() const { return std::max(bottom_ - top_, 0) * std::max(right_ - left_, 0); }

    int intersection(const box& other) const {
        return box(std::max(top_, other.top_), std::max(left_, other.left_), std::min(bottom_, other.bottom_),
                   std::min(right_, other.right_))
            .volume();
    }

    // NaN for two boxes of zero area.
    double iou(const box& other) const {
        const double i = static_cast<double>(intersection(other));
        const double u = static_cast<double>(volume() + other.volume()) - i;
        return i / u;
    }

    bool wraps(const box& other, int margin) const {
        return other.left_ >= left_ + margin && other.top_ >= top_ + margin && other.right_ <= right_ - margin &&
               other.bottom_ <= bottom_ - margin;
    }

protected:
    int top_;
    int left_;
    int bottom_;
    int right_;
};

}  // namespace car
