// The debug video: the files of each mode read back (frame count and size),
// vehicles and signs drawn with their legends, plates masked in normal mode,
// and vehicles or readings without a position drawn without a failure.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <opencv2/videoio.hpp>

#include "car/debug_video.h"
#include "car/parking_sign_module.h"
#include "support/test_env.h"
#include "tracking_test_support.h"

namespace car::test::test_debug_video {

const box kVehicleBox(200, 100, 400, 300);
const box kPlateBox(330, 170, 350, 230);

YAML::Node debug_video_section(bool devel) {
    YAML::Node section = YAML::Load(R"(
font_height: 20
left_padding: 5
top_padding: 5
vehicle_legend_width: 250
sign_legend_width: 250
line_thickness: 2
legend_thickness: 1
box_opacity: 0.5
height: 240
font_path: "DejaVuSans.ttf"
width: -1
fps: 10
gst_pipeline: "videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! matroskamux"
)");
    section["devel"] = devel;
    return section;
}

const std::filesystem::path kFonts = "/usr/share/fonts/truetype/dejavu";

// A track whose last frame has the vehicle and, when given, its plate.
Track make_track(const std::optional<std::string>& plate, std::optional<GpsPosition> patrol = kStart) {
    Track track(observation_at(1, vehicle(kVehicleBox), RoofPosition::FRONT_LEFT, patrol), RoofPosition::FRONT_LEFT,
                boost::uuids::random_generator()(), std::nullopt, std::make_shared<const TrackConfig>(track_section()));
    if (plate) track.update_plate(reading(kPlateBox, *plate, 0.9f));
    return track;
}

// A frame with a pattern of fine stripes, so that blurring shows.
cv::Mat striped_frame() {
    cv::Mat image(kFrameSize, CV_8UC3, cv::Scalar(60, 60, 60));
    for (int x = 0; x < image.cols; x += 4) image.colRange(x, x + 2).setTo(cv::Scalar(250, 250, 250));
    return image;
}

double variation(const cv::Mat& image, const box& b) {
    cv::Scalar mean;
    cv::Scalar stddev;
    cv::meanStdDev(image(cv::Rect(b.left(), b.top(), b.width(), b.height())), mean, stddev);
    return stddev[0];
}

DebugVideo::InputTuple input_of(std::uint64_t itick, std::vector<Track> left, std::vector<SignPostDetection> signs,
                                std::optional<GpsPosition> position) {
    const TickerData tick = tick_at(itick);
    const auto frame = [&](RoofPosition side) {
        CameraEnhancerData data = window_at(tick, side, 1.0).current;
        data.image = striped_frame();
        return data;
    };
    GpsData gps;
    gps.tick = tick;
    gps.position = position;
    return {frame(RoofPosition::FRONT_LEFT),
            frame(RoofPosition::FRONT_CENTER),
            frame(RoofPosition::FRONT_RIGHT),
            depth_at(tick, RoofPosition::FRONT_LEFT),
            depth_at(tick, RoofPosition::FRONT_RIGHT),
            gps,
            {tick, std::move(left)},
            {tick, {}},
            {tick, std::move(signs), {}}};
}

struct VideoShape {
    int frames = 0;
    cv::Size size;
};

VideoShape read_video(const std::filesystem::path& path) {
    cv::VideoCapture reader(path.string(), cv::CAP_GSTREAMER);
    VideoShape shape;
    cv::Mat frame;
    while (reader.read(frame)) {
        ++shape.frames;
        shape.size = frame.size();
    }
    return shape;
}

class DebugVideoTest : public testing::Test {
protected:
    TempDir dir;
    TempDir out;
};

TEST_F(DebugVideoTest, NormalModeWritesOneVideoOfScaledFrames) {
    {
        DebugVideo video(debug_video_section(false), position_section(dir), kFonts, out.path());
        for (std::uint64_t itick = 0; itick < 3; ++itick) {
            EXPECT_EQ(video(input_of(itick, {make_track("1AB2345")}, {}, kStart)), 0);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out / "debug_video_left.mkv"));
    EXPECT_FALSE(std::filesystem::exists(out / "debug_video_right.mkv"));
    const auto shape = read_video(out / "debug_video.mkv");
    EXPECT_EQ(shape.frames, 3);
    // Left 640, the centre's middle half 320, right 640, all 480 high: scaled to 240.
    EXPECT_EQ(shape.size, cv::Size(800, 240));
}

TEST_F(DebugVideoTest, DeveloperModeWritesOneVideoPerSide) {
    {
        DebugVideo video(debug_video_section(true), position_section(dir), kFonts, out.path());
        for (std::uint64_t itick = 0; itick < 2; ++itick) video(input_of(itick, {make_track("1AB2345")}, {}, kStart));
    }
    EXPECT_FALSE(std::filesystem::exists(out / "debug_video.mkv"));
    for (const std::string name : {"debug_video_left.mkv", "debug_video_right.mkv"}) {
        const auto shape = read_video(out / name);
        EXPECT_EQ(shape.frames, 2) << name;
        // The depth image scaled to the frame's 480 rows (640 wide) beside the frame.
        EXPECT_EQ(shape.size, cv::Size(640, 240)) << name;
    }
}

TEST_F(DebugVideoTest, PlateTextIsMaskedOnlyInNormalMode) {
    const DebugVideo normal(debug_video_section(false), position_section(dir), kFonts, out.path());
    TempDir devel_out;
    const DebugVideo devel(debug_video_section(true), position_section(dir), kFonts, devel_out.path());
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"1AB2345", "***2345", "1AB2345"}, {"AB", "**", "AB"}, {"", "", ""}, {"XYZ", "***", "XYZ"}};
    for (const auto& [plate, shown_normal, shown_devel] : cases) {
        EXPECT_EQ(normal.shown_plate(plate), shown_normal) << plate;
        EXPECT_EQ(devel.shown_plate(plate), shown_devel) << plate;
    }
}

