/*
 * Gathers the helpers for time text, files, JSON, images and small calculations that the rest of
 * the program shares. Its main chain replaces a file durably: the bytes go to a temporary file,
 * that file is synchronised and renamed over the target, and then the folder is synchronised, in
 * that order. A failure before or during the rename discards the temporary file and leaves the
 * target as it was. The JSON serializers at the end rest on the time and excerpt helpers above
 * them, and their readers refuse bad input by throwing. The functions keep no state between calls.
 */
#include "misc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/algorithm/string/replace.hpp>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <openssl/evp.h>

#include "ensure.h"
#include "usable_time.h"

namespace car {
namespace {

constexpr const char* local_zone_name = "Europe/Prague";

// Local time of the fixed zone; looked up by name in the loaded database.
template <typename Duration>
auto local_time_of(std::chrono::time_point<std::chrono::system_clock, Duration> tp) {
    // The zone lookup throws when the time zone database has no entry of this name.
    return date::make_zoned(date::locate_zone(local_zone_name), tp);
}

}  // namespace

template <typename Duration>
std::string to_iso(std::chrono::system_clock::time_point tp) {
    // Rounds to the nearest unit instead of cutting off, so the text can lie slightly after the
    // instant: 59.9996 s in milliseconds becomes 00.000 of the next minute.
    const auto rounded = date::round<Duration>(tp);
    // The number of decimals follows from the duration type, nine for nanoseconds and three for
    // milliseconds. A system time carries no zone, so the offset is written as +00:00.
    return date::format("%FT%T%Ez", rounded);
}

// The template bodies are visible only in this source file, so another source file can link only
// against the durations instantiated here. A new duration needs a line of its own.
template std::string to_iso<std::chrono::nanoseconds>(std::chrono::system_clock::time_point);
template std::string to_iso<std::chrono::milliseconds>(std::chrono::system_clock::time_point);

template <typename Duration>
std::string to_iso_local_tz(std::chrono::system_clock::time_point tp) {
    // Rounding comes before the zone conversion, so the offset belongs to the instant that is
    // printed, also next to a daylight saving change.
    return date::format("%FT%T%Ez", local_time_of(date::round<Duration>(tp)));
}

template std::string to_iso_local_tz<std::chrono::nanoseconds>(std::chrono::system_clock::time_point);
template std::string to_iso_local_tz<std::chrono::milliseconds>(std::chrono::system_clock::time_point);

std::string to_iso_filename(std::chrono::system_clock::time_point tp) {
    auto date_string =
        date::format("%Y%m%dT%H%M%S%z", local_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(tp)));
    // The seconds are printed with nine decimals, and the point before them is dropped.
    std::erase(date_string, '.');
    // 8 digits of date, the T, 6 digits of time, 9 decimals and an offset such as +0100 make 29
    // characters. The fixed width keeps names with the same offset in time order when sorted as
    // text.
    ENSURE(date_string.length() == 29);
    return date_string;
}

// Text that is no usable time gives the clock's epoch, so a caller cannot tell it from a real
// epoch. The JSON reader below throws in that case.
std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> to_sys_time(const std::string& iso_time) {
    const auto read = usable_sys_time(iso_time, false);
    return read ? *read : std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>{};
}

