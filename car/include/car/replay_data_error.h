#pragma once
// A recording that cannot be read on at some tick (a stream cut short, a
// frame that does not decode): a fault of the recording, not of the program.
// The run that finds it ends in order, as at the end of the recording, with
// an error and a non-zero exit status.

#include <stdexcept>

namespace car {

class ReplayDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace car
