#pragma once
// A camera stream recorded over "n_files" video files written in parallel.
//
// Record k of the stream goes to part k mod n as its frame k / n; each part
// is a VideoRecorder<T> run by a serial node of the recorder's own graph, so
// up to n frames are encoded at once. At the start of every cycle (each n-th
// record) the caller waits until the previous cycle is written, which bounds
// the frames held to n (and the wait to the parts' own bounds, since a
// GStreamer part's write never waits for ever); a write error of a part is
// raised there, and at every later cycle. A part's node keeps its error
// instead of throwing it, so the own graph is never cancelled: every part
// gets and reports its frames. The files are complete once the recorder is
// closed or destroyed.
//
// Keys: "n_files" (int, optional, default 1, at least 1) and those of
// VideoRecorder, shared by every part. Called by one thread at a time (a
// serial node fed in tick order). Includes the oneTBB flow graph.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "car/recording_guard.h"
#include "car/video_recorder.h"
#include "ensure.h"
#include "flow_graph.h"
#include "logger.h"

namespace car {

template <typename T>
class MultiVideoRecorder {
public:
    MultiVideoRecorder(const YAML::Node& config, const std::filesystem::path& record_dir,
                       const std::filesystem::path& file_name, int type = CV_8UC3)
        : logger_("MultiVideoRecorder"),
          file_name_(file_name),
          n_files_(read_n_files(config)),
          itick_(0),
          errors_(static_cast<std::size_t>(n_files_)) {
        for (int i = 0; i < n_files_; ++i) {
            auto recorder = std::make_shared<VideoRecorder<T>>(config, record_dir,
                                                               split_number_file_name(n_files_, file_name_, i), type);
            auto node = graph_.node<NodeType>(
                1, [part = recorder.get(), error = &errors_[static_cast<std::size_t>(i)]](const T& in) {
                    try {
                        return (*part)(in);
                    } catch (...) {
                        if (!*error) *error = std::current_exception();
                        return 0;
                    }
                });
            recorders_.push_back(std::move(recorder));
            recorder_nodes_.push_back(std::move(node));
        }
    }

    MultiVideoRecorder(const MultiVideoRecorder&) = delete;
    MultiVideoRecorder& operator=(const MultiVideoRecorder&) = delete;

    // Hands in to its part's node and returns 0 before the frame is written.
    int operator()(const T& in) {
        const auto inode = static_cast<std::size_t>(itick_ % n_files_);
        ++itick_;
        if (inode == 0) {
            graph_.wait_for_all();
            for (const auto& error : errors_) {
                if (error) std::rethrow_exception(error);
            }
        }
        recorder_nodes_[inode]->try_put(in);
        return 0;
    }

    // Waits for the writes in flight, then finishes every part file, side by
    // side, each even when another fails; raises their errors as one
    // (combined_error: every part that failed, with its reason), once. Later
    // records raise.
    void close() {
        std::vector<std::exception_ptr> errors;
        try {
            graph_.wait_for_all();
        } catch (...) {
            errors.push_back(std::current_exception());
        }
        // Raised once: a second close raises nothing more.
        for (auto& error : errors_) errors.push_back(std::exchange(error, nullptr));
        std::vector<std::function<void()>> closes;
        for (const auto& recorder : recorders_) closes.emplace_back([part = recorder.get()] { part->close(); });
        for (auto& error : run_side_by_side(closes)) errors.push_back(std::move(error));
        if (const auto error = combined_error(errors)) std::rethrow_exception(error);
    }

    // Waits for the writes in flight, then finishes every part file (an
    // error there is logged by the part); after close() only the nodes go.
    ~MultiVideoRecorder() {
        try {
            graph_.wait_for_all();
        } catch (const std::exception& e) {
            logger_.error("A write of `{}` failed: {}", file_name_.string(), std::string(e.what()));
        }
        recorder_nodes_.clear();
    }

private:
    using NodeType = tbb::flow::function_node<T, int, tbb::flow::queueing>;

    Logger logger_;
    std::filesystem::path file_name_;
    int n_files_;
    long itick_;
    std::vector<std::shared_ptr<VideoRecorder<T>>> recorders_;
    // The first write error of each part, set by the part's node; read after
    // the own graph's wait.
    std::vector<std::exception_ptr> errors_;
    std::vector<std::shared_ptr<NodeType>> recorder_nodes_;
    FlowGraph graph_;
};

}  // namespace car
