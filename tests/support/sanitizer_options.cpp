// Default options of the sanitizer runtimes for every test executable: the
// suppression files of this folder (see there for why each entry exists).
// Options given in UBSAN_OPTIONS or TSAN_OPTIONS are applied on top.

extern "C" {

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "suppressions=" CAR_TEST_SOURCE_DIR "/tests/support/ubsan.supp";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "suppressions=" CAR_TEST_SOURCE_DIR "/tests/support/tsan.supp";
}

}
