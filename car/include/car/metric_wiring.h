#pragma once
// The application's connections of a module's metric hooks to the exporter.
// Each function installs the module's callbacks, which hold a pointer to the
// exporter (it outlives every module) and run on the module's own threads.
// Called on the main thread during start-up, before the graph runs.

#include <memory>

namespace car {

class GpsBase;
class Prometheus;

// The receiver's readings to the twelve "gps_data_*" gauges (latitude and
// longitude 0 without a position, the heading in degrees in [0, 360)) and its
// identity to "gps_info" (value 0, the nine identity strings as labels); live
// receiver and replay alike.
void setup_gps_prometheus(std::unique_ptr<GpsBase>& gps, Prometheus& pe);

}  // namespace car
