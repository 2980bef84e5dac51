#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks), used for
// the HTTP Basic authorization value. Pure functions, callable from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace car {

std::string base64_encode(const std::vector<std::uint8_t>& data);

// Trailing "=" are dropped, then n characters give floor(6n/8) bytes. A
// character outside the alphabet (white space included) raises
// boost::archive::iterators::dataflow_exception.
std::vector<std::uint8_t> base64_decode(const std::string& b64data);

}  // namespace car