TEST_F(DebugVideoTest, VehicleBoxLegendAndPlateBlur) {
    const PositionModule module(position_section(dir), RoofPosition::FRONT_LEFT);
    const DebugVideo normal(debug_video_section(false), position_section(dir), kFonts, out.path());
    TempDir devel_out;
    const DebugVideo devel(debug_video_section(true), position_section(dir), kFonts, devel_out.path());
    const Track track = make_track("1AB2345");
    const cv::Mat original = striped_frame();

    const cv::Mat drawn = normal.draw_rgb_(original.clone(), {track}, {}, module);
    // The plate is blurred in normal mode, not in developer mode (where the
    // box fill at opacity 0.5 only halves the stripes' contrast).
    const cv::Mat drawn_devel = devel.draw_rgb_(original.clone(), {track}, {}, module);
    EXPECT_GT(variation(drawn_devel, kPlateBox), variation(original, kPlateBox) / 3);
    EXPECT_LT(variation(drawn, kPlateBox), variation(drawn_devel, kPlateBox) / 5);

    // The box is filled half with the vehicle colour (126, 227, 178).
    const cv::Vec3b inside_box = drawn.at<cv::Vec3b>(250, 104);
    const cv::Vec3b before = original.at<cv::Vec3b>(250, 104);
    EXPECT_NEAR(inside_box[1], (227 + before[1]) / 2.0, 2.0);
    // The legend above the box: 4 × 20 + 5 × 5 = 105 high, from row 200 − 105 − 2
    // = 93, blended with white and with text in black.
    const box legend(93, 99, 198, 349);
    const cv::Mat legend_area = drawn(cv::Rect(legend.left(), legend.top(), legend.width(), legend.height()));
    double min_value = 0.0;
    cv::minMaxLoc(legend_area.reshape(1), &min_value);
    EXPECT_LT(min_value, 20.0);  // text
    EXPECT_GT(cv::mean(drawn(cv::Rect(110, 95, 5, 3)))[0], cv::mean(original(cv::Rect(110, 95, 5, 3)))[0]);
}

