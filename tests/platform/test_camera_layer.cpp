// Camera layer on emulated devices: discovery, parameters, triggers, grab
// results, conversion, depth components and faults.

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera/camera_emulation.h"
#include "camera/camera_layer.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;

// A camera root folder with a description file; the runtime is initialised
// for the test's lifetime.
class CameraLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PYLON_ROOT", root.path().c_str(), 1);
        // The variable must be set before this call, which fails when the root folder does not
        // exist.
        Pylon::PylonInitialize();
    }
    // Runs after the test body, so cameras held in its local variables are already destroyed, and
    // before the folder in root is removed.
    void TearDown() override { Pylon::PylonTerminate(true); }

    // Replaces the whole description, so a second call must list the devices that are to stay. The
    // temporary stream is closed at the end of the statement, and the next scan reads a complete
    // file.
    void describe(const std::vector<json>& devices) {
        std::ofstream(root / camera_emulation::description_file_name) << json{{"devices", devices}}.dump(2);
    }

    // A 16x12 solid red camera. The update replaces top-level keys as a whole: an extra "pattern"
    // must bring its type, colour and size, since nothing of the default pattern is merged into
    // it.
    static json area(const std::string& name, json extra = json::object()) {
        json d{{"user_defined_name", name},
               {"kind", "area"},
               {"pattern", {{"type", "solid"}, {"rgb", {255, 0, 0}}, {"width", 16}, {"height", 12}}}};
        d.update(extra);
        return d;
    }
    // An 8x6 depth camera with one frame whose three components are constant; an extra "frames"
    // replaces the whole list.
    static json depth(const std::string& name, json extra = json::object()) {
        json d{{"user_defined_name", name},
               {"kind", "depth"},
               {"width", 8},
               {"height", 6},
               {"coordinate_scale", 0.25},
               {"frames", {{{"range", 1000}, {"intensity", 300}, {"confidence", 65535}}}}};
        d.update(extra);
        return d;
    }

    // Scans the devices anew on each call and returns the first match. With no match it records a
    // failure and returns an empty device info, so the test goes on from there.
    Pylon::CDeviceInfo find(const std::string& name) {
        Pylon::DeviceInfoList_t list;
        Pylon::CTlFactory::GetInstance().EnumerateDevices(list);
        for (const auto& info : list) {
            if (info.GetUserDefinedName() == name) return info;
        }
        ADD_FAILURE() << "no device " << name;
        return {};
    }

    // The configuration is registered before Open because it writes its parameters at opening.
    // ReplaceAll removes configurations registered earlier, and Cleanup_Delete hands the pointer
    // to the camera, which is why callers pass a bare new. A null pointer leaves the camera
    // without a configuration.
    template <typename Camera>
    std::unique_ptr<Camera> open(const std::string& name, Pylon::CConfigurationEventHandler* configuration) {
        auto camera = std::make_unique<Camera>(Pylon::CTlFactory::GetInstance().CreateDevice(find(name)));
        camera->RegisterConfiguration(configuration, Pylon::RegistrationMode_ReplaceAll, Pylon::Cleanup_Delete);
        camera->Open();
        return camera;
    }

    // The configuration already switches the frame trigger to software, so these cameras can be
    // triggered as soon as they grab.
    std::unique_ptr<Pylon::CBaslerUniversalInstantCamera> open_area(const std::string& name) {
        return open<Pylon::CBaslerUniversalInstantCamera>(name, new Pylon::CSoftwareTriggerConfiguration);
    }
    // This configuration does not select the software trigger: tests that trigger a depth camera
    // set TriggerMode and TriggerSource themselves after opening.
    std::unique_ptr<Pylon::CBlazeInstantCamera> open_depth(const std::string& name) {
        return open<Pylon::CBlazeInstantCamera>(name, new Pylon::CBlazeDefaultConfiguration);
    }

    // The parameter writes the device accepted, one "Name=value" a line, oldest first.
    std::vector<std::string> journal(const std::string& name) {
        return car::test::read_lines(camera_emulation::journal_path(root.path(), name));
    }

    // One trigger and its result. The camera must be grabbing in software trigger mode. A timeout
    // only records a failure and returns an empty pointer, so callers check IsValid before they
    // use the frame.
    static Pylon::CGrabResultPtr grab(Pylon::InstantCamera& camera, unsigned timeout_ms = 500) {
        camera.ExecuteSoftwareTrigger();
        Pylon::CGrabResultPtr result;
        EXPECT_TRUE(camera.RetrieveResult(timeout_ms, result, Pylon::TimeoutHandling_Return));
        return result;
    }

    // Member of the fixture, so the folder exists through SetUp, the test body and TearDown.
    car::test::TempDir root;
};

