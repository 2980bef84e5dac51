/*
 * Converts bytes to padded base64 text and back, using Boost's iterators to regroup 8-bit and
 * 6-bit units.
 */
#include "base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace car {

std::string base64_encode(const std::vector<std::uint8_t>& data) {
    using namespace boost::archive::iterators;
    using encoder = base64_from_binary<transform_width<const std::uint8_t*, 6, 8>>;
    const std::uint8_t* first = data.data();
    std::string out(encoder(first), encoder(first + data.size()));
    // The iterators add no padding: 4 bytes give 6 characters, so (3 - 4 % 3) % 3 = 2 signs
    // follow. The outer % 3 turns 3 into 0 for whole groups.
    out.append((3 - data.size() % 3) % 3, '=');
    return out;
}

std::vector<std::uint8_t> base64_decode(const std::string& b64data) {
    using namespace boost::archive::iterators;
    using decoder = transform_width<binary_from_base64<const char*>, 8, 6>;
    // "Zg==" shrinks to length 2 here, so 2 * 6 / 8 = 1 byte.
    std::size_t length = b64data.size();
    while (length > 0 && b64data[length - 1] == '=') --length;
    // Only whole bytes: the bits of a last, short group are dropped.
    const std::size_t bytes = length * 6 / 8;
    std::vector<std::uint8_t> out;
    out.reserve(bytes);
    decoder it(b64data.data());
    for (std::size_t i = 0; i < bytes; ++i, ++it) out.push_back(static_cast<std::uint8_t>(*it));
    return out;
}

}  // namespace car