std::chrono::steady_clock::time_point to_steady_time(double seconds_since_epoch) {
    // The cast cuts off any fraction of a nanosecond: 1.5 s becomes 1500000000 ns.
    const auto ns = static_cast<std::chrono::nanoseconds::rep>(seconds_since_epoch * 1e9);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

template <typename Duration>
double to_seconds(Duration d) {
    // The count is converted to double before the division, so fractions survive: 1500 ms gives
    // 1500 * 1 / 1000 = 1.5.
    return static_cast<double>(d.count()) * static_cast<double>(Duration::period::num) /
           static_cast<double>(Duration::period::den);
}

template double to_seconds<std::chrono::milliseconds>(std::chrono::milliseconds);
template double to_seconds<std::chrono::nanoseconds>(std::chrono::nanoseconds);

template <typename Clock, typename Duration>
double to_seconds_since_epoch(std::chrono::time_point<Clock, Duration> tp) {
    return to_seconds(tp.time_since_epoch());
}

template double to_seconds_since_epoch<std::chrono::system_clock, std::chrono::nanoseconds>(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>);
template double to_seconds_since_epoch<std::chrono::steady_clock, std::chrono::nanoseconds>(
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>);

std::string filename_pattern(std::string fname, const std::string& id, std::chrono::system_clock::time_point tp) {
    const auto stamp = to_iso_filename(tp);
    // The time is filled in before the id, so an @TIME@ that happens to stand inside the id stays
    // as it is. Every occurrence of both marks in the pattern is replaced.
    boost::algorithm::replace_all(fname, "@TIME@", stamp);
    boost::algorithm::replace_all(fname, "@ID@", id);
    return fname;
}

template <typename Stream>
Stream make_exc_iostream(const std::filesystem::path& path) {
    Stream stream(path);
    // Checked before exceptions are switched on, so that a failed open reports the path instead of
    // a general stream error.
    if (!stream.is_open()) throw std::runtime_error("Unable to open `" + path.string() + "`.");
    // End of file alone does not throw, but a read that runs into it without getting what it asked
    // for sets failbit and does.
    stream.exceptions(std::ios::failbit | std::ios::badbit);
    return stream;
}

template std::ofstream make_exc_iostream<std::ofstream>(const std::filesystem::path&);
template std::ifstream make_exc_iostream<std::ifstream>(const std::filesystem::path&);

std::ofstream make_exc_ofstream(const std::filesystem::path& path) { return make_exc_iostream<std::ofstream>(path); }

std::ifstream make_exc_ifstream(const std::filesystem::path& path) { return make_exc_iostream<std::ifstream>(path); }

std::string read_binary_file(const std::filesystem::path& path) {
    // Throws by itself when the file does not exist. The size is fixed here: bytes appended later
    // are not read, and a file that has become shorter fails the count check below.
    const auto size = std::filesystem::file_size(path);
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) throw std::runtime_error("Unable to open `" + path.string() + "`.");
    std::string content(size, '\0');
    file.read(content.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(file.gcount()) != size)
        throw std::runtime_error("Unable to read `" + path.string() + "` to its end.");
    return content;
}

void json_to_file(const nlohmann::json& j, const std::filesystem::path& filepath, std::optional<int> indent) {
    // Form the text first: a value that cannot be written must not empty the file.
    const auto text = indent.has_value() && *indent > 0 ? j.dump(*indent) : j.dump();
    // Opening empties the target, and the text is written straight into it. Use replace_file where
    // a reader must never meet a half-written file.
    auto stream = make_exc_ofstream(filepath);
    stream << text << '\n';
    // Brings a write error out as an exception here; the stream's destructor would swallow it.
    stream.flush();
}

nlohmann::json json_from_file(const std::filesystem::path& filepath) {
    auto stream = make_exc_ifstream(filepath);
    nlohmann::json j;
    // Reads one JSON value and stops, so text after that value is not examined. Broken syntax
    // throws.
    stream >> j;
    return j;
}

namespace {

// fsync of one file or folder opened with flags: 0, or the system's error
// number with the step that failed ("open", "call" or "close").
int sync_path(const std::filesystem::path& path, int flags, const char*& failed_step) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        failed_step = "open";
        return errno;
    }
    if (::fsync(fd) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        failed_step = "call";
        return error;
    }
    // An interrupted close counts as done: on Linux the descriptor is already released, and a
    // second close could hit one that another thread has just opened.
    if (::close(fd) != 0 && errno != EINTR) {
        failed_step = "close";
        return errno;
    }
    return 0;
}