// A plain TEST without the fixture, since SetUp would point the runtime at an existing folder and
// initialise it.
TEST(CameraRuntime, MissingRootFolderFailsWithTheSystemsMessage) {
    const std::string missing = "/nonexistent/pylon-root";
    ::setenv("PYLON_ROOT", missing.c_str(), 1);
    try {
        Pylon::PylonInitialize();
        // Reached only if the initialisation wrongly succeeded; it ends the runtime so that later
        // tests start without one.
        Pylon::PylonTerminate(true);
        FAIL() << "initialised without a root folder";
    } catch (const GenICam::GenericException& e) {
        // The whole message is compared, including the path taken from the variable.
        EXPECT_STREQ(e.what(), "Pylon root `/nonexistent/pylon-root` not found.");
    }
    ::unsetenv("PYLON_ROOT");
    // With the variable unset there is no root folder to fall back on, and initialising fails too.
    EXPECT_THROW(Pylon::PylonInitialize(), GenICam::GenericException);
}

// Without the fixture nobody has called PylonInitialize, so the scan has to throw instead of
// returning an empty list.
TEST(CameraRuntime, DiscoveryNeedsAnInitialisedRuntime) {
    Pylon::DeviceInfoList_t list;
    EXPECT_THROW(Pylon::CTlFactory::GetInstance().EnumerateDevices(list), GenICam::GenericException);
}

