// Entry of the calibration program.
#include <cstdio>

int main() {
    std::puts("calibration: not built yet.");
    return 1;
}
