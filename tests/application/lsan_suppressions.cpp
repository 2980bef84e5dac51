// The test process writes videos through GStreamer (a recording to replay);
// GLib's block from its library constructor is not a leak of ours (see
// tests/support/lsan.supp).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