void sync_descriptor(const std::filesystem::path& filepath, int flags) {
    const char* failed_step = nullptr;
    if (sync_path(filepath, flags, failed_step) != 0)
        throw std::runtime_error(fmt::format("Fsync {} failed for `{}`.", failed_step, filepath.string()));
}

}  // namespace

// Opening for reading and writing means that the caller needs write permission on the file.
void fsync(const std::filesystem::path& filepath) { sync_descriptor(filepath, O_RDWR); }

// Makes created, renamed and removed entries of the folder durable, which synchronising a file's
// content does not ensure. The flag makes the open fail for anything but a directory.
void fsync_directory(const std::filesystem::path& dirpath) { sync_descriptor(dirpath, O_RDONLY | O_DIRECTORY); }

void write_binary_file(const std::filesystem::path& path, std::string_view bytes,
                       std::optional<std::filesystem::perms> exact_mode) {
    const auto fail = [&path](int error) {
        throw std::system_error(error, std::generic_category(), fmt::format("Cannot write `{}`", path.string()));
    };
    // Without an exact mode, a new file gets 0644 less the bits of the process's umask. An exact
    // mode is applied again through fchmod, which the umask does not affect.
    const auto mode = exact_mode ? static_cast<mode_t>(*exact_mode) : mode_t{0644};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail(errno);
    // Closes the descriptor and then throws through fail, so it does not return. The error number
    // is taken before close can change it.
    const auto fail_open = [&fail, fd] {
        const int error = errno;
        ::close(fd);
        fail(error);
    };
    // A file that existed before keeps its mode through open; the caller's
    // mode is what it must have.
    if (exact_mode && ::fchmod(fd, mode) != 0) fail_open();
    std::size_t done = 0;
    // One write may take only part of the bytes. If it takes 6 of 10, the next one starts at
    // offset 6 with 4 left. An interrupted call is repeated without moving on.
    while (done < bytes.size()) {
        const auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail_open();
        }
        done += static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close. Nothing is synchronised here; that is
    // left to move_into_place.
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

namespace {

[[noreturn]] void throw_file_error(int error, const char* what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void discard_temporary_file(const std::filesystem::path& tmp_path) {
    // The removal error is dropped so that it cannot take the place of the failure being reported.
    std::error_code ignored;
    std::filesystem::remove(tmp_path, ignored);
}

}  // namespace

// The name stays in the target's own folder, and so normally on its file system, which the later
// rename needs. Two writers replacing the same path at once would share this name, so they must
// pass names of their own.
std::filesystem::path temporary_name(const std::filesystem::path& path) { return path.string() + "~"; }

void write_temporary_file(const std::filesystem::path& tmp_path, std::string_view bytes,
                          std::optional<std::filesystem::perms> exact_mode) {
    try {
        write_binary_file(tmp_path, bytes, exact_mode);
    } catch (...) {
        discard_temporary_file(tmp_path);
        throw;
    }
}

void move_into_place(const std::filesystem::path& tmp_path, const std::filesystem::path& path) {
    const char* failed_step = nullptr;
    // The content must be on the disk before the rename. Otherwise a power loss could leave the
    // final name pointing at an empty or partial file.
    if (const int error = sync_path(tmp_path, O_RDWR, failed_step); error != 0) {
        discard_temporary_file(tmp_path);
        throw_file_error(error, "cannot synchronise", tmp_path);
    }
    try {
        // Replaces an existing target in one step, so a reader finds either the old file or the
        // new one. It throws when the two paths lie on different file systems.
        std::filesystem::rename(tmp_path, path);
    } catch (...) {
        discard_temporary_file(tmp_path);
        throw;
    }
}

void synchronise_folder_of(const std::filesystem::path& path) {
    // A bare name such as `a.json` has an empty parent path; making it absolute first gives the
    // current directory.
    const auto folder = std::filesystem::absolute(path).parent_path();
    const char* failed_step = nullptr;
    if (const int error = sync_path(folder, O_RDONLY | O_DIRECTORY, failed_step); error != 0)
        throw_file_error(error, "cannot synchronise the folder", folder);
}

// When the second step throws, the new file already stands under its final name. A caller that
// must undo this calls the two steps itself, as dir_to_zip does.
void commit_file(const std::filesystem::path& tmp_path, const std::filesystem::path& path) {
    move_into_place(tmp_path, path);
    synchronise_folder_of(path);
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
    replace_file(path, bytes, temporary_name(path));
}

// The result is a new file, so it does not take over the mode of the one it replaces; pass
// exact_mode where the mode matters.
void replace_file(const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& tmp_path,
                  std::optional<std::filesystem::perms> exact_mode) {
    write_temporary_file(tmp_path, bytes, exact_mode);
    commit_file(tmp_path, path);
}

// Counts open brackets without checking the syntax. With a limit of 2, `[[1]]` passes and `[[[` is
// refused at its third bracket.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it are still not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                // The depth is unsigned, so a stray closing bracket at zero would wrap to a huge
                // number. Such text is left for the parser to refuse.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

nlohmann::json parse_foreign_json(std::string_view text, bool allow_exceptions) {
    // Done on the raw text, before any value is built. Without exceptions, too deep a document and
    // broken syntax both give a discarded value, which the caller must test for.
    if (json_nesting_exceeds(text)) {
        if (!allow_exceptions) return nlohmann::json(nlohmann::json::value_t::discarded);
        throw nlohmann::json::parse_error::create(
            101, 0, fmt::format("the document is nested deeper than {} levels", FOREIGN_JSON_MAX_DEPTH), nullptr);
    }
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, allow_exceptions, false);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // This is the index of the first byte left out. If that byte continues a sequence, the cut
    // would split a character, so it moves back to the lead byte. For `aé` (61 C3 A9) and a limit
    // of 2, it moves from A9 to C3 and leaves `a`.
    std::size_t cut = max_bytes;
    // A sequence has at most three continuation bytes (10xxxxxx) after its lead.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U; ++back) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) cut = max_bytes;  // not UTF-8 here anyway
    return text.substr(0, cut);
}

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The limit covers only the excerpt; the mark and the full size are added to it, so the result
    // can be longer than max_bytes.
    return fmt::format("{}\u2026 ({} bytes)", utf8_prefix(text, max_bytes), text.size());
}

