// Construction of the parking-sign modules: the parking-sign module, the
// signpost evidence builder with its package counter and the signpost record
// submitter with its metrics, each at its place in Application::start_up.
#include "car/application.h"

#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "car/communication_sign_post.h"
#include "car/evidence_sign_post.h"
#include "car/parking_sign_module.h"
#include "ensure.h"

namespace car {

// Construction and both frame checks share one config context, so an exception from any of the
// three passes through it. The checks read camera_frames_, so whatever sets those sizes has to run
// before this step.
void Application::construct_parking_sign_module(const RunConfiguration& run_config, const TpuRegistry& tpu_registry) {
    const YAML::Node& config = run_config.config;
    with_config_context(run_config.options.config, "parking_sign_module", [&] {
        parking_sign_module = std::make_shared<ParkingSignModule>(
            config["parking_sign_module"], config["database"], std::filesystem::path(run_config.dirs.resources),
            tpu_registry, run_config.options.debug_video);
        parking_sign_module->check_frames(camera_frames_.front_left);
        parking_sign_module->check_frames(camera_frames_.front_right);
    });
}

void Application::construct_signpost_evidence(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    with_config_context(run_config.options.config, "evidence", [&] {
        // The `database` section is the same one the parking-sign module gets, so a change to it
        // reaches both.
        evidence_signpost = std::make_unique<EvidenceSignPost>(
            config["evidence"], config["database"], run_config.dirs.signpost_evidence,
            run_config.dirs.signpost_evidence_samples, std::filesystem::path(run_config.dirs.resources));
        evidence_signpost->check_frames(camera_frames_.front_left);
        evidence_signpost->check_frames(camera_frames_.front_right);
    });
    // The next statement dereferences the exporter, so it has to be constructed before this step.
    ENSURE(prometheus_exporter);
    // The callback holds a plain pointer without ownership. The exporter must stay alive and at
    // the same address for as long as the evidence builder can call back.
    evidence_signpost->on_new_evidence_package = [pe = &*prometheus_exporter] {
        pe->increase_counter("evidence_sign_post_packages", {});
    };
}

void Application::construct_signpost_submitter(const RunConfiguration& run_config) {
    with_config_context(run_config.options.config, "communication", [&] {
        communication_signpost = std::make_unique<CommunicationSignPost>(run_config.config["communication"]);
    });
    // Metrics are attached to the finished submitter, outside the config context, so an error here
    // is not reported as one of the `communication` section.
    ENSURE(prometheus_exporter);
    setup_communication_prometheus(*communication_signpost, *prometheus_exporter, "signpost");
}

}  // namespace car
