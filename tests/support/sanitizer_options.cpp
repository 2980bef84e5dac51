// Default options of the undefined-behaviour sanitizer for every test
// executable: the suppression file of this folder (see there for why each
// entry exists). Options given in UBSAN_OPTIONS are applied on top.
//
// ThreadSanitizer has no defaults here: the tsan test preset gives its options
// (suppression file included) through TSAN_OPTIONS to the test executables and
// the programs they start alike, from that one place.

extern "C" {

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "suppressions=" CAR_TEST_SOURCE_DIR "/tests/support/ubsan.supp";
}

}
