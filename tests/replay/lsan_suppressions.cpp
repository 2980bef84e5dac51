// GLib allocates its type system once when GStreamer is loaded (behind
// OpenCV's video writer) and never frees it. This keeps the leak checker
// from reporting that library allocation; our code never calls GLib itself.
// The C library keeps the text of a failed symbol lookup (made by the codec
// libraries when they load) per thread and loses it when that thread ends.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:_dlerror_run\n"; }
