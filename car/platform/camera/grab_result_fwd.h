#pragma once
// The grab-result handle as the records of the graph carry it.
//
// With the full camera layer present this is its own handle. Without it (a
// build that has only the replay path) a handle that is always empty stands
// in: replay never carries a grab result, and nothing but the live camera
// layer ever fills one.

#if __has_include("camera/grab_result.h")
#include "camera/grab_result.h"
#else
#include <memory>

namespace Pylon {

class CGrabResultData;

class CGrabResultPtr {
public:
    CGrabResultPtr() = default;

    bool IsValid() const { return data_ != nullptr; }
    explicit operator bool() const { return IsValid(); }
    void Release() { data_.reset(); }

private:
    std::shared_ptr<CGrabResultData> data_;
};

}  // namespace Pylon
#endif