std::string sha256sum(const std::string& str) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(str.data(), str.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed.");
    std::string hex;
    hex.reserve(2 * length);
    // Two lower-case digits for each byte, with the leading zero kept, make 64 characters for the
    // 32-byte digest.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Counts the insertions, deletions and substitutions of single bytes, so a character outside ASCII
// can count more than once. The table takes time and memory in proportion to the product of both
// lengths.
int edit_distance(const std::string& s1, const std::string& s2) {
    const std::size_t n1 = s1.size();
    const std::size_t n2 = s2.size();
    std::vector<int> table((n1 + 1) * (n2 + 1));
    // Cell (i, j) holds the distance between the first i bytes of s1 and the first j bytes of s2.
    // Row and column zero are the distances from an empty string.
    const auto cell = [&](std::size_t i, std::size_t j) -> int& { return table[i * (n2 + 1) + j]; };
    for (std::size_t i = 0; i <= n1; ++i) cell(i, 0) = static_cast<int>(i);
    for (std::size_t j = 0; j <= n2; ++j) cell(0, j) = static_cast<int>(j);
    for (std::size_t i = 1; i <= n1; ++i) {
        for (std::size_t j = 1; j <= n2; ++j) {
            const int substitution = s1[i - 1] == s2[j - 1] ? 0 : 1;
            // The three choices are to delete from s1, to insert from s2, or to keep or
            // substitute. For `ab` and `b`, cell (2, 1) is min(1 + 1, 2 + 1, 1 + 0) = 1.
            cell(i, j) = std::min({cell(i - 1, j) + 1, cell(i, j - 1) + 1, cell(i - 1, j - 1) + substitution});
        }
    }
    return cell(n1, n2);
}

std::string this_thread_id() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// fmod keeps the sign of i, so n is added and the remainder taken again: -30 with n = 360 gives
// -30, then 330, and 390 gives 30, then 390, then 30. n must be positive.
double non_negative_modulo(double i, double n) { return std::fmod(std::fmod(i, n) + n, n); }

double degrees_to_radians(double degrees) {
    // Whole turns are dropped and negative angles wrapped: -90 degrees gives three halves of pi.
    return non_negative_modulo(std::numbers::pi * degrees / 180.0, 2.0 * std::numbers::pi);
}

double radians_to_degrees(double radians) { return non_negative_modulo(180.0 * radians / std::numbers::pi, 360.0); }

double clamp_0_1(double x) { return std::clamp(x, 0.0, 1.0); }

// Exact comparison without a tolerance, so coordinates that differ by a rounding error are not
// equal.
bool points_equal(const point_t& lhs, const point_t& rhs) { return lhs.x() == rhs.x() && lhs.y() == rhs.y(); }

std::uint8_t reverse(std::uint8_t b) {
    std::uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // The lowest bit of b is pushed in from the right, so the first bit taken ends up highest:
        // 0x16 (00010110) becomes 0x68 (01101000).
        out = static_cast<std::uint8_t>((out << 1) | (b & 1u));
        b = static_cast<std::uint8_t>(b >> 1);
    }
    return out;
}

