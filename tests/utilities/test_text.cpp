// Digests, Base64, plate edit distance and the small numeric helpers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "misc.h"
#include "support/test_env.h"

namespace car {
namespace {

// What the system's sha256sum prints for the file.
std::string sha256sum_command(const std::filesystem::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // Failures return a text that can equal no digest, so the comparison in the test fails and
    // shows the cause.
    if (pipe == nullptr) return "popen failed";
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // The command prints the digest first and the file name after it; 64 characters are the
    // hexadecimal form of 32 bytes.
    return read ? std::string(line).substr(0, 64) : "no output";
}

TEST(Sha256, KnownVectorsEqualTheSha256sumCommand) {
    struct Case {
        std::string name;
        std::string data;
    };
    std::string mebibyte(1 << 20, '\0');
    // A reproducible pattern with values 0 to 250. It repeats every 251 bytes, which does not line
    // up with SHA-256's 64-byte blocks, so swapped or repeated blocks would change the digest.
    for (std::size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>((i * 7919u) % 251u);
    test::TempDir dir;
    for (const auto& c : std::vector<Case>{{"empty", ""}, {"abc", "abc"}, {"one MiB", mebibyte}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "data";
        {
            // The inner scope closes the stream, so the data is in the file before both digests
            // are taken from it.
            std::ofstream out(path, std::ios::binary);
            out << c.data;
        }
        const auto digest = sha256sum(read_binary_file(path));
        EXPECT_EQ(digest, sha256sum_command(path));
        EXPECT_EQ(digest.size(), 64u);
        // Only lower-case digits are allowed, the form in which the command prints them.
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // The published FIPS 180-4 digests.
    EXPECT_EQ(sha256sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheRfc4648Vectors) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::string text;
    };
    // One byte left over gives two characters and "==", two bytes give three and "=". The bytes fb
    // ff fe split into the six-bit values 62, 63, 63, 62, which yields "+//+" and fixes the
    // standard alphabet rather than the URL one.
    for (const auto& c : std::vector<Case>{{bytes_of(""), ""},
                                           {bytes_of("f"), "Zg=="},
                                           {bytes_of("fo"), "Zm8="},
                                           {bytes_of("foo"), "Zm9v"},
                                           {bytes_of("foob"), "Zm9vYg=="},
                                           {bytes_of("fooba"), "Zm9vYmE="},
                                           {bytes_of("foobar"), "Zm9vYmFy"},
                                           {{0xfb, 0xff, 0xfe}, "+//+"},
                                           {bytes_of("user:pass"), "dXNlcjpwYXNz"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.data), c.text);
        EXPECT_EQ(base64_decode(c.text), c.data);
    }
}

TEST(Base64, DecodingDropsPaddingAndShortGroups) {
    struct Case {
        std::string text;
        std::vector<std::uint8_t> data;
    };
    // Each character carries six bits and only whole bytes are returned: "Zm9vY" has 30 bits, so
    // three bytes come out and six bits are dropped, and "Z" alone gives nothing. Padding is
    // removed only at the end. Inside the text "=" counts as zero bits: "Z=8" is 011001 000000
    // 111100, which gives 0x64 and 0x0f.
    for (const auto& c : std::vector<Case>{{"Zg", bytes_of("f")},
                                           {"Zm8", bytes_of("fo")},
                                           {"Z", {}},
                                           {"Zm9vY", bytes_of("foo")},
                                           {"Zg====", bytes_of("f")},
                                           {"Z=8=", {0x64, 0x0f}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text), c.data);
    }
    // Line breaks and blanks are not skipped: a character outside the alphabet raises, as do bytes
    // above 0x7f.
    for (const std::string text : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9v*mFy", "\xc3\xa9"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(base64_decode(text), boost::archive::iterators::dataflow_exception);
    }
}

TEST(EditDistance, CountsByteEdits) {
    struct Case {
        std::string a, b;
        int distance;
    };
    // Swapping two neighbours costs two substitutions, as in 2345 and 2354. Letter case counts,
    // and so do single bytes: the two-byte character against "Z" needs one substitution and one
    // deletion.
    for (const auto& c : std::vector<Case>{{"", "", 0},
                                           {"", "ABC", 3},
                                           {"ABC", "", 3},
                                           {"1AB2345", "1AB2345", 0},
                                           {"1AB2345", "1AB2354", 2},
                                           {"1AB2345", "1AB2346", 1},
                                           {"1AB2345", "1AB234", 1},
                                           {"1AB2345", "X1AB2345", 1},
                                           {"abc", "ABC", 3},
                                           {"kitten", "sitting", 3},
                                           {"\xc5\xbd", "Z", 2}}) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance);
        // The distance must be the same in both directions, also when one text is empty or
        // shorter.
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance);
    }
}

TEST(Numbers, ModuloAnglesAndClamping) {
    constexpr double pi = std::numbers::pi;
    // std::fmod keeps the sign of the dividend and would give -1 here, so a negative remainder
    // needs the modulus added. For -7.5 and 2 the remainder is -1.5, which becomes 0.5.
    EXPECT_DOUBLE_EQ(non_negative_modulo(-1.0, 360.0), 359.0);
    EXPECT_DOUBLE_EQ(non_negative_modulo(370.0, 360.0), 10.0);
    EXPECT_DOUBLE_EQ(non_negative_modulo(-7.5, 2.0), 0.5);
    EXPECT_DOUBLE_EQ(non_negative_modulo(720.0, 360.0), 0.0);
    // Both conversions also normalise to one turn: -90 degrees is 270 degrees, that is 3 * pi / 2,
    // and a full turn becomes 0.
    EXPECT_DOUBLE_EQ(degrees_to_radians(-90.0), 3.0 * pi / 2.0);
    EXPECT_DOUBLE_EQ(degrees_to_radians(180.0), pi);
    EXPECT_DOUBLE_EQ(degrees_to_radians(360.0), 0.0);
    EXPECT_DOUBLE_EQ(radians_to_degrees(-pi / 2.0), 270.0);
    EXPECT_DOUBLE_EQ(radians_to_degrees(2.0 * pi), 0.0);
    EXPECT_DOUBLE_EQ(radians_to_degrees(pi / 4.0), 45.0);
    EXPECT_EQ(clamp_0_1(-0.5), 0.0);
    EXPECT_EQ(clamp_0_1(0.25), 0.25);
    EXPECT_EQ(clamp_0_1(1.5), 1.0);
    // NaN passes through the clamp and is not turned into a limit, so callers have to expect it.
    EXPECT_TRUE(std::isnan(clamp_0_1(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(points_equal(point_t(14.4, 50.1), point_t(14.4, 50.1)));
    // The next representable double already counts as different: the comparison has no tolerance.
    EXPECT_FALSE(points_equal(point_t(14.4, 50.1), point_t(14.4, std::nextafter(50.1, 51.0))));
    EXPECT_FALSE(points_equal(point_t(14.4, 50.1), point_t(50.1, 14.4)));
}

TEST(Numbers, ReverseBitOrder) {
    struct Case {
        std::uint8_t in, out;
    };
    // 0x16 is 00010110 in binary; read backwards it is 01101000, which is 0x68.
    for (const auto& c : std::vector<Case>{{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0x16, 0x68}, {0xff, 0xff}, {0xf0, 0x0f}}) {
        // The cast prints the input as a number; a std::uint8_t would appear as a character.
        EXPECT_EQ(reverse(c.in), c.out) << int(c.in);
        EXPECT_EQ(reverse(reverse(c.in)), c.in);
    }
}

TEST(ThreadId, IsTheDecimalThreadHandle) {
    const auto id = this_thread_id();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    // The text is the pthread handle as an unsigned number, not the kernel's thread id.
    EXPECT_EQ(id, std::to_string(static_cast<unsigned long>(::pthread_self())));
}

TEST(LogExcerpt, ShortTextStaysLongTextIsCutAtACharacterWithItsSize) {
    struct Case {
        std::string name;
        std::string text;
        std::string excerpt;
    };
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    const std::string ellipsis = "\xE2\x80\xA6";
    const auto a = [](std::size_t n) { return std::string(n, 'a'); };
    // The limit is 1024 bytes, not characters, and the size in brackets is that of the whole text.
    // In the two-byte case a cut at 1024 would split the character that starts at byte 1023, so
    // the excerpt keeps 1023 bytes and reports 1023 + 2 + 2 = 1027.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"exactly the limit", a(1024), a(1024)},
        {"one byte over", a(1024) + "b", a(1024) + ellipsis + " (1025 bytes)"},
        {"five MiB", a(5 << 20), a(1024) + ellipsis + " (5242880 bytes)"},
        {"two-byte character across the cut", a(1023) + e_acute + "zz", a(1023) + ellipsis + " (1027 bytes)"},
        {"three-byte character across the cut", a(1022) + euro + "z", a(1022) + ellipsis + " (1026 bytes)"},
        {"character ending at the cut", a(1022) + e_acute + "z", a(1022) + e_acute + ellipsis + " (1025 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_excerpt(c.text), c.excerpt);
    }
    // Three bytes hold one whole two-byte character and half of the next, and the half is dropped.
    EXPECT_EQ(utf8_prefix(e_acute + e_acute, 3), e_acute);
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
}

TEST(ForeignJson, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
    const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // Two levels give {"a":{"a":1}}: n opening parts, one scalar and n closing braces.
    const auto objects = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += R"({"a":)";
        text += "1";
        return text + std::string(n, '}');
    };
    struct Case {
        std::string name;
        std::string text;
        bool refused;
    };
    // 64 levels pass and 65 are refused, with arrays and objects counted alike. Brackets inside a
    // string do not count, so the scan has to follow quotes and know that an escaped quote does
    // not end the string.
    const std::vector<Case> cases = {
        {"scalar", "17", false},
        {"64 arrays", arrays(64), false},
        {"65 arrays", arrays(65), true},
        {"64 objects", objects(64), false},
        {"65 objects", objects(65), true},
        {"100000 arrays", arrays(100000), true},
        {"brackets inside a string", "[\"" + std::string(200, '[') + "\"]", false},
        {"escaped quote, then brackets in the string", R"(["\")" + std::string(200, '{') + "\"]", false},
        {"deep inside a key's value", R"({"go_to_garage":)" + arrays(100) + "}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_nesting_exceeds(c.text), c.refused);
        // With false as the second argument a refusal comes back as a discarded value; without it
        // the same text raises parse_error, so a caller of the first form has to check
        // is_discarded.
        EXPECT_EQ(parse_foreign_json(c.text, false).is_discarded(), c.refused);
        if (c.refused) {
            EXPECT_THROW(parse_foreign_json(c.text), nlohmann::json::parse_error);
        } else {
            // Text within the limit must give the same value as the library's own parser.
            EXPECT_EQ(parse_foreign_json(c.text), nlohmann::json::parse(c.text));
        }
    }
}

}  // namespace
}  // namespace car
