#pragma once
// The scripted inference backend: an accelerator backend that answers every
// model of the car from an inference script instead of a trained network, so
// that a replay of a generated recording runs detection, plate reading,
// tracking and position as a real drive does.
//
// It is chosen from outside the car: when the environment variable
// NUVEX_SCRIPT names a script file at the first use of the inference layer,
// this backend is installed in place of the built-in one (nuvex/backend.h);
// `car` itself has no option for it. Without --mock-tpu the car then finds the
// script's accelerators and loads its models onto them.
//
// The script (JSON, written by the recording generator beside the recording)
// holds:
//   "tpu_paths": the accelerator paths to list;
//   "models": model role by model path as the configuration gives it,
//     relative to the resources folder ("detector", "plate_corners",
//     "plate_reader", "image_quality", "parking_sign"); a model file whose
//     path ends with one of them plays that role, any other is refused at
//     load;
//   "detectors": the roof position ("FL", "FR") of the detector loaded on each
//     accelerator path;
//   "detection_slots": detections per detector answer;
//   "number_of_strips": time steps of a plate reading;
//   "plates": the plate texts, indexed by the code drawn on each plate;
//   "detections": by roof position and tick number (as text), the list of
//     detections, each [class, score, top, left, bottom, right] with the box
//     normalised to the detector's input;
//   "signs" (optional): by roof position ("FL", "FC", "FR") and tick number,
//     the parking signs, each [class, score, top, left, bottom, right] with
//     the box normalised to the parking-sign model's crop of the frame (at
//     most 10 a tick).
//
// Answers (marks: nuvex/scripted_marks.h):
//   detector: the tick read from the tick band of its input, and that tick's
//     detections of the detector's side (none when the band is unreadable);
//   plate corners: the white plate rectangle found in the crop, probability
//     0.95 (0.05 and no corners when there is none);
//   plate reader: the text of the plate code read from the straightened plate,
//     one character per step followed by a blank step (all blanks when the
//     code is unreadable or unknown);
//   image quality: blur, darkness and IR-cut scores of 0.05;
//   parking sign: the tick and camera read from the band and camera mark of
//     its input, and that tick's signs of that camera (none when the marks
//     are unreadable or the script lists none).
//
// Thread-safe: answers depend only on the script (read once) and the inputs.

#include <filesystem>
#include <memory>

#include "nuvex/backend.h"

namespace nuvex {

// Reads the script; throws std::runtime_error naming the file and what is
// wrong with it.
std::shared_ptr<backend> make_scripted_backend(const std::filesystem::path& script);

}  // namespace nuvex
