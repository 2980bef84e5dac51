#include "car/frame_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace car {

namespace {

constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

// Buffers of at least a huge page mapped on their own (see the header),
// smaller ones from OpenCV's heap allocation. Deallocation follows how the
// buffer was made, whichever header releases it last.
class HugePageAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* u = new cv::UMatData(this);
        u->size = total;
        if (data0 != nullptr) {
            u->data = u->origdata = static_cast<uchar*>(data0);
            u->flags |= cv::UMatData::USER_ALLOCATED;
            return u;
        }
        uchar* mapped = total >= HUGE_PAGE_SIZE ? map_aligned(total) : nullptr;
        if (mapped != nullptr) {
            u->allocatorFlags_ = MAPPED;
            u->data = u->origdata = mapped;
        } else {
            u->data = u->origdata = static_cast<uchar*>(cv::fastMalloc(total));
        }
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        if ((u->flags & cv::UMatData::USER_ALLOCATED) == 0) {
            if (u->allocatorFlags_ == MAPPED) {
                munmap(u->origdata, page_rounded(u->size));
            } else {
                cv::fastFree(u->origdata);
            }
            u->origdata = nullptr;
        }
        delete u;
    }

private:
    static constexpr int MAPPED = 1;

    static std::size_t page_rounded(std::size_t size) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        return (size + page - 1) / page * page;
    }

    // size bytes starting on a huge-page boundary: a mapping one huge page
    // longer, cut to the aligned part.
    static uchar* map_aligned(std::size_t size) {
        const std::size_t length = page_rounded(size);
        void* raw = mmap(nullptr, length + HUGE_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + HUGE_PAGE_SIZE - 1) & ~(std::uintptr_t{HUGE_PAGE_SIZE} - 1);
        if (aligned > start) munmap(raw, aligned - start);
        const std::uintptr_t end = start + length + HUGE_PAGE_SIZE;
        if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
        // Advice only: without huge pages the buffer holds small ones.
        madvise(reinterpret_cast<void*>(aligned), length / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE, MADV_HUGEPAGE);
        return reinterpret_cast<uchar*>(aligned);
    }
};

// Never destroyed: a frame may be released after static destruction began.
const cv::MatAllocator& huge_page_allocator() {
    static const auto* const allocator = new HugePageAllocator;
    return *allocator;
}

// A buffer for the pool. The header forgets the allocator, so that copies of
// it that are made to hold another size allocate as plain images do.
cv::Mat pooled_image(int rows, int cols, int type) {
    cv::Mat image;
    image.allocator = const_cast<cv::MatAllocator*>(&huge_page_allocator());
    image.create(rows, cols, type);
    image.allocator = nullptr;
    return image;
}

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
            frame = pooled_image(rows, cols, type);
        }
        next_ = (i + 1) % frames_.size();
        return frame;
    }
    if (frames_.size() < capacity_) {
        frames_.push_back(pooled_image(rows, cols, type));
        next_ = 0;
        return frames_.back();
    }
    return cv::Mat(rows, cols, type);
}

}  // namespace car
