// Entry of the in-vehicle program.
#include <cstdio>

int main() {
    std::puts("car: the application frame is not built yet.");
    return 1;
}