TEST_F(DebugVideoTest, NoLegendNearTheTopOrRightBorder) {
    const PositionModule module(position_section(dir), RoofPosition::FRONT_LEFT);
    const DebugVideo video(debug_video_section(false), position_section(dir), kFonts, out.path());
    const cv::Mat original = striped_frame();
    SignPostDetection near_top{SignType::STOP, box(40, 100, 120, 160), 0.75};
    SignPostDetection near_right{SignType::PARKING, box(300, 500, 380, 560), 0.8};
    SignPostDetection free{SignType::PARKING, box(300, 100, 380, 160), 0.8};
    for (const auto& [sign, legend_drawn] :
         {std::pair{near_top, false}, std::pair{near_right, false}, std::pair{free, true}}) {
        const cv::Mat drawn = video.draw_rgb_(original.clone(), {}, {sign}, module);
        // The box is filled with the sign colour (113, 222, 249).
        const cv::Vec3b in_box = drawn.at<cv::Vec3b>(sign.bbox.top() + 10, sign.bbox.left() + 5);
        const cv::Vec3b before = original.at<cv::Vec3b>(sign.bbox.top() + 10, sign.bbox.left() + 5);
        EXPECT_NEAR(in_box[2], (249 + before[2]) / 2.0, 2.0);
        // Everything above the box but its outline stays as it was, unless a legend is drawn there.
        const cv::Rect above(0, 0, drawn.cols, sign.bbox.top() - 2);
        const bool changed = cv::norm(drawn(above), original(above), cv::NORM_INF) > 0;
        EXPECT_EQ(changed, legend_drawn) << sign.bbox.top() << "," << sign.bbox.left();
    }
}

TEST_F(DebugVideoTest, TrackWithoutPlateInItsLastFrameIsNotDrawn) {
    const PositionModule module(position_section(dir), RoofPosition::FRONT_LEFT);
    const DebugVideo video(debug_video_section(true), position_section(dir), kFonts, out.path());
    Track track = make_track("1AB2345");
    track.make_older();
    track.update_vehicle(observation_at(2, vehicle(kVehicleBox)));
    const cv::Mat original = striped_frame();
    EXPECT_EQ(cv::norm(video.draw_rgb_(original.clone(), {track}, {}, module), original, cv::NORM_INF), 0.0);
    const cv::Mat range(kDepthSize, CV_16UC1, cv::Scalar(4000));
    const cv::Mat plain = video.draw_3d_(range, {}, module);
    EXPECT_EQ(cv::norm(video.draw_3d_(range, {track}, module), plain, cv::NORM_INF), 0.0);
    // With its plate seen, the depth panel shows its boxes.
    EXPECT_GT(cv::norm(video.draw_3d_(range, {make_track("1AB2345")}, module), plain, cv::NORM_INF), 0.0);
}

TEST_F(DebugVideoTest, VehicleAndReadingWithoutPositionAreDrawn) {
    DebugVideo video(debug_video_section(false), position_section(dir), kFonts, out.path());
    // No patrol position, no plate box: no distance; the reading has no position either.
    Track unplaced = make_track("1AB2345", std::nullopt);
    std::vector<Track> tracks{unplaced};
    const PositionModule module(position_section(dir), RoofPosition::FRONT_LEFT);
    cv::Mat image = striped_frame();
    EXPECT_NO_THROW(video.draw_track_(unplaced, image, module, cv::Scalar(126, 227, 178)));
    auto in = input_of(0, tracks, {}, std::nullopt);
    std::get<3>(in).range = cv::Mat(kDepthSize, CV_16UC1, cv::Scalar(0));
    EXPECT_EQ(video(in), 0);
}

TEST_F(DebugVideoTest, AReadingWithoutAFiniteHeadingIsDrawnWithoutOne) {
    // A replayed reading whose heading was null arrives as NaN; it is drawn as
    // missing, never converted to a whole number.
    DebugVideo video(debug_video_section(false), position_section(dir), kFonts, out.path());
    for (const double heading : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(heading);
        auto in = input_of(0, {}, {}, kStart);
        std::get<5>(in).heading = heading;
        EXPECT_EQ(video(in), 0);
    }
}

}  // namespace car::test::test_debug_video
