// Entry of the in-vehicle program.
#include "car/application.h"
#include "car/ram_manager.h"
#include "car/run.h"

int main(int argc, char** argv) {
    // Before any thread or frame exists (see configure_allocator for the figures).
    car::configure_allocator();
    return car::run<car::Application>(argc, argv);
}