template <typename T>
std::vector<T> img_to_vector(const cv::Mat& img) {
    // Compares only the size of one channel value, so it does not tell signed from unsigned data
    // of the same width.
    ENSURE(img.elemSize1() == sizeof(T) || img.empty());
    const auto rows = static_cast<std::size_t>(img.rows);
    const auto row_length = static_cast<std::size_t>(img.cols) * static_cast<std::size_t>(img.channels());
    std::vector<T> out;
    if (img.empty()) return out;
    // The rows of a region cut from a larger image have foreign bytes between them, so only a
    // continuous image may be copied in one piece.
    if (img.isContinuous()) {
        const T* first = img.ptr<T>(0);
        out.assign(first, first + rows * row_length);
        return out;
    }
    out.reserve(rows * row_length);
    for (int r = 0; r < img.rows; ++r) {
        const T* row = img.ptr<T>(r);
        out.insert(out.end(), row, row + row_length);
    }
    return out;
}

template std::vector<std::uint8_t> img_to_vector<std::uint8_t>(const cv::Mat&);

nuvex::tensor_dict_t img_to_tf_dict(const cv::Mat& img, const std::string& input_name) {
    // A batch of one image, then rows, columns and channels, in the order in which img_to_vector
    // lays out the values. An image of 480 rows, 640 columns and 3 channels gives {1, 480, 640, 3}
    // and 921600 bytes.
    std::vector<std::int64_t> shape{1, img.rows, img.cols, img.channels()};
    nuvex::tensor_dict_t dict;
    dict.emplace(input_name, nuvex::tensor(img_to_vector<std::uint8_t>(img), std::move(shape)));
    return dict;
}

std::vector<float> model_output_floats(const nuvex::tensor_dict_t& outputs, const std::string& name,
                                       std::string_view owner, std::string_view model) {
    const auto found = outputs.find(name);
    if (found == outputs.end())
        throw std::runtime_error(fmt::format("[{}] The {}'s output `{}` is missing.", owner, model, name));
    return found->second.extract<float>();
}

}  // namespace car

NLOHMANN_JSON_NAMESPACE_BEGIN

using sys_nanoseconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using steady_nanoseconds = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

void adl_serializer<sys_nanoseconds>::to_json(json& j, const sys_nanoseconds& tp) { j = car::to_iso(tp); }

