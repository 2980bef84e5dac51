#pragma once
// Exception base of the camera layer. Like the camera vendor's own base it
// derives from no standard exception, so handlers that must report camera
// failures catch it explicitly.

#include <string>

namespace GenICam {

class GenericException {
public:
    explicit GenericException(std::string description) : description_(std::move(description)) {}
    virtual ~GenericException() = default;

    GenericException(const GenericException&) = default;
    GenericException& operator=(const GenericException&) = default;

    virtual const char* what() const noexcept { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

private:
    std::string description_;
};

}  // namespace GenICam
