// LeakSanitizer: GLib (behind the video readers these tests use) keeps
// process-lifetime allocations it never frees.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:_dlerror_run\n"; }