void adl_serializer<sys_nanoseconds>::from_json(const json& j, sys_nanoseconds& tp) {
    // Text that is no usable time (usable_time.h) is refused here, never
    // read as the clock's epoch.
    const auto text = j.get<std::string>();
    const auto read = car::usable_sys_time(text, false);
    // The excerpt keeps a long foreign text out of the message. The target is assigned only after
    // this check, so it is unchanged when this throws.
    if (!read) throw std::out_of_range(fmt::format("`{}` is not a time", car::log_excerpt(text, 64)));
    tp = *read;
}

void adl_serializer<steady_nanoseconds>::to_json(json& j, const steady_nanoseconds& tp) {
    // Written as a number of seconds, since this clock has no calendar date. A double cannot hold
    // every nanosecond of a large value.
    j = car::to_seconds_since_epoch(tp);
}

void adl_serializer<steady_nanoseconds>::from_json(const json& j, steady_nanoseconds& tp) {
    // Only a usable time (usable_time.h): after the clock's epoch and far
    // enough below its limit that the windows added to it stay representable.
    const double seconds = j.get<double>();
    const auto read = car::usable_steady_time(seconds);
    if (!read) throw std::out_of_range(fmt::format("{} s is not a time of the steady clock", seconds));
    tp = *read;
}

// Waits until the result is there, and rethrows the exception if the future holds one.
void adl_serializer<std::shared_future<bool>>::to_json(json& j, const std::shared_future<bool>& f) { j = f.get(); }

void adl_serializer<std::shared_future<bool>>::from_json(const json& j, std::shared_future<bool>& f) {
    const bool value = j.get<bool>();
    // Starts no thread: the value is handed over at the first get or wait. Until then wait_for
    // reports the state as deferred, not ready.
    f = std::async(std::launch::deferred, [value] { return value; }).share();
}

void adl_serializer<car::point_t>::to_json(json& j, const car::point_t& p) {
    // x is the longitude and y the latitude; the reader below must keep the same order.
    j = json{{"longitude", p.x()}, {"latitude", p.y()}};
}

void adl_serializer<car::point_t>::from_json(const json& j, car::point_t& p) {
    p = car::point_t(j.at("longitude").get<double>(), j.at("latitude").get<double>());
}

void adl_serializer<car::polygon_t>::to_json(json& j, const car::polygon_t& p) {
    j = json::array();
    // Only the outer ring is written, so holes in the polygon are not carried over.
    for (const auto& point : p.outer()) j.push_back(point);
}

void adl_serializer<car::polygon_t>::from_json(const json& j, car::polygon_t& p) {
    car::polygon_t read;
    // Asking for an array makes an object or a plain value throw instead of being looped over.
    // Points are collected in a local polygon, so p is unchanged when one of them is bad.
    for (const auto& point : j.get_ref<const json::array_t&>()) read.outer().push_back(point.get<car::point_t>());
    p = std::move(read);
}

void adl_serializer<car::multi_polygon_t>::to_json(json& j, const car::multi_polygon_t& mp) {
    j = json::array();
    for (const auto& polygon : mp) j.push_back(polygon);
}

void adl_serializer<car::multi_polygon_t>::from_json(const json& j, car::multi_polygon_t& mp) {
    car::multi_polygon_t read;
    for (const auto& polygon : j.get_ref<const json::array_t&>()) read.push_back(polygon.get<car::polygon_t>());
    // Reached only when each polygon was read, so the caller never gets part of a list.
    mp = std::move(read);
}

void adl_serializer<car::linestring_t>::to_json(json& j, const car::linestring_t& l) {
    j = json::array();
    for (const auto& point : l) j.push_back(point);
}

void adl_serializer<car::linestring_t>::from_json(const json& j, car::linestring_t& l) {
    car::linestring_t read;
    for (const auto& point : j.get_ref<const json::array_t&>()) read.push_back(point.get<car::point_t>());
    l = std::move(read);
}

NLOHMANN_JSON_NAMESPACE_END
