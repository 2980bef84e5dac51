// The oneTBB that the graph runs on: under ThreadSanitizer it must be a build
// instrumented for the sanitizer, or the ordering that the library gives the
// graph's tasks is invisible and every hand-over between node bodies looks
// like a race.

#include <link.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/version.h>

namespace car::test {
namespace {

struct LoadedLibrary {
    std::string path;
    std::vector<std::string> needed;  // the DT_NEEDED entries of its dynamic section
};

// The loaded shared object whose file name starts with `prefix`, if any.
std::optional<LoadedLibrary> loaded_library(const char* prefix) {
    struct Search {
        const char* prefix;
        std::optional<LoadedLibrary> found;
    } search{prefix, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            const char* name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
            name = name ? name + 1 : info->dlpi_name;
            if (!name || std::strncmp(name, s.prefix, std::strlen(s.prefix)) != 0) return 0;
            LoadedLibrary lib{info->dlpi_name, {}};
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
                const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                const char* strtab = nullptr;
                for (const auto* d = dyn; d->d_tag != DT_NULL; ++d) {
                    if (d->d_tag != DT_STRTAB) continue;
                    // The loader relocates the entry in place on this platform;
                    // an unrelocated one is an offset from the load address.
                    auto address = d->d_un.d_ptr;
                    if (address < info->dlpi_addr) address += info->dlpi_addr;
                    strtab = reinterpret_cast<const char*>(address);
                }
                for (const auto* d = dyn; strtab && d->d_tag != DT_NULL; ++d) {
                    if (d->d_tag == DT_NEEDED) lib.needed.emplace_back(strtab + d->d_un.d_val);
                }
            }
            s.found = std::move(lib);
            return 1;
        },
        &search);
    return search.found;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool program_has_thread_sanitizer = true;
#else
constexpr bool program_has_thread_sanitizer = false;
#endif

TEST(GraphLibrary, IsInstrumentedForThreadSanitizerExactlyWhenTheProgramIs) {
    // A call into the library, so that it is loaded whatever the linker kept.
    ASSERT_GT(TBB_runtime_interface_version(), 0);
    const auto tbb = loaded_library("libtbb.so");
    ASSERT_TRUE(tbb.has_value()) << "libtbb is not loaded";
    bool needs_tsan = false;
    for (const auto& n : tbb->needed) needs_tsan = needs_tsan || n.rfind("libtsan.so", 0) == 0;
    EXPECT_EQ(needs_tsan, program_has_thread_sanitizer)
        << tbb->path << (needs_tsan ? " is" : " is not") << " built with ThreadSanitizer"
        << (program_has_thread_sanitizer ? "; build it with scripts/tsan-tbb.sh and configure the tsan preset" : "");
}

}  // namespace
}  // namespace car::test
