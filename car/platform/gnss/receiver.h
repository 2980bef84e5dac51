#pragma once
// Receiver layer: the connection to a GNSS/INS receiver.
//
// `Receiver::Open` takes the receiver's port. A serial device is not driven by
// this layer (it has no protocol driver for real receivers): opening one
// fails and `last_error()` says why. A port that names a regular file opens
// the emulated receiver that the file (a JSON script, see emulated_receiver.h)
// describes: it answers the flash configuration, sends the subscribed data
// sets along the script's trajectory, and drops out, sends NaN fields or
// disconnects where the script says so. Every command it receives is
// appended to its journal "<script>.journal", one line each.
//
// `Update()` delivers the data sets due since the last call to the data
// callback, on the calling thread, and forwards waiting RTCM corrections to
// the receiver; it returns false once the connection is lost. The callback may
// throw; the exception leaves `Update()` and no data set is delivered twice.
//
// Threads: one thread pumps `Update()`; `GetDeviceInfo` may be called from
// another at the same time. Configure (flash, subscriptions, logger, RTCM)
// before pumping starts or after it ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gnss/datasets.h"

namespace gnss {

class Receiver;

using DataCallback = std::function<void(Receiver* receiver, DataPacket* packet, int port)>;

enum LogType { LOGTYPE_DAT };

// Device logs: a new subfolder name per run, from the local time ("20250301_063000").
class DeviceLogger {
public:
    static std::string CreateCurrentTimestamp();
};

class Receiver {
public:
    explicit Receiver(DataCallback callback = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // False when the port cannot be opened; the reason is in last_error().
    bool Open(const std::string& port, int baud_rate = 921600, bool disable_broadcasts_on_close = false);
    bool IsOpen() const;
    // Ends broadcasts, corrections and the device log; the connection is gone.
    void Close();

    bool Update();

    void StopBroadcasts(bool all_ports = true);
    // Sends data set `data_id` every `period_multiple` × the receiver's base
    // period (4 ms); 0 stops it. False for an unknown data set or a negative period.
    bool BroadcastBinaryData(std::uint32_t data_id, int period_multiple);
    bool BroadcastBinaryDataRmcPreset(std::uint64_t preset, std::uint32_t options);

    bool GetFlashConfig(FlashConfig& config, int device = 0);
    bool SetFlashConfig(const FlashConfig& config, int device = 0);

    // Connects to an RTCM correction source "TCP:RTCM3:host:port[:mount[:user[:password]]]"
    // and forwards what it sends to the receiver (when `forward` is true). With
    // a mount point it speaks the caster protocol (NTRIP 1.0, basic
    // authentication when a user is given). False when it cannot connect or
    // is refused; last_error() says why, with the user and password left out.
    bool OpenConnectionToServer(const std::string& connection, bool forward = true);
    void CloseServerConnection();
    std::uint64_t correction_bytes() const;  // corrections forwarded so far

    // Writes every received data set into `folder`/`subfolder` as binary log
    // files of at most `max_file_size` bytes each.
    bool SetLoggerEnabled(bool enable, const std::string& folder, LogType type, std::uint64_t rmc_preset,
                          std::uint32_t rmc_options, float max_disk_space_percent, std::uint32_t max_file_size,
                          const std::string& subfolder);

    DeviceInfo GetDeviceInfo(int device = 0) const;

    std::string last_error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gnss
