#pragma once
// Image buffers of one stream, used again once nothing holds them any more,
// so that a steady stream of frames writes into pages already touched instead
// of fresh allocations.
//
// acquire() hands out an image whose buffer nobody else holds: a pooled
// buffer of the asked size and type whose only holder is the pool (its
// reference count shows no image header beyond the pool's own), else a new
// buffer, which joins the pool while it has fewer than "capacity" buffers.
// A buffer still held anywhere (a record in flight, a copy of its header, a
// region of it) is never written again through the pool. The capacity is the
// most frames that can be held at once, the tickets in flight of the stream;
// frames beyond it are plain allocations that go when their last holder
// releases them. Used by one thread at a time; the images it hands out may
// be held and released on any thread, also after the pool is gone.
//
// A pooled buffer of 2 MiB or more is mapped on its own, aligned to 2 MiB and
// marked for transparent huge pages: writing a frame into it the first time
// faults in a few huge pages instead of a small page per 4 KiB, which on a
// virtual machine costs several times the copy itself. Where the kernel
// gives no huge pages it holds ordinary pages; smaller buffers, a buffer
// whose mapping fails and the plain allocations beyond the capacity come
// from the heap as any image's do. Later allocations through a copy of a
// pooled image's header (create() with another size) are plain ones too.

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace car {

// Frames a replay reader's pool keeps when its owner does not give the
// tickets in flight.
constexpr std::size_t DEFAULT_REPLAY_FRAMES_IN_FLIGHT = 8;

class FramePool {
public:
    // std::invalid_argument for a capacity of 0.
    explicit FramePool(std::size_t capacity);

    // An image of rows x cols and type that nothing else holds; its pixels
    // are those of an earlier frame or unset.
    cv::Mat acquire(int rows, int cols, int type);

    std::size_t capacity() const { return capacity_; }
    // Buffers the pool holds now.
    std::size_t size() const { return frames_.size(); }

private:
    std::size_t capacity_;
    std::vector<cv::Mat> frames_;
    // Where the search for a free buffer starts: the oldest handed out is
    // the likeliest to be free.
    std::size_t next_ = 0;
};

}  // namespace car
