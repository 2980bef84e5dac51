// Receiver layer: the receiver connection, its emulated receiver and device log.

#include "gnss/receiver.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gnss/connection_string.h"
#include "gnss/correction_client.h"
#include "gnss/emulated_receiver.h"

namespace gnss {
namespace {

// Plays a scripted receiver behind the interface of a real one: the "port" is a script file, and
// time runs from the moment it is opened. Open loads the script, BroadcastBinaryData registers
// periodic data sets, and repeated calls to Update build the packets that have fallen due, log
// them and hand them to the callback. Commands are also written to a journal beside the script.
// The connection state sits in Impl under one mutex, which Update releases while the callback runs
// and while it sleeps.
constexpr std::int64_t base_period_us = 4000;
constexpr auto idle_wait = std::chrono::milliseconds(5);

// Must stay in step with the cases of make_dataset: an identifier accepted here but unknown there
// would be a subscription that never yields a packet.
bool known_dataset(std::uint32_t id) {
    switch (id) {
        case DID_PIMU:
        case DID_INS_1:
        case DID_GPS1_POS:
        case DID_GPS1_SAT:
        case DID_GPS1_RTK_POS_REL:
        case DID_GPS1_RTK_POS_MISC:
        case DID_GPS1_VEL:
        case DID_REFERENCE_MAGNETOMETER:
        case DID_BAROMETER:
        case DID_IMU:
        case DID_INL2_NED_SIGMA: return true;
        default: return false;
    }
}

}  // namespace

// The end is computed in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFF0 plus size 0x20
// would come out as 0x10 and pass the check. A record may be filled by several packets, as bytes
// outside this packet's range are not touched.
int copyDataPToStructP(void* record, const DataPacket* packet, unsigned int record_size) {
    if (packet == nullptr || record == nullptr) return -1;
    const std::uint64_t end = static_cast<std::uint64_t>(packet->hdr.offset) + packet->hdr.size;
    if (end > record_size) return -1;
    // An empty packet may carry a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (packet->hdr.size > 0) std::memcpy(static_cast<std::uint8_t*>(record) + packet->hdr.offset, packet->ptr, packet->hdr.size);
    return 0;
}

std::string DeviceLogger::CreateCurrentTimestamp() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local record, so concurrent callers do not share the static buffer of
    // localtime.
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

// State and helpers behind Receiver. The helpers take no lock themselves: their callers already
// hold `mutex`, which is not recursive, so locking again here would deadlock.
struct Receiver::Impl {
    struct Subscription {
        std::int64_t period_us = 0;
        // Microseconds since opened_at, the same scale as now_us().
        std::int64_t next_due_us = 0;
    };

    DataCallback callback;
    mutable std::mutex mutex;
    std::string error;
    bool open = false;
    // Set when the script's connection loss is reached. `open` stays true then, so IsOpen still
    // reports true while Update returns false; a new Open clears it.
    bool disconnected = false;
    std::string port;
    emulation::Script script;
    std::optional<double> disconnect_at;
    // Zero of the script's time axis. The steady clock keeps it free of jumps when the system time
    // is set.
    std::chrono::steady_clock::time_point opened_at;
    std::map<std::uint32_t, Subscription> subscriptions;
    FlashConfig flash{};
    std::ofstream journal;

    CorrectionClient corrections;
    bool forward_corrections = false;
    std::uint64_t correction_bytes = 0;

    bool logging = false;
    std::filesystem::path log_folder;
    std::uint32_t log_max_file_size = 0;
    std::uint32_t log_index = 0;
    std::uint64_t log_file_bytes = 0;
    std::ofstream log_file;

    std::int64_t now_us() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - opened_at).count();
    }

    // Flushed line by line, so the journal can be read while the receiver is still running. Does
    // nothing when no journal is open.
    void note(const std::string& line) {
        if (!journal.is_open()) return;
        journal << line << '\n';
        journal.flush();
    }

    // Appends the raw header and then the data. A new file starts when the record would push the
    // current one over the limit: with a limit of 1000 and 900 bytes written, a 100-byte packet
    // plus its 12-byte header makes 1012. A limit of 0 means one file without end, and a record
    // larger than the limit still gets written, in a file of its own.
    void log_packet(const DataPacket& packet) {
        if (!logging) return;
        const std::uint64_t record = sizeof packet.hdr + packet.hdr.size;
        if (!log_file.is_open() || (log_max_file_size > 0 && log_file_bytes + record > log_max_file_size)) {
            log_file.close();
            log_file.open(log_folder / fmt::format("receiver_{}_{:04}.dat", script.device_info.serial_number, log_index++),
                          std::ios::binary | std::ios::trunc);
            log_file_bytes = 0;
        }
        log_file.write(reinterpret_cast<const char*>(&packet.hdr), sizeof packet.hdr);
        log_file.write(reinterpret_cast<const char*>(packet.ptr), packet.hdr.size);
        log_file.flush();
        log_file_bytes += record;
    }

    // May be called in any state; the journal line appears only if the receiver was open. The note
    // has to come before the journal is closed, or it would be lost.
    void close() {
        if (open) note("Close");
        open = false;
        subscriptions.clear();
        corrections.close();
        logging = false;
        log_file.close();
        journal.close();
    }
};

