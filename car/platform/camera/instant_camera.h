#pragma once
// Camera layer: instant cameras. An instant camera is attached to one device
// (see camera_runtime.h), opens it, applies its registered configurations on
// opening, takes parameter writes, software triggers, and hands out grab
// results through its output queue.
//
// Grabbing: `StartGrabbing` with the latest-images strategy keeps the newest
// `OutputQueueSize` results (older ones are dropped); the one-by-one strategy
// keeps all. Each software trigger while grabbing yields one frame, which
// needs a free buffer out of `MaxNumBuffer` (results held by the user occupy
// theirs); a trigger without a free buffer yields nothing. `RetrieveResult`
// hands out the oldest queued result, waiting up to its time-out.
//
// Two kinds: `AreaCamera` (colour area camera; the system's
// `CBaslerUniversalInstantCamera`) and `DepthCamera` (time-of-flight camera;
// the system's `CBlazeInstantCamera`). Attaching a device of the other kind
// throws.
//
// Thread safety: every member may be called from any thread; the camera
// guards its state. Errors are GenICam::GenericException.

#include <cstdint>
#include <memory>

#include "camera/camera_parameters.h"
#include "camera/camera_runtime.h"
#include "camera/camera_types.h"
#include "camera/genicam_exception.h"
#include "camera/grab_result.h"

namespace Pylon {

class InstantCamera;

// A set-up applied to the camera each time it is opened.
class CConfigurationEventHandler {
public:
    virtual ~CConfigurationEventHandler() = default;
    virtual void OnOpened(InstantCamera& camera) = 0;

protected:
    static void write(InstantCamera& camera, const char* name, ParameterValue value);
};

// Software-trigger set-up of an area camera: frame-start trigger on, from software.
class SoftwareTriggerConfiguration : public CConfigurationEventHandler {
public:
    void OnOpened(InstantCamera& camera) override;
};

// Standard set-up of a depth camera: range, intensity and confidence components on.
class DepthDefaultConfiguration : public CConfigurationEventHandler {
public:
    void OnOpened(InstantCamera& camera) override;
};

class InstantCamera {
public:
    virtual ~InstantCamera();
    InstantCamera(const InstantCamera&) = delete;
    InstantCamera& operator=(const InstantCamera&) = delete;

    // Replaces (or appends to) the configurations; with Cleanup_Delete the camera deletes it.
    void RegisterConfiguration(CConfigurationEventHandler* configuration, ERegistrationMode mode, ECleanup cleanup);

    void Open();   // throws when the device is removed or opened by another camera
    void Close();  // never throws
    bool IsOpen() const;

    void StartGrabbing(EGrabStrategy strategy = GrabStrategy_OneByOne, EGrabLoop loop = GrabLoop_ProvidedByUser);
    void StopGrabbing();  // drops the queued results; never throws
    bool IsGrabbing() const;

    // True with a result when one is queued within the time-out; on time-out
    // false (TimeoutHandling_Return) or an exception. Throws when not grabbing
    // or the device is removed.
    bool RetrieveResult(unsigned int timeout_ms, CGrabResultPtr& result,
                        ETimeoutHandling handling = TimeoutHandling_ThrowException);

    void ExecuteSoftwareTrigger();
    bool CanWaitForFrameTriggerReady() const;
    bool WaitForFrameTriggerReady(unsigned int timeout_ms, ETimeoutHandling handling = TimeoutHandling_ThrowException);

    bool IsCameraDeviceRemoved() const;
    CDeviceInfo GetDeviceInfo() const;
    VersionInfo GetSfncVersion() const;

