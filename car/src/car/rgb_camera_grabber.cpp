/*
 * Drives a Basler colour camera through Pylon with one table of settings per camera mode. The free
 * functions read the settings, open the camera for software triggering, write a mode and fire a
 * frame, turning Pylon's exceptions into runtime_error; RgbCameraGrabber ties them to one camera
 * and its current mode. Construction reads the settings, registers the sensor, opens the camera,
 * writes the default mode and only then resumes. A later mode change suspends, writes and resumes
 * in the same way.
 */
#include "car/rgb_camera_grabber.h"

#include <cstdint>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/camera_registry.h"
#include "car/config_value.h"
#include "car/ticker_callbacks.h"
#include "ensure.h"

namespace car {

using Pylon::Sfnc_2_0_0;

// Throws a YAML exception when a key is absent or does not convert. The white balance mode is
// taken as plain text here; write_mode refuses anything but `auto` and `manual`.
RgbModeConfig read_rgb_mode_config(const YAML::Node& node) {
    RgbModeConfig c;
    c.brightness_target_value = node["brightness_target_value"].as<int>();
    c.exposure_time_min = node["exposure_time_min"].as<double>();
    c.exposure_time_max = node["exposure_time_max"].as<double>();
    c.gain_lower_limit = node["gain_lower_limit"].as<double>();
    c.gain_upper_limit = node["gain_upper_limit"].as<double>();
    const YAML::Node wb = node["white_balance"];
    c.white_balance.mode = wb["mode"].as<std::string>();
    c.white_balance.red = wb["red"].as<double>();
    c.white_balance.green = wb["green"].as<double>();
    c.white_balance.blue = wb["blue"].as<double>();
    c.gamma = node["gamma"].as<double>();
    c.saturation = node["saturation"].as<double>();
    c.black_level = node["black_level"].as<double>();
    return c;
}

std::unordered_map<CameraMode, RgbModeConfig> read_rgb_mode_configs(const YAML::Node& modes) {
    std::unordered_map<CameraMode, RgbModeConfig> result;
    for (const auto& entry : modes) {
        // If two entries name the same mode, the later one replaces the earlier.
        result[enum_setting("RgbCameraGrabber", "modes", entry.first.as<std::string>(), CameraMode_str_bimap)] =
            read_rgb_mode_config(entry.second);
    }
    // Each camera mode switches the camera to its own settings.
    check_every_value("RgbCameraGrabber", "modes", result, CameraMode_str_bimap);
    return result;
}

std::unique_ptr<Pylon::CBaslerUniversalInstantCamera> open_rgb_camera(CameraRegistry& registry,
                                                                       const std::string& friendly_name) {
    try {
        auto camera_ = registry.get<Pylon::CBaslerUniversalInstantCamera>(friendly_name);
        // Registered before Open so that its handler sets up the software trigger as the camera
        // opens. ReplaceAll drops Pylon's default free-running configuration, and Cleanup_Delete
        // hands the new object to the camera to delete.
        camera_->RegisterConfiguration(new Pylon::CSoftwareTriggerConfiguration, Pylon::RegistrationMode_ReplaceAll,
                                       Pylon::Cleanup_Delete);
        camera_->Open();
        // trigger_rgb_camera waits for trigger readiness before each frame, so a camera that
        // cannot report it is refused at start-up.
        ENSURE(camera_->CanWaitForFrameTriggerReady());
        return camera_;
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error("Camera `" + friendly_name + "` initialization error: " + e.description());
    }
}

namespace {

// Writes one mode in full, with nothing rolled back: if a write or check throws, the settings
// before it stay in the camera.
void write_mode(Pylon::CBaslerUniversalInstantCamera* camera_, const std::string& friendly_name,
                const RgbModeConfig& config, CameraMode mode) {
    // The offsets go first because the largest width and height allowed shrink as the offsets
    // grow. With both at their minimum, the maximum covers the full sensor.
    camera_->OffsetX.SetToMinimum();
    camera_->OffsetY.SetToMinimum();
    camera_->Width.SetToMaximum();
    camera_->Height.SetToMaximum();

    // The parameter names below ending in Raw and Abs belong to cameras that follow a naming
    // convention older than 2.0. Newer cameras expose gain and exposure under other names, so they
    // are refused here.
    ENSURE(camera_->GetSfncVersion() < Sfnc_2_0_0);
    ENSURE(camera_->AutoFunctionAOISelector.IsWritable());

    // The selector decides which area the next four writes change, so it must be set before them.
    camera_->AutoFunctionAOISelector.SetValue(Pylon::AutoFunctionAOISelector_AOI1);
    camera_->AutoFunctionAOIOffsetX.SetToMinimum();
    camera_->AutoFunctionAOIOffsetY.SetToMinimum();
    camera_->AutoFunctionAOIWidth.SetToMaximum();
    camera_->AutoFunctionAOIHeight.SetToMaximum();

    camera_->AutoTargetValue.SetValue(config.brightness_target_value);
    camera_->ExposureMode.SetValue(Pylon::ExposureMode_Timed);
    camera_->AutoExposureTimeAbsLowerLimit.SetValue(config.exposure_time_min);
    camera_->AutoExposureTimeAbsUpperLimit.SetValue(config.exposure_time_max);
    camera_->ExposureAuto.SetValue(Pylon::ExposureAuto_Continuous);
    camera_->GainAuto.SetValue(Pylon::GainAuto_Continuous);
    // Raw gain is an integer and the cast drops the fraction: a limit of 12.9 becomes 12. The
    // black level below is cut the same way.
    camera_->AutoGainRawLowerLimit.SetValue(static_cast<std::int64_t>(config.gain_lower_limit));
    camera_->AutoGainRawUpperLimit.SetValue(static_cast<std::int64_t>(config.gain_upper_limit));
    // This profile keeps gain low and prefers a longer exposure, within the limits written above.
    camera_->AutoFunctionProfile.SetValue(Pylon::AutoFunctionProfile_GainMinimum);
    camera_->BlackLevelSelector.SetValue(Pylon::BlackLevelSelector_All);
    camera_->BlackLevelRaw.SetValue(static_cast<std::int64_t>(config.black_level));

    const auto& wb = config.white_balance;
    if (wb.mode == "auto") {
        camera_->AutoFunctionAOISelector.SetValue(Pylon::AutoFunctionAOISelector_AOI2);
        camera_->BalanceWhiteAuto.SetValue(Pylon::BalanceWhiteAuto_Continuous);
    } else if (wb.mode == "manual") {
        // Automatic balance is switched off first so that it does not overwrite the manual ratios.
        // Each ratio then applies to the colour selected just before it, so the pairs must stay
        // together.
        camera_->BalanceWhiteAuto.SetValue(Pylon::BalanceWhiteAuto_Off);
        camera_->BalanceRatioSelector.SetValue(Pylon::BalanceRatioSelector_Red);
        camera_->BalanceRatioAbs.SetValue(wb.red);
        camera_->BalanceRatioSelector.SetValue(Pylon::BalanceRatioSelector_Green);
        camera_->BalanceRatioAbs.SetValue(wb.green);
        camera_->BalanceRatioSelector.SetValue(Pylon::BalanceRatioSelector_Blue);
        camera_->BalanceRatioAbs.SetValue(wb.blue);
    } else {
        throw std::runtime_error(fmt::format("Camera `{}`: unknown white balance mode (`auto` or `manual`), got `{}`",
                                             friendly_name, wb.mode));
    }

    camera_->GammaEnable.SetValue(true);
    camera_->ColorAdjustmentEnable.SetValue(true);
    camera_->ColorAdjustmentSaturation.SetValue(config.saturation);
    // A gamma of 0 in the settings is not used as an exponent; it selects the camera's sRGB curve.
    // Any other value, such as 0.8, is written as a user gamma.
    if (config.gamma == 0) {
        camera_->GammaSelector.SetValue(Pylon::GammaSelector_sRGB);
    } else {
        camera_->GammaSelector.SetValue(Pylon::GammaSelector_User);
        camera_->Gamma.SetValue(config.gamma);
    }
    // Night frames carry one 8-bit grey value per pixel; the other modes deliver the raw Bayer
    // pattern, which still needs demosaicing to give colour.
    camera_->PixelFormat.SetValue(mode == CameraMode::NIGHT ? Pylon::PixelFormat_Mono8 : Pylon::PixelFormat_BayerRG8);
}

}  // namespace

void configure_rgb_camera(Pylon::CBaslerUniversalInstantCamera& camera, const std::string& friendly_name,
                          const RgbModeConfig& config, CameraMode mode) {
    try {
        write_mode(&camera, friendly_name, config, mode);
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error("Camera `" + friendly_name + "` configuration error: " + e.description());
    }
}

void trigger_rgb_camera(Pylon::CBaslerUniversalInstantCamera& camera, const std::string& friendly_name,
                        std::chrono::milliseconds delay) {
    // The delay blocks the calling thread and comes before the readiness wait, so one call can
    // take the delay plus up to 250 ms before it gives up.
    if (delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delay);
    try {
        // TimeoutHandling_Return gives false on a time-out instead of a Pylon exception. The
        // runtime_error thrown for it is no GenericException, so it passes the catch below
        // unchanged.
        if (!camera.WaitForFrameTriggerReady(250, Pylon::TimeoutHandling_Return)) {
            throw std::runtime_error(fmt::format("[{}] Trigger timeout.", friendly_name));
        }
        camera.ExecuteSoftwareTrigger();
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error(fmt::format("[{}] {}", friendly_name, e.what()));
    }
}

RgbCameraGrabber::RgbCameraGrabber(const YAML::Node& config, RoofPosition roof_position, CameraRegistry& cam_registry,
                                   std::shared_ptr<TickerCallbacks> ticker_callbacks)
    : PylonCameraGrabber(config, roof_position, std::move(ticker_callbacks)),
      mode_(enum_setting("RgbCameraGrabber", config, "default_mode", CameraMode_str_bimap)) {
    // Settings first: a refused table leaves no sensor registered.
    mode_config_ = read_rgb_mode_configs(config["modes"]);
    ticker_callbacks_->register_sensor(friendly_name_);
    initialize(cam_registry);
    // Called directly because change_mode would return at once: mode_ already holds the default
    // mode.
    configure(mode_);
    resume();
}

RgbCameraGrabber::~RgbCameraGrabber() { stop(); }

void RgbCameraGrabber::initialize(CameraRegistry& cam_registry) {
    logger_.debug("Searching for camera.");
    camera_ = open_rgb_camera(cam_registry, friendly_name_);
}

void RgbCameraGrabber::configure(CameraMode mode) {
    configure_rgb_camera(*camera_, friendly_name_, mode_config_.at(mode), mode);
}

void RgbCameraGrabber::trigger(std::chrono::milliseconds delay) { trigger_rgb_camera(*camera_, friendly_name_, delay); }

void RgbCameraGrabber::change_mode(CameraMode mode) {
    if (mode == mode_) return;
    logger_.info("Switching to {} mode.", CameraMode_str_bimap.left.at(mode));
    // Pylon locks image size and pixel format while the camera grabs, so the writes belong between
    // suspend and resume.
    suspend();
    configure(mode);
    resume();
    // Recorded only after the switch has succeeded. If configure throws, mode_ keeps the old value
    // and asking for the same mode again retries the switch.
    mode_ = mode;
    ticker_callbacks_->enable_graceful_period();
}

}  // namespace car
