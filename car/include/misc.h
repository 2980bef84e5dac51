#pragma once
// Time, file and text utilities: the system's text forms of time points, its
// file-name stamps and directory patterns, streams that throw on failure, JSON
// files, file synchronisation, SHA-256 digests, plate edit distance, small
// numeric helpers, model inputs from images, and the JSON forms of time
// points, tick confirmations and geographic shapes.
//
// Local times are always those of the zone "Europe/Prague", whatever the
// machine's zone is; the zone database (the system's tzdata) is loaded on
// first use. Nothing here keeps state of its own: every function may run on
// any thread at the same time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geo_types.h"
#include "nuvex/tensor.h"

namespace cv {
class Mat;
}

namespace car {

// ---- time ---------------------------------------------------------------

// UTC text "%FT%T%Ez" of tp rounded to Duration (halves to even), for example
// 2024-03-05T14:07:09.123456789+00:00. Instantiated for nanoseconds and milliseconds.
template <typename Duration = std::chrono::nanoseconds>
std::string to_iso(std::chrono::system_clock::time_point tp);

extern template std::string to_iso<std::chrono::nanoseconds>(std::chrono::system_clock::time_point);
extern template std::string to_iso<std::chrono::milliseconds>(std::chrono::system_clock::time_point);

// The same, rounded to Duration, as the local time of "Europe/Prague":
// 2024-03-05T15:07:09.123+01:00. Instantiated for milliseconds and nanoseconds.
template <typename Duration = std::chrono::nanoseconds>
std::string to_iso_local_tz(std::chrono::system_clock::time_point tp);

extern template std::string to_iso_local_tz<std::chrono::nanoseconds>(std::chrono::system_clock::time_point);
extern template std::string to_iso_local_tz<std::chrono::milliseconds>(std::chrono::system_clock::time_point);

// File-name stamp of tp in "Europe/Prague": 20240305T150709123456789+0100,
// always 29 characters (ensure_error otherwise).
std::string to_iso_filename(std::chrono::system_clock::time_point tp);

// Reads "%FT%T%Ez" (fraction of up to nine digits optional; offset as sign and hours, optionally ":" and
// minutes) into UTC. Text that does not match, or a time that is not usable (usable_time.h), gives the
// clock's epoch; nothing is raised. Text after a match is ignored.
std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> to_sys_time(const std::string& iso_time);

// The steady-clock time point seconds_since_epoch seconds after the clock's
// epoch, truncated to whole nanoseconds.
std::chrono::steady_clock::time_point to_steady_time(double seconds_since_epoch);

// A duration in seconds. Instantiated for milliseconds and nanoseconds.
template <typename Duration>
double to_seconds(Duration d);

extern template double to_seconds<std::chrono::milliseconds>(std::chrono::milliseconds);
extern template double to_seconds<std::chrono::nanoseconds>(std::chrono::nanoseconds);

// Seconds since the clock's epoch. Instantiated for the system and steady
// clocks at nanoseconds.
template <typename Clock, typename Duration>
double to_seconds_since_epoch(std::chrono::time_point<Clock, Duration> tp);

extern template double to_seconds_since_epoch<std::chrono::system_clock, std::chrono::nanoseconds>(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>);
extern template double to_seconds_since_epoch<std::chrono::steady_clock, std::chrono::nanoseconds>(
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>);

// ---- directory patterns -------------------------------------------------

// fname with every "@TIME@" replaced by to_iso_filename(tp), then every "@ID@"
// by id; both inserted literally.
std::string filename_pattern(std::string fname, const std::string& id, std::chrono::system_clock::time_point tp);

// ---- files --------------------------------------------------------------

// A file stream opened on path (output: created or truncated), with exceptions
// on for its fail and bad states. Throws std::runtime_error
// "Unable to open `<path>`." when it cannot be opened.
template <typename Stream>
Stream make_exc_iostream(const std::filesystem::path& path);

extern template std::ofstream make_exc_iostream<std::ofstream>(const std::filesystem::path&);
extern template std::ifstream make_exc_iostream<std::ifstream>(const std::filesystem::path&);

std::ofstream make_exc_ofstream(const std::filesystem::path& path);
std::ifstream make_exc_ifstream(const std::filesystem::path& path);

// The file's bytes. A missing file raises std::filesystem::filesystem_error;
// a file that cannot be opened or read to its end raises std::runtime_error.
std::string read_binary_file(const std::filesystem::path& path);

// Writes j to filepath (replacing it in place), pretty-printed with indent
// spaces when indent > 0, compact otherwise, then a line feed. The text is
// formed before the file is opened, so a value that cannot be written (invalid
// UTF-8) raises the JSON library's type error and leaves the file untouched.
// Open and write failures raise as make_exc_ofstream. Not atomic: callers that
// need that write a temporary name, fsync it and rename it.
void json_to_file(const nlohmann::json& j, const std::filesystem::path& filepath, std::optional<int> indent = {});

// Parses one JSON value from the file (text after it is not examined).
nlohmann::json json_from_file(const std::filesystem::path& filepath);

// Writes bytes to path, created or emptied first: created readable by all and
// writable by its owner (less what the umask takes), or with exactly
// exact_mode when one is given, also when the file existed before. A failure
// to open, write or close raises std::system_error whose text names the file
// and the system's reason, e.g. "Cannot write `/data/photo.jpg`: No space left
// on device"; the partly written file is left for the caller to remove.
void write_binary_file(const std::filesystem::path& path, std::string_view bytes,
                       std::optional<std::filesystem::perms> exact_mode = {});

// ---- durable replacement of files ---------------------------------------
// A file is replaced in two steps so that a reader, or the next start after a
// power cut, finds either the old content or the new one, never a part: the
// new content is written under a temporary name beside the file and then put
// in its place. Every failure raises a std::system_error whose text names the
// file and the system's reason, and removes the temporary file: writing as
// write_binary_file says ("Cannot write `/data/index.json~`: No space left on
// device"), the later steps as std::filesystem::filesystem_error with the
// paths ("filesystem error: cannot rename: Is a directory [<from>] [<to>]").

// The temporary name of path while it is replaced: path with "~" appended.
std::filesystem::path temporary_name(const std::filesystem::path& path);

// The first step: bytes written to tmp_path as write_binary_file does; a
// failure removes tmp_path.
void write_temporary_file(const std::filesystem::path& tmp_path, std::string_view bytes,
                          std::optional<std::filesystem::perms> exact_mode = {});

// The second step: tmp_path, written completely, moved into place
// (move_into_place) and path's folder synchronised (synchronise_folder_of).
// A failure before the rename removes tmp_path and leaves path as it was;
// when only the folder cannot be synchronised, the new file is at path but not
// known to be durable.
void commit_file(const std::filesystem::path& tmp_path, const std::filesystem::path& path);

// tmp_path synchronised ("cannot synchronise") and renamed to path ("cannot
// rename"); a failure removes tmp_path.
void move_into_place(const std::filesystem::path& tmp_path, const std::filesystem::path& path);

// The folder that holds path synchronised, so that a rename into it is
// durable ("cannot synchronise the folder").
void synchronise_folder_of(const std::filesystem::path& path);

// Both steps: path replaced by bytes through tmp_path (temporary_name(path)
// unless given).
void replace_file(const std::filesystem::path& path, std::string_view bytes);
void replace_file(const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& tmp_path,
                  std::optional<std::filesystem::perms> exact_mode = {});

// Makes the content of one existing, writable regular file durable. Throws
// std::runtime_error "Fsync open failed for `{}`.", "Fsync call failed for
// `{}`." or "Fsync close failed for `{}`.". The folder is not synchronised.
void fsync(const std::filesystem::path& filepath);

// Makes a folder's entries durable (after a file was renamed into it), with
// the same messages as fsync.
void fsync_directory(const std::filesystem::path& dirpath);

// ---- text and numbers ---------------------------------------------------

// SHA-256 of the bytes of str as 64 lower-case hexadecimal digits.
std::string sha256sum(const std::string& str);

// Levenshtein distance of two byte strings (each edit costs 1).
int edit_distance(const std::string& s1, const std::string& s2);

// The calling thread's identifier as text, for log messages.
std::string this_thread_id();

// fmod(fmod(i, n) + n, n): in [0, n) for positive n.
double non_negative_modulo(double i, double n);
// Angles reduced to [0, 2π) and [0, 360).
double degrees_to_radians(double degrees);
double radians_to_degrees(double radians);
// x limited to [0, 1]; NaN comes back unchanged.
double clamp_0_1(double x);
// Exact equality of both coordinates.
bool points_equal(const point_t& lhs, const point_t& rhs);
// b with its bit order reversed.
std::uint8_t reverse(std::uint8_t b);

// ---- text from outside the car ------------------------------------------

// The deepest nesting of arrays and objects accepted in JSON from outside the
// car (display requests, backend answers): far beyond any real document, and
// shallow enough that copying or serialising a value never exhausts a stack.
inline constexpr std::size_t FOREIGN_JSON_MAX_DEPTH = 64;

// Whether text nests arrays and objects deeper than max_depth; brackets inside
// strings do not count. One pass over the text, without recursion: text that
// is no JSON at all is judged by its brackets alone.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = FOREIGN_JSON_MAX_DEPTH);

// text parsed as one JSON document that came from outside. Text nested deeper
// than FOREIGN_JSON_MAX_DEPTH is refused before it is parsed, like text that
// is no JSON: with allow_exceptions it raises nlohmann::json::parse_error
// ("... nested deeper than 64 levels"), without it the value is discarded.
nlohmann::json parse_foreign_json(std::string_view text, bool allow_exceptions = true);

// The longest prefix of text of at most max_bytes bytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Foreign text as a log line carries it: unchanged up to max_bytes bytes;
// longer text as its first bytes (not cutting a UTF-8 sequence), "…" and its
// total size, e.g. "<the first 1024 bytes>… (5242880 bytes)".
inline constexpr std::size_t LOG_EXCERPT_BYTES = 1024;
std::string log_excerpt(std::string_view text, std::size_t max_bytes = LOG_EXCERPT_BYTES);

// ---- model inputs -------------------------------------------------------

// The image's own elements row after row, channels interleaved (rows × cols ×
// channels values); pixels outside a view are never copied. Instantiated for
// std::uint8_t; ensure_error when the image's element size is not sizeof(T).
template <typename T>
std::vector<T> img_to_vector(const cv::Mat& img);

extern template std::vector<std::uint8_t> img_to_vector<std::uint8_t>(const cv::Mat&);

// One model input: {input_name: 8-bit tensor of shape [1, rows, cols, channels]}.
nuvex::tensor_dict_t img_to_tf_dict(const cv::Mat& img, const std::string& input_name);

// The values of the output `name` of a model's answer as floats. An answer
// without it raises std::runtime_error "[<owner>] The <model>'s output
// `<name>` is missing.", e.g. "[Detector] The model's output `boxes` is missing.".
std::vector<float> model_output_floats(const nuvex::tensor_dict_t& outputs, const std::string& name,
                                       std::string_view owner, std::string_view model = "model");

}  // namespace car