Receiver::Receiver(DataCallback callback) : impl_(std::make_unique<Impl>()) { impl_->callback = std::move(callback); }

Receiver::~Receiver() { Close(); }

// Whatever was open before is closed first, so a failed Open leaves the receiver closed. A port
// that is not a regular file is tried as a device merely to give a more exact error, and the
// result is false either way.
bool Receiver::Open(const std::string& port, int baud_rate, bool /*disable_broadcasts_on_close*/) {
    std::lock_guard lock(impl_->mutex);
    impl_->close();
    impl_->port = port;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(port, ec)) {
        const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            impl_->error = fmt::format("cannot open `{}`: {}", port, std::strerror(errno));
        } else {
            ::close(fd);
            impl_->error = fmt::format("`{}`: this platform has no driver for a real receiver", port);
        }
        return false;
    }
    try {
        impl_->script = emulation::read_script(port);
    } catch (const std::exception& e) {
        impl_->error = e.what();
        return false;
    }
    impl_->disconnect_at.reset();
    for (const auto& s : impl_->script.trajectory) {
        // Only the first loss counts, since the connection does not come back after it.
        if (s.disconnect) {
            impl_->disconnect_at = s.t;
            break;
        }
    }
    // A working copy: SetFlashConfig changes this one, and the next Open starts again from the
    // script.
    impl_->flash = impl_->script.flash_config;
    impl_->journal.open(port + ".journal", std::ios::app);
    impl_->open = true;
    impl_->disconnected = false;
    impl_->correction_bytes = 0;
    impl_->opened_at = std::chrono::steady_clock::now();
    impl_->note(fmt::format("Open {} {}", port, baud_rate));
    return true;
}

bool Receiver::IsOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

void Receiver::Close() {
    std::lock_guard lock(impl_->mutex);
    impl_->close();
}

// Delivers what is due, or sleeps briefly when nothing was delivered, so it can be called in a
// tight loop. Returns false once the receiver is closed or disconnected.
bool Receiver::Update() {
    std::unique_lock lock(impl_->mutex);
    auto& m = *impl_;
    if (!m.open || m.disconnected) return false;
    // Read once, so the loop below has a fixed horizon and ends even if the callback is slow.
    const std::int64_t now = m.now_us();
    if (m.corrections.connected()) {
        // Read even when forwarding is off, so that the socket is drained; the bytes are then just
        // not counted.
        const auto bytes = m.corrections.pump();
        if (m.forward_corrections) m.correction_bytes += bytes;
    }
    const auto lose_connection = [&] {
        m.disconnected = true;
        m.subscriptions.clear();
        m.note("Disconnected");
        return false;
    };
    int delivered = 0;
    for (;;) {
        auto next = m.subscriptions.end();
        for (auto it = m.subscriptions.begin(); it != m.subscriptions.end(); ++it) {
            // Picks the earliest due subscription, so packets of different data sets go out in
            // time order. On a tie the strict comparison keeps the lower identifier, as the map is
            // sorted by it.
            if (it->second.next_due_us <= now && (next == m.subscriptions.end() || it->second.next_due_us < next->second.next_due_us)) {
                next = it;
            }
        }
        if (next == m.subscriptions.end()) break;
        const std::uint32_t id = next->first;
        // Packets carry their due time, not the current time. After a 20 ms pause, a 4 ms data set
        // is sent as several packets with evenly spaced times.
        const double t = static_cast<double>(next->second.next_due_us) / 1e6;
        const double period_s = static_cast<double>(next->second.period_us) / 1e6;
        // Advanced before any `continue` below; otherwise a dropout would select the same entry
        // again without end. It also comes before the callback, which may erase the entry and
        // invalidate `next`.
        next->second.next_due_us += next->second.period_us;
        // Compared with the packet's own time: with a loss at 2.0 s, the packet due at 1.996 s
        // still goes out during a late call, and the one due at 2.0 s does not.
        if (m.disconnect_at && *m.disconnect_at <= t) return lose_connection();
        const auto* sample = emulation::sample_at(m.script, t);
        if (sample == nullptr || sample->dropout) continue;
        uDatasets data;
        std::uint32_t size = 0;
        if (!emulation::make_dataset(id, *sample, t, period_s, data, size)) continue;
        DataPacket packet{{id, size, 0}, data.buf};
        m.log_packet(packet);
        ++delivered;
        if (m.callback) {
            // The callback may call back into this receiver, which would deadlock with the mutex
            // held. The packet and its data are locals of this loop pass, so the callback must
            // copy what it wants to keep.
            lock.unlock();
            m.callback(this, &packet, 0);
            lock.lock();
            // The callback or another thread may have closed the receiver in the meantime.
            if (!m.open || m.disconnected) return false;
        }
    }
    // Catches a loss that falls between packets or happens with no subscription at all.
    if (m.disconnect_at && *m.disconnect_at * 1e6 <= static_cast<double>(now)) return lose_connection();
    if (delivered == 0) {
        auto wait = std::chrono::microseconds(idle_wait);
        for (const auto& [id, sub] : m.subscriptions) {
            // Sleeps until the next packet is due but at most 5 ms; one due in 1500 µs cuts the
            // wait to 1.5 ms. Overdue entries count as zero.
            wait = std::min(wait, std::chrono::microseconds(std::max<std::int64_t>(sub.next_due_us - now, 0)));
        }
        lock.unlock();
        std::this_thread::sleep_for(wait);
    }
    return true;
}

