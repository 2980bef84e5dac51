#pragma once
// Camera layer: named camera parameters. Each is a small handle, a member of
// an instant camera, that reads and writes the camera's parameter of that
// name. Writes are checked against the parameter's type, limits, enumerators
// and access (a closed or removed camera, a read-only parameter, a parameter
// locked while grabbing) and throw GenICam::GenericException when refused.
// Selector parameters (for example `BalanceRatioSelector`) choose which
// instance of the parameters they select is read and written.
//
// The calling thread is the camera's user's; the camera guards its state.

#include <cstdint>
#include <string>
#include <variant>

#include "camera/camera_types.h"

namespace Pylon {

class InstantCamera;

using ParameterValue = std::variant<std::int64_t, double, bool, std::string>;

class ParameterBase {
public:
    ParameterBase(InstantCamera* camera, const char* name) : camera_(camera), name_(name) {}
    ParameterBase(const ParameterBase&) = delete;
    ParameterBase& operator=(const ParameterBase&) = delete;

    const char* GetName() const { return name_; }
    bool IsWritable() const;
    bool IsReadable() const;

protected:
    void write(ParameterValue value) const;
    ParameterValue read() const;
    double limit(bool maximum) const;

private:
    InstantCamera* camera_;
    const char* name_;
};

class IntegerParameter : public ParameterBase {
public:
    using ParameterBase::ParameterBase;
    void SetValue(std::int64_t value, bool verify = true);
    std::int64_t GetValue(bool verify = false, bool ignore_cache = false) const;
    std::int64_t GetMin() const;
    std::int64_t GetMax() const;
    void SetToMinimum();
    void SetToMaximum();
};

class FloatParameter : public ParameterBase {
public:
    using ParameterBase::ParameterBase;
    void SetValue(double value, bool verify = true);
    double GetValue(bool verify = false, bool ignore_cache = false) const;
    double GetMin() const;
    double GetMax() const;
};

class BooleanParameter : public ParameterBase {
public:
    using ParameterBase::ParameterBase;
    void SetValue(bool value, bool verify = true);
    bool GetValue(bool verify = false, bool ignore_cache = false) const;
};

template <typename E>
class EnumParameter : public ParameterBase {
public:
    using ParameterBase::ParameterBase;
    void SetValue(E value, bool /*verify*/ = true) {
        write(detail::enumerator_text(enumerator_prefix(E{}), enumerator_list(E{}), static_cast<int>(value)));
    }
    E GetValue(bool /*verify*/ = false, bool /*ignore_cache*/ = false) const {
        return static_cast<E>(
            detail::enumerator_index(enumerator_prefix(E{}), enumerator_list(E{}), std::get<std::string>(read())));
    }
    // The camera's text of the current value ("On", "BayerRG8").
    std::string ToString() const { return std::get<std::string>(read()); }
};

}  // namespace Pylon
