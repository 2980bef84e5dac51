/*
 * Turns ticks into camera images for a flow graph. For each tick, operator() starts a thread that
 * triggers the camera and queues the tick; a single worker takes ticks from the queue, reads one
 * grab result for each and puts confirmed images into the gateway. camera_mutex_ serialises
 * triggering, reading, mode changes and closing. Each tick reserves a wait on its gateway, and
 * whichever path ends the tick must release it exactly once, or the graph would never become idle.
 * stop() ends the worker first, then the trigger threads, then the camera.
 */
#include "car/pylon_camera_grabber.h"

#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/ticker_callbacks.h"
#include "misc.h"

namespace car {

namespace {

// The reader named in the refusals of the grabbers' settings (the
// application adds the section, "camera" or "cam3d").
const std::string GRABBER = "CameraGrabber";

// Most grab buffers a camera is given, and most consecutive failed grabs
// that may be tolerated.
constexpr int MAX_GRAB_BUFFERS = 1000;
// The failure counter reaches one above the limit before read() throws, and 1,000,000,001 still
// fits in a 32-bit int.
constexpr int MAX_GRAB_FAILURES = 1'000'000'000;

// "delay_ms" may be left out (no delay).
std::chrono::milliseconds optional_delay(const std::string& owner, const YAML::Node& config) {
    const YAML::Node node = config["delay_ms"];
    if (!node || node.IsNull()) return std::chrono::milliseconds(0);
    return ms_setting(owner, config, "delay_ms", 0);
}

// The extra triggers of a graceful tick wait in the output queue beside the
// tick's own result: together they must fit in the buffers.
std::size_t initial_triggers(const std::string& owner, const YAML::Node& config) {
    // With 10 buffers, 0 to 9 extra triggers are allowed; with a single buffer, only 0.
    const auto buffers = int_setting_in_range(owner, config, "max_num_buffer", 1, MAX_GRAB_BUFFERS);
    return static_cast<std::size_t>(int_setting_in_range(owner, config, "n_initial_triggers", 0, buffers - 1));
}

}  // namespace

template <typename T>
PylonCameraGrabber<T>::PylonCameraGrabber(const YAML::Node& config, RoofPosition roof_position,
                                          std::shared_ptr<TickerCallbacks> ticker_callbacks)
    : friendly_name_(format("Camera_{}", roof_position)),
      logger_(friendly_name_),
      roof_position_(roof_position),
      retrieve_timeout_ms_(int_setting_in_range(GRABBER, config, "retrieve_timeout_ms", 1)),
      max_failures_(int_setting_in_range(GRABBER, config, "max_failures", 0, MAX_GRAB_FAILURES)),
      delay_(optional_delay(GRABBER, config)),
      timeout_(ms_setting(GRABBER, config, "timeout_ms", 1)),
      n_initial_triggers_(initial_triggers(GRABBER, config)),
      max_num_buffer_(static_cast<std::size_t>(config["max_num_buffer"].as<int>())),
      ticker_callbacks_(std::move(ticker_callbacks)) {
    // One tick may wait behind the one being read. While tick 1 is read and tick 2 is queued, the
    // thread of tick 3 blocks in push().
    retrieve_queue_.set_capacity(1);
    Pylon::PylonInitialize();
    worker_ = std::thread([this] { process_queue(); });
}

template <typename T>
PylonCameraGrabber<T>::~PylonCameraGrabber() {
    stop();
}

template <typename T>
void PylonCameraGrabber<T>::operator()(const InputType& in, GatewayType& gateway) {
    gateway.reserve_wait();
    RetrieveQueueElement element{std::get<0>(in), std::get<1>(in), &gateway};
    {
        // Counted before the thread exists, so stop() cannot see zero while a thread is about to
        // start.
        std::lock_guard lock(trigger_threads_mutex_);
        ++trigger_threads_;
    }
    try {
        std::thread([this, element = std::move(element)]() mutable {
            // Counted out however the thread ends; stop() waits for it.
            const TriggerThreadDone done{this};
            run_with_timeout(fmt::format("Camera {} trigger timed out.", friendly_name_), timeout_, [this, &element] {
                {
                    // The lock must be gone before the push below. If a thread held it while
                    // blocked on a full queue, the worker, having popped a tick and now needing
                    // this lock, could never make room.
                    std::lock_guard lock(camera_mutex_);
                    if (!stopping_.load()) trigger(delay_);
                }
                if (stopping_.load()) {
                    // The grabber stops: this tick is never triggered or read.
                    element.gateway->release_wait();
                    return;
                }
                // Copied out because the handler still needs it after element has been moved from.
                GatewayType* gateway = element.gateway;
                try {
                    retrieve_queue_.push(std::move(element));
                } catch (const tbb::user_abort&) {
                    // The grabber stopped while this tick waited for room.
                    gateway->release_wait();
                }
            });
        }).detach();
    } catch (...) {
        // Reached when the thread could not be started, so its own count-out never ran. Both the
        // count and the reservation are undone here.
        trigger_thread_done_();
        gateway.release_wait();
        throw;
    }
}

template <typename T>
void PylonCameraGrabber<T>::trigger_thread_done_() {
    // Notifying under the lock keeps stop() from seeing zero, and the grabber from being
    // destroyed, before notify_all() has finished.
    std::lock_guard lock(trigger_threads_mutex_);
    --trigger_threads_;
    trigger_threads_done_.notify_all();
}

template <typename T>
void PylonCameraGrabber<T>::process_queue() {
    for (;;) {
        RetrieveQueueElement element;
        retrieve_queue_.pop(element);
        // An element without a gateway is the end marker pushed by stop().
        if (element.gateway == nullptr) return;
        std::lock_guard lock(camera_mutex_);
        if (auto grab = read(element.tick)) {
            ticker_callbacks_->confirm(friendly_name_, true);
            // A successful read is not enough: this camera reports its own success first, and the
            // image is forwarded only if the tick as a whole is confirmed.
            if (element.tick.confirmed.get()) element.gateway->try_put(*grab);
        } else {
            ticker_callbacks_->confirm(friendly_name_, false);
        }
        // Applied after the read, and after a failed one too, while the lock still keeps new
        // triggers out.
        change_mode(element.switches.camera_mode);
        element.gateway->release_wait();
    }
}

template <typename T>
std::optional<CameraGrabberData> PylonCameraGrabber<T>::read(const TickerData& tick) {
    try {
        int timeout = retrieve_timeout_ms_;
        // The tick's own trigger was already sent by operator(), so with 3 initial triggers 4
        // results are expected. Only one is retrieved here. The caller must hold camera_mutex_.
        if (ticker_callbacks_->graceful_period()) {
            timeout = 1000;
            logger_.debug("Graceful period enabled, initializing by {} triggers (itick={}).", n_initial_triggers_,
                          tick.itick);
            for (std::size_t i = 0; i < n_initial_triggers_; ++i) trigger(std::chrono::milliseconds(0));
        }
        const auto result = retrieve(timeout);
        if (!result || !(*result)->GrabSucceeded()) {
            ++n_failures_;
            // Only consecutive failures count, since a success resets the counter. With
            // max_failures 3 the fourth failure in a row throws; with 0 the first does.
            if (n_failures_ > max_failures_) {
                throw std::runtime_error(fmt::format("[{}] Too many failures ({}).", friendly_name_, n_failures_));
            }
            if (result) {
                logger_.warning("Grab failed (itick={}, {}).", tick.itick, (*result)->GetErrorDescription());
            } else {
                logger_.warning("Retrieve failed (itick={}).", tick.itick);
            }
            // Restarting the grab discards pending results, and the graceful period then makes a
            // following read send the initial triggers again.
            suspend();
            resume();
            ticker_callbacks_->enable_graceful_period();
            return std::nullopt;
        }
        n_failures_ = 0;
        return CameraGrabberData{roof_position_, *result, tick};
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error(fmt::format("[{}] Read error: {}", friendly_name_, e.description()));
    }
}

// A timeout yields an empty optional, which read() counts as a failure. A camera that is not
// grabbing throws instead and bypasses that count.
template <typename T>
std::optional<Pylon::CGrabResultPtr> PylonCameraGrabber<T>::retrieve(int timeout_ms) {
    if (!camera_->IsGrabbing()) throw std::runtime_error(fmt::format("[{}] Not grabbing images.", friendly_name_));
    Pylon::CGrabResultPtr result;
    if (camera_->RetrieveResult(static_cast<unsigned>(timeout_ms), result, Pylon::TimeoutHandling_Return)) return result;
    return std::nullopt;
}

template <typename T>
void PylonCameraGrabber<T>::suspend() {
    try {
        if (camera_->IsGrabbing()) camera_->StopGrabbing();
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error("Camera `" + friendly_name_ + "` grab stop error: " + e.description());
    }
}

template <typename T>
void PylonCameraGrabber<T>::resume() {
    try {
        // Buffer settings are applied only while grabbing is stopped. The output queue holds the
        // initial triggers plus the tick's own result, 5 for 4 triggers, and LatestImages drops
        // the oldest beyond that. No grab loop thread is started, so results arrive only through
        // retrieve().
        if (camera_->IsGrabbing()) return;
        camera_->MaxNumBuffer.SetValue(static_cast<std::int64_t>(max_num_buffer_));
        camera_->OutputQueueSize.SetValue(static_cast<std::int64_t>(n_initial_triggers_ + 1));
        camera_->StartGrabbing(Pylon::GrabStrategy_LatestImages, Pylon::GrabLoop_ProvidedByUser);
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error("Camera `" + friendly_name_ + "` grab start error: " + e.description());
    }
}

template <typename T>
void PylonCameraGrabber<T>::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Ticks queued ahead of this marker are still read normally, because stopping_ is set only
    // after the worker has ended.
    retrieve_queue_.push(RetrieveQueueElement{});
    if (worker_.joinable()) worker_.join();
    // Trigger threads that have not triggered yet give up; one waiting for
    // room in the queue is woken and gives up, one that found room leaves a
    // tick that nobody reads any more. None may touch this grabber once it
    // is gone, so every one of them ends before the camera closes.
    stopping_.store(true);
    const auto release_queued = [this] {
        RetrieveQueueElement element;
        while (retrieve_queue_.try_pop(element)) {
            if (element.gateway != nullptr) element.gateway->release_wait();
        }
    };
    {
        std::unique_lock lock(trigger_threads_mutex_);
        while (trigger_threads_ > 0) {
            // abort() wakes only threads already blocked in push(), and one may enter right after
            // it, hence the repetition every 10 ms. The mutex is released while draining so that
            // finishing threads can count themselves out.
            retrieve_queue_.abort();
            lock.unlock();
            release_queued();
            lock.lock();
            trigger_threads_done_.wait_for(lock, std::chrono::milliseconds(10), [this] { return trigger_threads_ == 0; });
        }
    }
    // The last thread may have queued its tick after the previous drain.
    release_queued();
    std::lock_guard lock(camera_mutex_);
    if (camera_) {
        logger_.debug("Closing camera.");
        if (camera_->IsGrabbing()) camera_->StopGrabbing();
        if (camera_->IsOpen()) camera_->Close();
        // The camera object must be destroyed before the Pylon runtime is terminated below.
        camera_.reset();
    }
    Pylon::PylonTerminate(true);
}

// The member templates are defined in this source file, so a further camera type needs its own
// instantiation here to link.
template class PylonCameraGrabber<Pylon::CBaslerUniversalInstantCamera>;
template class PylonCameraGrabber<Pylon::CBlazeInstantCamera>;

}  // namespace car