TEST_F(CameraLayer, FolderWithoutDescriptionHasNoDevices) {
    // The list starts with three entries, so finding it empty afterwards shows that the scan
    // clears what was there.
    Pylon::DeviceInfoList_t list(3);
    EXPECT_EQ(Pylon::CTlFactory::GetInstance().EnumerateDevices(list), 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(CameraLayer, DiscoversDevicesByUserDefinedNameInFileOrder) {
    // Two cameras share a name and differ only in their serial numbers, which tells apart which
    // one a lookup returns.
    describe({area("Camera_FL", {{"serial", "4001"}}), depth("Cam3d_FL"), area("Camera_FL", {{"serial", "4002"}})});
    Pylon::DeviceInfoList_t list;
    ASSERT_EQ(Pylon::CTlFactory::GetInstance().EnumerateDevices(list), 3);
    EXPECT_EQ(list[0].GetUserDefinedName(), "Camera_FL");
    EXPECT_EQ(list[0].GetSerialNumber(), "4001");
    EXPECT_EQ(list[1].GetUserDefinedName(), "Cam3d_FL");
    EXPECT_EQ(find("Camera_FL").GetSerialNumber(), "4001");  // the first of two with one name

    // A device added to the description is found by the next scan.
    describe({area("Camera_FL"), depth("Cam3d_FL"), area("Camera_FC")});
    EXPECT_EQ(find("Camera_FC").GetUserDefinedName(), "Camera_FC");

    // A camera of the wrong kind refuses the device (and deletes it).
    auto* device = Pylon::CTlFactory::GetInstance().CreateDevice(find("Cam3d_FL"));
    EXPECT_THROW(Pylon::CBaslerUniversalInstantCamera camera(device), GenICam::GenericException);

    auto camera = open_area("Camera_FC");
    EXPECT_EQ(camera->GetDeviceInfo().GetUserDefinedName(), "Camera_FC");
    // The description gives no "sfnc_version"; the device then reports one below 2.0.0.
    EXPECT_LT(camera->GetSfncVersion(), Pylon::Sfnc_2_0_0);
}

TEST_F(CameraLayer, BadDescriptionFileNamesTheFileAndEntry) {
    // The first entry is good and the second has an unknown kind, so the message must point at
    // "device 2", counted from one.
    describe({area("Camera_FL"), {{"user_defined_name", "Camera_FR"}, {"kind", "thermal"}}});
    Pylon::DeviceInfoList_t list;
    try {
        Pylon::CTlFactory::GetInstance().EnumerateDevices(list);
        FAIL();
    } catch (const GenICam::GenericException& e) {
        EXPECT_NE(std::string(e.what()).find("emulated_cameras.json"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("device 2"), std::string::npos) << e.what();
    }
}

TEST_F(CameraLayer, RecordsEveryAcceptedParameterWriteInOrder) {
    describe({area("Camera_FL")});
    auto camera = open_area("Camera_FL");
    // Offset and width share the sensor's 16 columns: with the offset at 0 the width can reach 16,
    // and from then on the offset has no room to move.
    camera->OffsetX.SetToMinimum();
    camera->Width.SetToMaximum();
    camera->AutoFunctionAOISelector.SetValue(Pylon::AutoFunctionAOISelector_AOI1);
    camera->AutoGainRawLowerLimit.SetValue(3);
    camera->AutoExposureTimeAbsUpperLimit.SetValue(35000.5);
    camera->BalanceWhiteAuto.SetValue(Pylon::BalanceWhiteAuto_Off);
    // The selector decides which ratio the next BalanceRatioAbs write goes to: 1.5 to red, then
    // 2.25 to blue.
    camera->BalanceRatioSelector.SetValue(Pylon::BalanceRatioSelector_Red);
    camera->BalanceRatioAbs.SetValue(1.5);
    camera->BalanceRatioSelector.SetValue(Pylon::BalanceRatioSelector_Blue);
    camera->BalanceRatioAbs.SetValue(2.25);
    camera->GammaEnable.SetValue(true);
    camera->GammaSelector.SetValue(Pylon::GammaSelector_sRGB);
    camera->PixelFormat.SetValue(Pylon::PixelFormat_Mono8);
    // The buffer count comes first because it caps the output queue: with 5 buffers a queue of 4
    // is accepted and one of 6 is refused below.
    camera->MaxNumBuffer.SetValue(5);
    camera->OutputQueueSize.SetValue(4);

    // Refused writes are not recorded.
    EXPECT_THROW(camera->OutputQueueSize.SetValue(6), GenICam::GenericException);  // above MaxNumBuffer
    EXPECT_THROW(camera->OffsetX.SetValue(1), GenICam::GenericException);          // Width is at its maximum
    EXPECT_THROW(camera->AutoTargetValue.SetValue(300), GenICam::GenericException);
    // Grabbing locks the pixel format and the buffer count; both writes that follow must fail
    // although their values are acceptable otherwise.
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    EXPECT_FALSE(camera->PixelFormat.IsWritable());
    EXPECT_THROW(camera->PixelFormat.SetValue(Pylon::PixelFormat_BayerRG8), GenICam::GenericException);
    EXPECT_THROW(camera->MaxNumBuffer.SetValue(3), GenICam::GenericException);
    camera->StopGrabbing();
    camera->Close();
    // A closed camera takes no writes, whatever the value.
    EXPECT_THROW(camera->Width.SetValue(8), GenICam::GenericException);

    const std::vector<std::string> expected{
        // the software-trigger configuration, at opening
        "TriggerSelector=AcquisitionStart", "TriggerMode=Off", "TriggerSelector=FrameStart", "TriggerMode=On",
        "TriggerSource=Software",
        // the writes above
        "OffsetX=0", "Width=16", "AutoFunctionAOISelector=AOI1", "AutoGainRawLowerLimit=3",
        "AutoExposureTimeAbsUpperLimit=35000.5", "BalanceWhiteAuto=Off", "BalanceRatioSelector=Red",
        "BalanceRatioAbs=1.5", "BalanceRatioSelector=Blue", "BalanceRatioAbs=2.25", "GammaEnable=true",
        "GammaSelector=sRGB", "PixelFormat=Mono8", "MaxNumBuffer=5", "OutputQueueSize=4"};
    // Comparing the whole list shows both that the order is kept and that none of the refused
    // writes left a line. It is done before the camera is opened again, as opening runs the
    // configuration and its writes once more.
    EXPECT_EQ(journal("Camera_FL"), expected);

    // Selected parameters keep one value per selection.
    camera->Open();
    // Blue was selected last. Going back to red must give 1.5 and not 2.25, and the values must
    // have survived closing and reopening.
    camera->BalanceRatioSelector.SetValue(Pylon::BalanceRatioSelector_Red);
    EXPECT_DOUBLE_EQ(camera->BalanceRatioAbs.GetValue(), 1.5);
    EXPECT_EQ(camera->PixelFormat.GetValue(), Pylon::PixelFormat_Mono8);
}

TEST_F(CameraLayer, ReadOnlyParameterFromTheDescriptionIsNotWritable) {
    // "read_only" lists parameters by name, and "sfnc_version" overrides the version the device
    // reports.
    describe({area("Camera_FL", {{"read_only", {"AutoFunctionAOISelector"}}, {"sfnc_version", "2.1.0"}})});
    auto camera = open_area("Camera_FL");
    EXPECT_FALSE(camera->AutoFunctionAOISelector.IsWritable());
    EXPECT_THROW(camera->AutoFunctionAOISelector.SetValue(Pylon::AutoFunctionAOISelector_AOI2),
                 GenICam::GenericException);
    // Version 2.1.0 is not below 2.0.0, the opposite of the default device in the discovery test.
    EXPECT_FALSE(camera->GetSfncVersion() < Pylon::Sfnc_2_0_0);
}

TEST_F(CameraLayer, SoftwareTriggerYieldsTheGivenImagesInTurn) {
    cv::Mat first(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat second(4, 6, CV_8UC3, cv::Scalar(200, 100, 50));
    // A single odd pixel in an otherwise even image reveals swapped rows and columns or a wrong
    // row stride, which a solid colour would hide.
    second.at<cv::Vec3b>(1, 2) = cv::Vec3b(1, 2, 3);
    cv::imwrite((root / "first.png").string(), first);
    cv::imwrite((root / "second.png").string(), second);
    // The images are named relative to the root folder they were just written to.
    describe({{{"user_defined_name", "Camera_FC"}, {"kind", "area"}, {"images", {"first.png", "second.png"}}}});

    auto camera = open_area("Camera_FC");
    // BGR is OpenCV's own channel order, and PNG is lossless, so the grabbed bytes can be compared
    // with the source images exactly.
    camera->PixelFormat.SetValue(Pylon::PixelFormat_BGR8Packed);
    EXPECT_TRUE(camera->CanWaitForFrameTriggerReady());
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    // Three triggers over two images: the frames are first, second and first again, with block IDs
    // 1, 2 and 3.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(camera->WaitForFrameTriggerReady(250, Pylon::TimeoutHandling_Return));
        const auto result = grab(*camera);
        ASSERT_TRUE(result.IsValid());
        ASSERT_TRUE(result->GrabSucceeded());
        EXPECT_EQ(result->GetBlockID(), static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(result->GetPixelType(), Pylon::PixelType_BGR8packed);
        ASSERT_EQ(result->GetWidth(), 6u);
        ASSERT_EQ(result->GetHeight(), 4u);
        // Wraps the grab buffer without copying, so it may be used only while result is alive. The
        // cast is needed because cv::Mat takes a non-const pointer; nothing writes through it.
        const cv::Mat image(4, 6, CV_8UC3, const_cast<void*>(result->GetBuffer()));
        const cv::Mat& given = i % 2 == 0 ? first : second;
        EXPECT_EQ(cv::norm(image, given, cv::NORM_INF), 0) << "frame " << i + 1;
    }
    // No trigger, no frame.
    Pylon::CGrabResultPtr none;
    // The three frames were all fetched, so the wait runs out and leaves the pointer empty.
    EXPECT_FALSE(camera->RetrieveResult(20, none, Pylon::TimeoutHandling_Return));
    EXPECT_FALSE(none.IsValid());
}

TEST_F(CameraLayer, ReleasedFramesLendTheirBuffersToLaterFramesAndHeldOnesKeepTheirPixels) {
    const cv::Mat first(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat second(4, 6, CV_8UC3, cv::Scalar(200, 100, 50));
    cv::imwrite((root / "first.png").string(), first);
    cv::imwrite((root / "second.png").string(), second);
    describe({{{"user_defined_name", "Camera_FC"}, {"kind", "area"}, {"images", {"first.png", "second.png"}}}});
    auto camera = open_area("Camera_FC");
    camera->PixelFormat.SetValue(Pylon::PixelFormat_BGR8Packed);
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    // Looks straight into the frame's buffer. The frame must outlive the returned image, and a
    // buffer reused too early would show up as changed pixels.
    const auto view = [](const Pylon::CGrabResultPtr& r) {
        return cv::Mat(4, 6, CV_8UC3, const_cast<void*>(r->GetBuffer()));
    };

    // Frame 1, kept for the whole test, so its buffer must not be lent out again.
    const auto held = grab(*camera);
    ASSERT_TRUE(held.IsValid());
    std::set<const void*> buffers;
    // Frames 2 to 5. Frame 1 took the first image, so i = 0 brings the second, i = 1 the first,
    // and so on.
    for (int i = 0; i < 4; ++i) {
        const auto result = grab(*camera);
        ASSERT_TRUE(result.IsValid());
        EXPECT_EQ(cv::norm(view(result), i % 2 == 0 ? second : first, cv::NORM_INF), 0) << "frame " << i + 2;
        EXPECT_NE(result->GetBuffer(), held->GetBuffer());
        EXPECT_EQ(cv::norm(view(held), first, cv::NORM_INF), 0) << "the held frame after frame " << i + 2;
        // Collects addresses only; the frame itself is released at the end of each round, before
        // the next trigger.
        buffers.insert(result->GetBuffer());
    }
    // Each frame was released before the next trigger: one buffer served them all.
    EXPECT_EQ(buffers.size(), 1U);
}

// Two limits in turn: the queue of one keeps only the newest finished frame, and a frame can be
// delivered only if one of the two buffers is free.
TEST_F(CameraLayer, LatestImagesKeepsTheNewestAndHeldBuffersLimitFrames) {
    describe({area("Camera_FL")});
    auto camera = open_area("Camera_FL");
    camera->MaxNumBuffer.SetValue(2);
    camera->OutputQueueSize.SetValue(1);
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    // Three triggers with nothing fetched in between: frames 1 and 2 give way to frame 3, the one
    // retrieved next.
    for (int i = 0; i < 3; ++i) camera->ExecuteSoftwareTrigger();
    Pylon::CGrabResultPtr newest;
    ASSERT_TRUE(camera->RetrieveResult(100, newest, Pylon::TimeoutHandling_Return));
    EXPECT_EQ(newest->GetBlockID(), 3u);

    const auto held = grab(*camera);  // both buffers are now held by the user
    // The trigger itself does not throw when no buffer is free; its frame just never arrives.
    camera->ExecuteSoftwareTrigger();
    Pylon::CGrabResultPtr result;
    EXPECT_FALSE(camera->RetrieveResult(20, result, Pylon::TimeoutHandling_Return));
    // Gives one buffer back, which is enough for the next trigger to deliver a frame.
    newest.Release();
    EXPECT_TRUE(grab(*camera).IsValid());

    camera->StopGrabbing();
    // Once grabbing has stopped, retrieving throws even with TimeoutHandling_Return, which covers
    // timeouts only.
    EXPECT_THROW(camera->RetrieveResult(20, result, Pylon::TimeoutHandling_Return), GenICam::GenericException);
}

// The same red pattern is sent in format, and expected_bgr is the colour each pixel must have
// after conversion, in blue, green, red order.
struct ConversionCase {
    const char* name;
    Pylon::PixelFormatEnums format;
    cv::Vec3b expected_bgr;
};

// Takes the emulated devices from CameraLayer and the format from the parameter.
class RedPattern : public CameraLayer, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(RedPattern, ConvertsToBgr) {
    // The full pattern is given because it replaces the default one; 32x24 is then the size the
    // converted image must have.
    describe({area("Camera_FR", {{"pattern", {{"type", "solid"}, {"rgb", {255, 0, 0}}, {"width", 32}, {"height", 24}}}})});
    auto camera = open_area("Camera_FR");
    camera->PixelFormat.SetValue(GetParam().format);
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    const auto result = grab(*camera);
    ASSERT_TRUE(result.IsValid());

    Pylon::CImageFormatConverter converter;
    converter.OutputPixelFormat = Pylon::PixelType_BGR8packed;
    Pylon::Image converted;
    converter.Convert(converted, result);
    ASSERT_EQ(converted.GetPixelType(), Pylon::PixelType_BGR8packed);
    // A view of the converted image's own memory, valid as long as converted is neither changed
    // nor destroyed.
    const cv::Mat bgr(static_cast<int>(converted.GetHeight()), static_cast<int>(converted.GetWidth()), CV_8UC3,
                      converted.GetBuffer());
    ASSERT_EQ(bgr.size(), cv::Size(32, 24));
    const cv::Mat expected(bgr.size(), CV_8UC3, cv::Scalar(GetParam().expected_bgr));
    // The largest difference of any channel of any pixel, border pixels included, may be 1, which
    // leaves room for rounding in the conversion.
    EXPECT_LE(cv::norm(bgr, expected, cv::NORM_INF), 1) << "mean BGR " << cv::mean(bgr);

    // Into a buffer of the caller's: the same pixels; a short buffer is refused.
    cv::Mat into(bgr.size(), CV_8UC3, cv::Scalar(1, 1, 1));
    // The size is in bytes: 32 x 24 x 3 = 2304. One byte less must be refused, as the last pixel
    // would not fit.
    converter.Convert(into.data, into.total() * into.elemSize(), result);
    EXPECT_EQ(cv::norm(into, bgr, cv::NORM_INF), 0);
    EXPECT_THROW(converter.Convert(into.data, into.total() * into.elemSize() - 1, result), GenICam::GenericException);
}

// Pure red is {0, 0, 255} in BGR order. In Mono8 it becomes 0.299 x 255, about 76, and the
// conversion repeats that grey on all three channels.
INSTANTIATE_TEST_SUITE_P(CameraLayer, RedPattern,
                         ::testing::Values(ConversionCase{"BayerRG8", Pylon::PixelFormat_BayerRG8, {0, 0, 255}},
                                           ConversionCase{"RGB8Packed", Pylon::PixelFormat_RGB8Packed, {0, 0, 255}},
                                           ConversionCase{"BGR8Packed", Pylon::PixelFormat_BGR8Packed, {0, 0, 255}},
                                           // night: one channel, the red's luminance on all three
                                           ConversionCase{"Mono8", Pylon::PixelFormat_Mono8, {76, 76, 76}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraLayer, ConversionRefusesFailedAndEmptyResults) {
    Pylon::CImageFormatConverter converter;
    converter.OutputPixelFormat = Pylon::PixelType_BGR8packed;
    Pylon::Image image;
    // An empty result pointer must raise the library's exception. A result that arrived but failed
    // is converted in the ScheduledFaults test.
    EXPECT_THROW(converter.Convert(image, Pylon::CGrabResultPtr{}), GenICam::GenericException);
}

TEST_F(CameraLayer, DepthFramesCarryRangeIntensityAndConfidence) {
    cv::Mat range(6, 8, CV_16UC1, cv::Scalar(4000));
    // One pixel differs from the rest and holds the largest 16-bit value, which would be lost if
    // the image were read as 8 bits.
    range.at<std::uint16_t>(2, 3) = 65535;
    cv::imwrite((root / "range.png").string(), range);
    // A component is given either as a constant for the whole frame or, like the second frame's
    // range, as an image file.
    describe({depth("Cam3d_FR", {{"frames",
                                  {{{"range", 1000}, {"intensity", 300}, {"confidence", 65535}},
                                   {{"range", "range.png"}, {"intensity", 0}, {"confidence", 7}}}}})});

    // Without the standard configuration only the range component is on.
    {
        // A null configuration leaves the device at its own defaults. The trigger still has to be
        // switched to software before grab can work.
        auto bare = open<Pylon::CBlazeInstantCamera>("Cam3d_FR", nullptr);
        bare->TriggerMode.SetValue(Pylon::TriggerMode_On);
        bare->TriggerSource.SetValue(Pylon::TriggerSource_Software);
        bare->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
        const auto result = grab(*bare);
        ASSERT_TRUE(result.IsValid());
        EXPECT_EQ(result->GetDataContainer().GetDataComponentCount(), 1u);
    }

    auto camera = open_depth("Cam3d_FR");
    camera->TriggerMode.SetValue(Pylon::TriggerMode_On);
    camera->TriggerSource.SetValue(Pylon::TriggerSource_Software);
    camera->ComponentSelector.SetValue(Pylon::ComponentSelector_Range);
    camera->PixelFormat.SetValue(Pylon::PixelFormat_Coord3D_C16);
    // The accepted formats depend on the selected component: with Range selected, Mono16 is
    // refused.
    EXPECT_THROW(camera->PixelFormat.SetValue(Pylon::PixelFormat_Mono16), GenICam::GenericException);
    camera->Scan3dCoordinateSelector.SetValue(Pylon::Scan3dCoordinateSelector_CoordinateC);
    // The scale comes from the description's "coordinate_scale" and can be read but not written.
    EXPECT_DOUBLE_EQ(camera->Scan3dCoordinateScale.GetValue(), 0.25);
    EXPECT_FALSE(camera->Scan3dCoordinateScale.IsWritable());
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);

    struct Expected {
        std::uint16_t range, intensity, confidence;
    };
    // The two frames in the order of the description, with the values expected in their first
    // pixels.
    for (const Expected e : {Expected{1000, 300, 65535}, Expected{4000, 0, 7}}) {
        const auto result = grab(*camera);
        ASSERT_TRUE(result.IsValid());
        auto container = result->GetDataContainer();
        ASSERT_EQ(container.GetDataComponentCount(), 3u);
        // The components keep this order, so the index alone tells which one is read; the three
        // arrays run in parallel.
        const Pylon::EComponentType types[] = {Pylon::ComponentType_Range, Pylon::ComponentType_Intensity,
                                               Pylon::ComponentType_Confidence};
        const Pylon::EPixelType pixels[] = {Pylon::PixelType_Coord3D_C16, Pylon::PixelType_Mono16,
                                            Pylon::PixelType_Confidence16};
        const std::uint16_t values[] = {e.range, e.intensity, e.confidence};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto component = container.GetDataComponent(i);
            ASSERT_TRUE(component.IsValid());
            EXPECT_EQ(component.GetComponentType(), types[i]);
            EXPECT_EQ(component.GetPixelType(), pixels[i]);
            ASSERT_EQ(component.GetWidth(), 8u);
            ASSERT_EQ(component.GetHeight(), 6u);
            // Two bytes for each pixel: 8 x 6 x 2 = 96.
            ASSERT_EQ(component.GetDataSize(), 8u * 6u * 2u);
            // Only the first pixel is read here; the odd pixel of the range image is checked
            // separately below.
            EXPECT_EQ(static_cast<const std::uint16_t*>(component.GetData())[0], values[i]);
        }
        // Index 3 is one past the last component and must throw, unlike a faulty component, which
        // is returned but not valid.
        EXPECT_THROW(container.GetDataComponent(3), GenICam::GenericException);
        // Only the frame read from the file has the odd pixel at row 2, column 3.
        if (e.range == 4000) {
            const cv::Mat r(6, 8, CV_16UC1, container.GetDataComponent(0).GetData());
            EXPECT_EQ(r.at<std::uint16_t>(2, 3), 65535);
        }
    }
}

// One fault at the second trigger, from the description file.
struct FaultCase {
    // Serves both as the fault's name in the description and as the name of the test case.
    const char* kind;
    bool trigger_throws;
    // False when the trigger is accepted but no result comes before the timeout; not used when the
    // trigger throws.
    bool result_arrives;
    // Looked at only when a result arrives, since a delivered result can still report a failed
    // grab.
    bool grab_succeeds;
};

class ScheduledFaults : public CameraLayer, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ScheduledFaults, StrikeAtTheirTrigger) {
    const auto& c = GetParam();
    // Triggers are counted from one, so the first grab below still succeeds and the second trigger
    // meets the fault.
    describe({area("Camera_FL", {{"faults", {{{"at", 2}, {"kind", c.kind}}}}})});
    auto camera = open_area("Camera_FL");
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    EXPECT_TRUE(grab(*camera)->GrabSucceeded());

    Pylon::CGrabResultPtr result;
    if (c.trigger_throws) {
        EXPECT_THROW(camera->ExecuteSoftwareTrigger(), GenICam::GenericException);
        // Once lost, the camera stays lost: retrieving, triggering again and writing a parameter
        // all throw, although the fault was scheduled for one trigger only.
        EXPECT_TRUE(camera->IsCameraDeviceRemoved());
        EXPECT_THROW(camera->RetrieveResult(20, result, Pylon::TimeoutHandling_Return), GenICam::GenericException);
        EXPECT_THROW(camera->ExecuteSoftwareTrigger(), GenICam::GenericException);
        EXPECT_THROW(camera->Gamma.SetValue(1.0), GenICam::GenericException);
        camera->StopGrabbing();  // cleaning up a lost camera does not throw
        camera->Close();
        return;
    }
    camera->ExecuteSoftwareTrigger();
    // The return value tells a missing result from a failed one: "timeout" gives false here, while
    // "no_frame" gives true with a result whose grab failed.
    ASSERT_EQ(camera->RetrieveResult(50, result, Pylon::TimeoutHandling_Return), c.result_arrives);
    if (c.result_arrives) {
        EXPECT_EQ(result->GrabSucceeded(), c.grab_succeeds);
        if (!c.grab_succeeds) {
            // A failed grab must carry a description, and it has no picture that could be
            // converted.
            EXPECT_FALSE(result->GetErrorDescription().empty());
            Pylon::CImageFormatConverter converter;
            converter.OutputPixelFormat = Pylon::PixelType_BGR8packed;
            Pylon::Image image;
            EXPECT_THROW(converter.Convert(image, result), GenICam::GenericException);
        }
    }
    // The camera goes on afterwards.
    EXPECT_TRUE(grab(*camera)->GrabSucceeded());
    // A missing or failed frame is not a lost device.
    EXPECT_FALSE(camera->IsCameraDeviceRemoved());
}

INSTANTIATE_TEST_SUITE_P(CameraLayer, ScheduledFaults,
                         ::testing::Values(FaultCase{"timeout", false, false, false},
                                           FaultCase{"no_frame", false, true, false},
                                           FaultCase{"lost", true, false, false}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_F(CameraLayer, NotReadyFaultFailsTheReadinessWait) {
    // No trigger is executed in this test: the fault scheduled at 1 is met by the first readiness
    // wait and used up by it, so the second wait succeeds.
    describe({area("Camera_FL", {{"faults", {{{"at", 1}, {"kind", "not_ready"}}}}})});
    auto camera = open_area("Camera_FL");
    EXPECT_FALSE(camera->WaitForFrameTriggerReady(10, Pylon::TimeoutHandling_Return));
    EXPECT_TRUE(camera->WaitForFrameTriggerReady(10, Pylon::TimeoutHandling_Return));
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::NotReady));
    // The injected fault makes the wait fail again, and this time the timeout handling turns the
    // failure into an exception instead of false.
    EXPECT_THROW(camera->WaitForFrameTriggerReady(10, Pylon::TimeoutHandling_ThrowException), GenICam::GenericException);
}

TEST_F(CameraLayer, InjectedFaultsStrikeTheNextTrigger) {
    describe({area("Camera_FL"), depth("Cam3d_FL")});
    // No device has this name, so there is nothing to inject the fault into and the call returns
    // false.
    EXPECT_FALSE(camera_emulation::inject_fault("Camera_FC", camera_emulation::Fault::Timeout));
    auto area_camera = open_area("Camera_FL");
    area_camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    // Injected while the camera is already grabbing; it strikes one trigger, and the grab after it
    // succeeds again.
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::Timeout));
    area_camera->ExecuteSoftwareTrigger();
    Pylon::CGrabResultPtr result;
    EXPECT_FALSE(area_camera->RetrieveResult(30, result, Pylon::TimeoutHandling_Return));
    EXPECT_TRUE(grab(*area_camera)->GrabSucceeded());

    auto depth_camera = open_depth("Cam3d_FL");
    depth_camera->TriggerMode.SetValue(Pylon::TriggerMode_On);
    depth_camera->TriggerSource.SetValue(Pylon::TriggerSource_Software);
    depth_camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    ASSERT_TRUE(camera_emulation::inject_fault("Cam3d_FL", camera_emulation::Fault::InvalidComponent));
    const auto depth_result = grab(*depth_camera);
    auto container = depth_result->GetDataContainer();
    // The faulty component is still counted and can be fetched. Only its own IsValid tells, so
    // code that reads components has to check each one.
    ASSERT_EQ(container.GetDataComponentCount(), 3u);
    EXPECT_TRUE(container.GetDataComponent(0).IsValid());
    EXPECT_FALSE(container.GetDataComponent(1).IsValid());

    ASSERT_TRUE(camera_emulation::inject_fault("Cam3d_FL", camera_emulation::Fault::Lost));
    EXPECT_THROW(depth_camera->ExecuteSoftwareTrigger(), GenICam::GenericException);
}

TEST_F(CameraLayer, TriggerNeedsSoftwareTriggerMode) {
    describe({depth("Cam3d_FL")});
    auto camera = open_depth("Cam3d_FL");
    // Grabbing starts without the two trigger settings, so it is the trigger mode that makes the
    // software trigger throw, not a camera that is not grabbing.
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    EXPECT_THROW(camera->ExecuteSoftwareTrigger(), GenICam::GenericException);
}

TEST_F(CameraLayer, OneDeviceOpensInOneCameraAtATime) {
    describe({area("Camera_FL")});
    auto first = open_area("Camera_FL");
    // Creating a second camera for the device is allowed while the first has it open; only opening
    // it is refused.
    auto second = std::make_unique<Pylon::CBaslerUniversalInstantCamera>(
        Pylon::CTlFactory::GetInstance().CreateDevice(find("Camera_FL")));
    EXPECT_THROW(second->Open(), GenICam::GenericException);
    // Destroying the first camera frees the device, and the same second camera can then be opened
    // although its first attempt failed.
    first.reset();
    EXPECT_NO_THROW(second->Open());
}

}  // namespace
