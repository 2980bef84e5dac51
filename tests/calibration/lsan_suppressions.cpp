// The viewer's window toolkit and the libraries beneath it (GLib, D-Bus,
// fontconfig) keep process-lifetime allocations they never free; they are not
// leaks of ours (see tests/support/lsan.supp for the programs the tests start).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libdbus-1.so\nleak:libfontconfig.so\nleak:_dlerror_run\n";
}
