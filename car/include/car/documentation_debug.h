#pragma once
// The documentation debug overlay ("documentation-debug"): each panorama, as
// a private deep copy, gets diagnostic texts about the segment decision (the
// street's direction and the car's, when the car entered the street and the
// parking zones, how long it has been in them, how much of the street it has
// covered) and the tick and frame numbers, for the documentation debug video.
// The panorama that the photo and index recorders hold stays untouched.
//
// Built from the section "documentation" and the resources folder like
// Documentation, with its own renderer and icon. The body of a function node
// with unlimited concurrency. A record without an image (its panorama
// failed) is handed on unchanged.

#include "car/documentation.h"

namespace car {

class DocumentationDebug : public Documentation {
public:
    DocumentationDebug(const YAML::Node& config, const std::filesystem::path& resource_dir);

    DocumentationData operator()(DocumentationData in) const;

private:
    Logger logger_;
};

}  // namespace car
