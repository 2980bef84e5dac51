#pragma once
// Camera layer: the plain types shared by its calls (pixel and component
// types, grab and time-out modes, version numbers) and the enumerations of the
// camera parameters the system writes. No state, no threads.

#include <compare>
#include <cstdint>
#include <string>

namespace Pylon {

enum EPixelType {
    PixelType_Undefined,
    PixelType_Mono8,
    PixelType_BayerRG8,
    PixelType_RGB8packed,
    PixelType_BGR8packed,
    PixelType_Mono16,
    PixelType_Coord3D_C16,
    PixelType_Confidence16,
};

// Data-component types of a depth camera's grab result (values as the camera reports them).
enum EComponentType {
    ComponentType_Undefined = 0,
    ComponentType_Intensity = 1,
    ComponentType_Range = 4,
    ComponentType_Confidence = 6,
};

enum ETimeoutHandling { TimeoutHandling_Return, TimeoutHandling_ThrowException };
enum EGrabStrategy { GrabStrategy_OneByOne, GrabStrategy_LatestImages };
enum EGrabLoop { GrabLoop_ProvidedByUser };
enum ERegistrationMode { RegistrationMode_Append, RegistrationMode_ReplaceAll };
enum ECleanup { Cleanup_None, Cleanup_Delete };

// Version of the parameter naming standard a camera follows.
struct VersionInfo {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned subminor = 0;
    auto operator<=>(const VersionInfo&) const = default;
};
inline constexpr VersionInfo Sfnc_2_0_0{2, 0, 0};

namespace detail {
std::string enumerator_text(const char* prefix, const char* list, int value);
int enumerator_index(const char* prefix, const char* list, const std::string& text);
}  // namespace detail

// Declares `<Name>Enums` with enumerators `<Name>_<Value>` and the text tables
// used to write them by their camera names ("On", "BayerRG8").
#define CAMERA_LAYER_ENUM(Name, ...)                                   \
    enum Name##Enums { __VA_ARGS__ };                                  \
    inline const char* enumerator_list(Name##Enums) { return #__VA_ARGS__; } \
    inline const char* enumerator_prefix(Name##Enums) { return #Name; }

CAMERA_LAYER_ENUM(TriggerSelector, TriggerSelector_FrameStart, TriggerSelector_AcquisitionStart)
CAMERA_LAYER_ENUM(TriggerMode, TriggerMode_Off, TriggerMode_On)
CAMERA_LAYER_ENUM(TriggerSource, TriggerSource_Software, TriggerSource_Line1)
CAMERA_LAYER_ENUM(ExposureMode, ExposureMode_Timed, ExposureMode_TriggerWidth)
CAMERA_LAYER_ENUM(ExposureAuto, ExposureAuto_Off, ExposureAuto_Once, ExposureAuto_Continuous)
CAMERA_LAYER_ENUM(GainAuto, GainAuto_Off, GainAuto_Once, GainAuto_Continuous)
CAMERA_LAYER_ENUM(AutoFunctionAOISelector, AutoFunctionAOISelector_AOI1, AutoFunctionAOISelector_AOI2)
CAMERA_LAYER_ENUM(AutoFunctionProfile, AutoFunctionProfile_GainMinimum, AutoFunctionProfile_ExposureMinimum)
CAMERA_LAYER_ENUM(BlackLevelSelector, BlackLevelSelector_All)
CAMERA_LAYER_ENUM(BalanceWhiteAuto, BalanceWhiteAuto_Off, BalanceWhiteAuto_Once, BalanceWhiteAuto_Continuous)
CAMERA_LAYER_ENUM(BalanceRatioSelector, BalanceRatioSelector_Red, BalanceRatioSelector_Green, BalanceRatioSelector_Blue)
CAMERA_LAYER_ENUM(GammaSelector, GammaSelector_User, GammaSelector_sRGB)
CAMERA_LAYER_ENUM(PixelFormat, PixelFormat_Mono8, PixelFormat_BayerRG8, PixelFormat_RGB8Packed, PixelFormat_BGR8Packed,
                  PixelFormat_Mono16, PixelFormat_Coord3D_C16, PixelFormat_Confidence16)
CAMERA_LAYER_ENUM(ComponentSelector, ComponentSelector_Range, ComponentSelector_Intensity, ComponentSelector_Confidence)
CAMERA_LAYER_ENUM(Scan3dCoordinateSelector, Scan3dCoordinateSelector_CoordinateA, Scan3dCoordinateSelector_CoordinateB,
                  Scan3dCoordinateSelector_CoordinateC)

#undef CAMERA_LAYER_ENUM

}  // namespace Pylon