// ---- JSON forms ---------------------------------------------------------
// System time points: the to_iso text; steady time points: seconds since the clock's epoch (reading either
// refuses a time that is not usable, usable_time.h, with std::out_of_range). A tick's confirmation: its boolean
// (writing waits for the future; reading gives a deferred future). Points:
// {"longitude", "latitude"}; polygons: the outer ring's points (inner rings are
// not written); multi-polygons and lines: arrays of those.
NLOHMANN_JSON_NAMESPACE_BEGIN

template <>
struct adl_serializer<std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>> {
    static void to_json(json& j, const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& tp);
    static void from_json(const json& j, std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& tp);
};

template <>
struct adl_serializer<std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>> {
    static void to_json(json& j, const std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>& tp);
    static void from_json(const json& j, std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>& tp);
};

template <>
struct adl_serializer<std::shared_future<bool>> {
    static void to_json(json& j, const std::shared_future<bool>& f);
    static void from_json(const json& j, std::shared_future<bool>& f);
};

template <>
struct adl_serializer<car::point_t> {
    static void to_json(json& j, const car::point_t& p);
    static void from_json(const json& j, car::point_t& p);
};

template <>
struct adl_serializer<car::polygon_t> {
    static void to_json(json& j, const car::polygon_t& p);
    static void from_json(const json& j, car::polygon_t& p);
};