    // Parameters of the camera object itself (usable while closed; locked while grabbing).
    IntegerParameter MaxNumBuffer{this, "MaxNumBuffer"};
    IntegerParameter OutputQueueSize{this, "OutputQueueSize"};

protected:
    enum class Kind { Area, Depth };
    // Takes `device` (deleting it with Cleanup_Delete, also when this throws).
    InstantCamera(Device* device, ECleanup cleanup, Kind kind);

private:
    friend class ParameterBase;
    friend class CConfigurationEventHandler;
    void write_parameter(const char* name, ParameterValue value);
    ParameterValue read_parameter(const char* name) const;
    double parameter_limit(const char* name, bool maximum) const;
    bool parameter_writable(const char* name) const;
    bool parameter_readable(const char* name) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class AreaCamera : public InstantCamera {
public:
    explicit AreaCamera(Device* device, ECleanup cleanup = Cleanup_Delete)
        : InstantCamera(device, cleanup, Kind::Area) {}

    IntegerParameter OffsetX{this, "OffsetX"};
    IntegerParameter OffsetY{this, "OffsetY"};
    IntegerParameter Width{this, "Width"};
    IntegerParameter Height{this, "Height"};
    EnumParameter<PixelFormatEnums> PixelFormat{this, "PixelFormat"};

    EnumParameter<TriggerSelectorEnums> TriggerSelector{this, "TriggerSelector"};
    EnumParameter<TriggerModeEnums> TriggerMode{this, "TriggerMode"};
    EnumParameter<TriggerSourceEnums> TriggerSource{this, "TriggerSource"};

    EnumParameter<AutoFunctionAOISelectorEnums> AutoFunctionAOISelector{this, "AutoFunctionAOISelector"};
    IntegerParameter AutoFunctionAOIOffsetX{this, "AutoFunctionAOIOffsetX"};
    IntegerParameter AutoFunctionAOIOffsetY{this, "AutoFunctionAOIOffsetY"};
    IntegerParameter AutoFunctionAOIWidth{this, "AutoFunctionAOIWidth"};
    IntegerParameter AutoFunctionAOIHeight{this, "AutoFunctionAOIHeight"};
    IntegerParameter AutoTargetValue{this, "AutoTargetValue"};
    EnumParameter<AutoFunctionProfileEnums> AutoFunctionProfile{this, "AutoFunctionProfile"};

    EnumParameter<ExposureModeEnums> ExposureMode{this, "ExposureMode"};
    EnumParameter<ExposureAutoEnums> ExposureAuto{this, "ExposureAuto"};
    FloatParameter AutoExposureTimeAbsLowerLimit{this, "AutoExposureTimeAbsLowerLimit"};
    FloatParameter AutoExposureTimeAbsUpperLimit{this, "AutoExposureTimeAbsUpperLimit"};

    EnumParameter<GainAutoEnums> GainAuto{this, "GainAuto"};
    IntegerParameter AutoGainRawLowerLimit{this, "AutoGainRawLowerLimit"};
    IntegerParameter AutoGainRawUpperLimit{this, "AutoGainRawUpperLimit"};

    EnumParameter<BlackLevelSelectorEnums> BlackLevelSelector{this, "BlackLevelSelector"};
    IntegerParameter BlackLevelRaw{this, "BlackLevelRaw"};

    EnumParameter<BalanceWhiteAutoEnums> BalanceWhiteAuto{this, "BalanceWhiteAuto"};
    EnumParameter<BalanceRatioSelectorEnums> BalanceRatioSelector{this, "BalanceRatioSelector"};
    FloatParameter BalanceRatioAbs{this, "BalanceRatioAbs"};

    BooleanParameter GammaEnable{this, "GammaEnable"};
    EnumParameter<GammaSelectorEnums> GammaSelector{this, "GammaSelector"};
    FloatParameter Gamma{this, "Gamma"};

    BooleanParameter ColorAdjustmentEnable{this, "ColorAdjustmentEnable"};
    FloatParameter ColorAdjustmentSaturation{this, "ColorAdjustmentSaturation"};
};

class DepthCamera : public InstantCamera {
public:
    explicit DepthCamera(Device* device, ECleanup cleanup = Cleanup_Delete)
        : InstantCamera(device, cleanup, Kind::Depth) {}

    IntegerParameter Width{this, "Width"};    // read-only: the sensor's size
    IntegerParameter Height{this, "Height"};  // read-only

    EnumParameter<TriggerModeEnums> TriggerMode{this, "TriggerMode"};
    EnumParameter<TriggerSourceEnums> TriggerSource{this, "TriggerSource"};
    BooleanParameter FastMode{this, "FastMode"};
    IntegerParameter ConfidenceThreshold{this, "ConfidenceThreshold"};

    EnumParameter<ComponentSelectorEnums> ComponentSelector{this, "ComponentSelector"};
    BooleanParameter ComponentEnable{this, "ComponentEnable"};  // of the selected component
    EnumParameter<PixelFormatEnums> PixelFormat{this, "PixelFormat"};  // of the selected component

    EnumParameter<Scan3dCoordinateSelectorEnums> Scan3dCoordinateSelector{this, "Scan3dCoordinateSelector"};
    FloatParameter Scan3dCoordinateScale{this, "Scan3dCoordinateScale"};  // read-only, of the selected coordinate
};

// The names the system's camera code uses.
using CBaslerUniversalInstantCamera = AreaCamera;
using CBlazeInstantCamera = DepthCamera;
using CSoftwareTriggerConfiguration = SoftwareTriggerConfiguration;
using CBlazeDefaultConfiguration = DepthDefaultConfiguration;

}  // namespace Pylon