void Receiver::StopBroadcasts(bool /*all_ports*/) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscriptions.clear();
    impl_->note("StopBroadcasts");
}

bool Receiver::BroadcastBinaryData(std::uint32_t data_id, int period_multiple) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open || !known_dataset(data_id) || period_multiple < 0) return false;
    impl_->note(fmt::format("BroadcastBinaryData {} {}", data_id, period_multiple));
    if (period_multiple == 0) {
        impl_->subscriptions.erase(data_id);
    } else {
        // The period is a multiple of 4 ms, so 25 gives 100 ms. The first packet is due at once,
        // and subscribing again replaces the period and restarts the phase.
        impl_->subscriptions[data_id] = {period_multiple * base_period_us, impl_->now_us()};
    }
    return true;
}

bool Receiver::BroadcastBinaryDataRmcPreset(std::uint64_t preset, std::uint32_t options) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open) return false;
    impl_->note(fmt::format("BroadcastBinaryDataRmcPreset 0x{:X} 0x{:X}", preset, options));
    return true;
}

bool Receiver::GetFlashConfig(FlashConfig& config, int device) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open) return false;
    impl_->note(fmt::format("GetFlashConfig {}", device));
    // The attempt is journalled before this check, and `config` keeps the caller's values on
    // failure.
    if (impl_->script.flash_read_fails) return false;
    config = impl_->flash;
    return true;
}

bool Receiver::SetFlashConfig(const FlashConfig& config, int device) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open) return false;
    impl_->flash = config;
    impl_->note(fmt::format("SetFlashConfig {} gps1AntOffset=[{},{},{}] sysCfgBits=0x{:X} insDynModel={} RTKCfgBits=0x{:X}",
                            device, config.gps1AntOffset[0], config.gps1AntOffset[1], config.gps1AntOffset[2],
                            config.sysCfgBits, config.insDynModel, config.RTKCfgBits));
    return true;
}

// The connection string can hold a user name and password, so the journal and the error use the
// redacted form and only the parser sees the original. The mutex is held while connecting, so
// other calls wait until that ends.
bool Receiver::OpenConnectionToServer(const std::string& connection, bool forward) {
    std::lock_guard lock(impl_->mutex);
    const auto shown = redact_connection_string(connection);
    if (!impl_->open) {
        impl_->error = "the receiver is not open";
        return false;
    }
    impl_->note(fmt::format("OpenConnectionToServer {}", shown));
    const auto source = parse_correction_source(connection);
    std::string why;
    if (!source) {
        why = "not a connection string `protocol:type:host:port[:mount[:user[:password]]]`";
    } else if (impl_->corrections.connect(*source, why)) {
        impl_->forward_corrections = forward;
        return true;
    }
    impl_->error = fmt::format("correction source `{}`: {}", shown, why);
    return false;
}

void Receiver::CloseServerConnection() {
    std::lock_guard lock(impl_->mutex);
    impl_->corrections.close();
}

std::uint64_t Receiver::correction_bytes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->correction_bytes;
}

// Each call ends the current log first, so enabling again starts a new series at index 0. No file
// is created here: log_packet opens the first one when a packet arrives.
bool Receiver::SetLoggerEnabled(bool enable, const std::string& folder, LogType /*type*/, std::uint64_t rmc_preset,
                                std::uint32_t rmc_options, float max_disk_space_percent, std::uint32_t max_file_size,
                                const std::string& subfolder) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open) return false;
    impl_->note(fmt::format("SetLoggerEnabled {} {} 0x{:X} 0x{:X} {} {}", enable, folder, rmc_preset, rmc_options,
                            max_disk_space_percent, max_file_size));
    impl_->log_file.close();
    impl_->logging = false;
    if (!enable) return true;
    std::error_code ec;
    impl_->log_folder = std::filesystem::path(folder) / subfolder;
    std::filesystem::create_directories(impl_->log_folder, ec);
    if (ec) {
        impl_->error = fmt::format("cannot create the device-log folder `{}`: {}", impl_->log_folder.string(), ec.message());
        return false;
    }
    impl_->log_max_file_size = max_file_size;
    impl_->log_index = 0;
    impl_->logging = true;
    return true;
}

// Gives a value-initialised record, with zeros and empty texts, while closed.
DeviceInfo Receiver::GetDeviceInfo(int /*device*/) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open ? impl_->script.device_info : DeviceInfo{};
}

// Text of the latest recorded failure. Successful calls do not clear it, so it is meaningful only
// right after a call that failed and set it.
std::string Receiver::last_error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

}  // namespace gnss
