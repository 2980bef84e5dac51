#pragma once
// Tensors of the accelerator inference layer.
//
// A tensor owns its elements (row-major, last dimension fastest) and its
// shape; a model run takes and returns them by name in a tensor_dict_t. Only
// unsigned 8-bit (model inputs) and 32-bit float (model outputs) elements
// exist. extract<T>() copies the elements out and throws std::runtime_error
// when T is not the tensor's element type. Tensors are plain values: copy
// them freely, share them between threads only for reading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace nuvex {

enum class element_type { uint8, float32 };

class tensor {
public:
    // Both throw std::invalid_argument when the element count is not the
    // product of the shape's dimensions or a dimension is negative.
    tensor(std::vector<std::uint8_t> data, std::vector<std::int64_t> shape);
    tensor(const std::vector<float>& data, std::vector<std::int64_t> shape);

    element_type type() const { return type_; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::size_t size_bytes() const { return bytes_.size(); }

    // The elements as T (std::uint8_t or float).
    template <typename T>
    std::vector<T> extract() const;

private:
    element_type type_;
    std::vector<std::int64_t> shape_;
    std::vector<std::uint8_t> bytes_;
};

extern template std::vector<std::uint8_t> tensor::extract<std::uint8_t>() const;
extern template std::vector<float> tensor::extract<float>() const;

// Tensors of one model run, by tensor name.
using tensor_dict_t = std::unordered_map<std::string, tensor>;

}  // namespace nuvex