template <>
struct adl_serializer<car::multi_polygon_t> {
    static void to_json(json& j, const car::multi_polygon_t& mp);
    static void from_json(const json& j, car::multi_polygon_t& mp);
};

template <>
struct adl_serializer<car::linestring_t> {
    static void to_json(json& j, const car::linestring_t& l);
    static void from_json(const json& j, car::linestring_t& l);
};

NLOHMANN_JSON_NAMESPACE_END

namespace car {

// -- archiving and calls with a time limit: below --
}  // namespace car

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace car {

// Packs the finished package directory dir_path into the store-only 7z
// archive zip_path and removes the directory. The archiver (7z, found through
// PATH, started without a shell, its output discarded) writes zip_path + "~"
// with every entry of the directory at the archive's top level; that file is
// synchronised, renamed to zip_path and its folder synchronised before the
// directory is removed. Throws std::runtime_error when the directory is
// missing, when zip_path or its temporary name already exist, when the
// archiver fails ("Could not create evidence archive at path `<tmp>`.") or
// runs past archiver_timeout ("7z command timeout."); in the last two cases
// the archiver is killed, the temporary file removed and the directory kept.
// Called from the package writers' own threads; keeps no state.
void dir_to_zip(const std::filesystem::path& dir_path, const std::filesystem::path& zip_path,
                std::chrono::nanoseconds archiver_timeout = std::chrono::seconds(10));

namespace detail {

// Starts job on one of the threads kept for run_with_timeout: an idle one, or
// a new one when every kept thread is busy. The future is ready once job has
// returned, everything it owned is destroyed and its thread is idle again. A
// job must not throw. The threads are kept because libraries keep data of
// every thread that used them until the process ends (OpenCV's parallel
// loops, about 0.8 KB a thread), so a new thread per call would grow the heap
// with every camera trigger and every inference; at most 16 idle threads are
// kept, the others end when their job does. Any thread may call it; the
// threads live until the process ends. Throws std::system_error when a
// needed thread cannot be started.
std::future<void> start_timed_call(std::function<void()> job);

}  // namespace detail

// Runs fun(args...) on a thread of its own (one kept for such calls, see
// detail::start_timed_call) and waits at most timeout for it. In time:
// returns the result once the call's thread is free again, or rethrows the
// exception fun threw. Too late: leaves the thread to run the call to its end
// and drop the result, and throws std::runtime_error(msg). The thread owns
// fun and the arguments (moved or copied in) and destroys them when the call
// ends; whatever else fun refers to must outlive the call itself, not just
// this function.
template <typename Fun, typename... Args>
std::invoke_result_t<std::decay_t<Fun>, std::decay_t<Args>...> run_with_timeout(const std::string& msg,
                                                                                 std::chrono::nanoseconds timeout,
                                                                                 Fun&& fun, Args&&... args) {
    using result_t = std::invoke_result_t<std::decay_t<Fun>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<result_t()>>(
        [f = std::forward<Fun>(fun), ... a = std::forward<Args>(args)]() mutable -> result_t {
            return std::invoke(std::move(f), std::move(a)...);
        });
    std::future<result_t> result = task->get_future();
    std::future<void> released = detail::start_timed_call([task = std::move(task)] { (*task)(); });
    if (result.wait_for(timeout) == std::future_status::timeout) throw std::runtime_error(msg);
    released.wait();
    return result.get();
}

}  // namespace car
