#pragma once
// What the live roof-camera grabbers have in common: per tick a detached
// trigger thread (under the "timeout_ms" limit) triggers the camera and hands
// the tick to the retrieval thread, which reads the grab result, confirms the
// tick to the tick source under the sensor name, waits for the tick's
// decision and releases the grab into the graph only for a confirmed tick,
// then applies the tick's camera mode. A failed read confirms the tick as
// failed, restarts grabbing and asks for a graceful tick; more than
// "max_failures" failures in a row end the process.
//
// T is the instant camera class (area or depth camera). The subclass opens
// and configures the camera, registers the sensor, calls resume() and stops
// the grabber in its destructor (stop() before its own members go).
//
// Threads: graph worker (operator(), never blocks), one trigger thread per
// tick, one retrieval thread; camera_mutex_ serialises every use of camera_.
// stop() ends the retrieval thread and waits for every trigger thread (one
// that has not triggered yet gives up, and the graph's wait for its tick is
// released), so none of them reaches a destroyed grabber.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <oneapi/tbb/concurrent_queue.h>

#include "camera/instant_camera.h"
#include "car/camera_grabber_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class TickerCallbacks;

template <typename T>
class PylonCameraGrabber : public CameraGrabberBase {
public:
    PylonCameraGrabber(const YAML::Node& config, RoofPosition roof_position,
                       std::shared_ptr<TickerCallbacks> ticker_callbacks);
    ~PylonCameraGrabber() override;

    void operator()(const InputType& in, GatewayType& gateway) override;

    // Waits for this tick's grab result; empty when the grab failed.
    virtual std::optional<CameraGrabberData> read(const TickerData& tick);
    // Issues one software trigger after waiting delay; camera_mutex_ held.
    virtual void trigger(std::chrono::milliseconds delay) = 0;
    // Ends the retrieval thread and closes the camera; safe to call twice.
    virtual void stop();

protected:
    struct RetrieveQueueElement {
        TickerData tick;
        SwitchesData switches;
        GatewayType* gateway = nullptr;  // null: the stop request
    };

    void process_queue();
    std::optional<Pylon::CGrabResultPtr> retrieve(int timeout_ms);
    void suspend();
    void resume();

    std::string friendly_name_;
    Logger logger_;
    RoofPosition roof_position_;
    int retrieve_timeout_ms_;
    int max_failures_;
    int n_failures_ = 0;
    std::unique_ptr<T> camera_;
    std::mutex camera_mutex_;
    std::thread worker_;
    tbb::concurrent_bounded_queue<RetrieveQueueElement> retrieve_queue_;
    std::chrono::milliseconds delay_;
    std::chrono::milliseconds timeout_;
    std::size_t n_initial_triggers_;
    std::size_t max_num_buffer_;
    std::shared_ptr<TickerCallbacks> ticker_callbacks_;

private:
    // Counts a trigger thread out and wakes stop().
    void trigger_thread_done_();
    struct TriggerThreadDone {
        PylonCameraGrabber* grabber;
        ~TriggerThreadDone() { grabber->trigger_thread_done_(); }
    };

    bool stopped_ = false;
    // Set by stop(): a trigger thread that has not triggered yet gives up.
    std::atomic<bool> stopping_{false};
    // Trigger threads started and not yet ended; stop() waits for none.
    std::mutex trigger_threads_mutex_;
    std::condition_variable trigger_threads_done_;
    std::size_t trigger_threads_ = 0;
};

extern template class PylonCameraGrabber<Pylon::CBaslerUniversalInstantCamera>;
extern template class PylonCameraGrabber<Pylon::CBlazeInstantCamera>;

}  // namespace car
