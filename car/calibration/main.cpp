// Entry of the calibration program.
#include "calibration/calibration_application.h"
#include "car/run.h"

int main(int argc, char** argv) { return car::run<car::CalibrationApplication>(argc, argv); }
