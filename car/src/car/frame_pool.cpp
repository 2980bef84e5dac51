#include "car/frame_pool.h"

#include <stdexcept>

namespace car {

namespace {

// The pool's own header is the only holder: no other image header shares the
// buffer (copies, regions) and no device-side image maps it. The reference
// counts change atomically on other threads; a count of one cannot rise
// again, since only the pool could hand the buffer out.
bool held_by_pool_alone(const cv::Mat& frame) {
    const cv::UMatData* u = frame.u;
    return u != nullptr && __atomic_load_n(&u->refcount, __ATOMIC_ACQUIRE) == 1 &&
           __atomic_load_n(&u->urefcount, __ATOMIC_ACQUIRE) == 0;
}

}  // namespace

FramePool::FramePool(std::size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) throw std::invalid_argument("[FramePool] A frame pool needs room for at least one frame.");
}

cv::Mat FramePool::acquire(int rows, int cols, int type) {
    for (std::size_t k = 0; k < frames_.size(); ++k) {
        const std::size_t i = (next_ + k) % frames_.size();
        cv::Mat& frame = frames_[i];
        if (!held_by_pool_alone(frame)) continue;
        if (frame.rows != rows || frame.cols != cols || frame.type() != type) {
            // A buffer of another size (the stream changed its frames):
            // replaced by one of the new size.
            frame = cv::Mat(rows, cols, type);
        }
        next_ = (i + 1) % frames_.size();
        return frame;
    }
    cv::Mat frame(rows, cols, type);
    if (frames_.size() < capacity_) {
        frames_.push_back(frame);
        next_ = 0;
    }
    return frame;
}

}  // namespace car
