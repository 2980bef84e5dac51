// Entry of the in-vehicle program.
#include "car/application.h"
#include "car/run.h"

int main(int argc, char** argv) { return car::run<car::Application>(argc, argv); }
