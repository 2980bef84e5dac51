#include "area_resize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Compiled with -ffp-contract=off (car/CMakeLists.txt): a product and the sum
// it goes into must stay two roundings, as they are in the library.

namespace car {

namespace {

// The weights of one axis. Destination element d is the weighted sum of the
// count[d] source elements from first[d] on, with weights weight[d * taps + t].
// taps is the largest count; the weights past an element's own count are
// zero, and such a step adds +0 to a sum of non-negative terms, which leaves it
// exactly as it was. So every element can run the same number of steps.
struct area_axis {
    int taps = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weight;
    // Each weight four times over, for the four lanes of a pixel of three
    // channels (pixel_sums).
    std::vector<float> weight4;
};

// Destination element d covers the source interval [d * scale, (d + 1) * scale)
// clipped to the source: the pixels it covers wholly weigh 1 / width of the
// cell, a pixel it covers in part at either end weighs the part covered (when
// more than 1e-3) / width, in double, each weight then rounded to float.
area_axis make_axis(int src_size, int dst_size, double scale, bool lanes4) {
    area_axis axis;
    axis.first.resize(dst_size);
    axis.count.resize(dst_size);
    std::vector<float> flat;
    flat.reserve(static_cast<std::size_t>(src_size) + 2 * static_cast<std::size_t>(dst_size));
    for (int d = 0; d < dst_size; ++d) {
        const double f1 = d * scale;
        const double f2 = f1 + scale;
        const double cell = std::min(scale, src_size - f1);
        const int s2 = std::min(static_cast<int>(std::floor(f2)), src_size - 1);
        const int s1 = std::min(static_cast<int>(std::ceil(f1)), s2);
        const std::size_t begin = flat.size();
        axis.first[d] = s1;
        if (s1 - f1 > 1e-3) {
            axis.first[d] = s1 - 1;
            flat.push_back(static_cast<float>((s1 - f1) / cell));
        }
        for (int s = s1; s < s2; ++s) flat.push_back(static_cast<float>(1.0 / cell));
        if (f2 - s2 > 1e-3) flat.push_back(static_cast<float>(std::min(std::min(f2 - s2, 1.0), cell) / cell));
        axis.count[d] = static_cast<int>(flat.size() - begin);
        axis.taps = std::max(axis.taps, axis.count[d]);
    }
    axis.weight.assign(static_cast<std::size_t>(dst_size) * axis.taps, 0.0f);
    std::size_t k = 0;
    for (int d = 0; d < dst_size; ++d)
        for (int t = 0; t < axis.count[d]; ++t) axis.weight[static_cast<std::size_t>(d) * axis.taps + t] = flat[k++];
    if (lanes4) {
        axis.weight4.resize(axis.weight.size() * 4);
        for (std::size_t i = 0; i < axis.weight.size(); ++i)
            std::fill_n(axis.weight4.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, axis.weight[i]);
    }
    return axis;
}

// Blocks of this many elements, written so that the compiler turns each block
// into vector instructions; the buffers below are padded to whole blocks.
constexpr int block = 16;

int whole_blocks(int n) {
    return (n + block - 1) / block * block;
}

// row[i] = src[i] for i < n.
void widen_row(const std::uint8_t* __restrict src, float* __restrict row, int n) {
    int i = 0;
    for (; i + block <= n; i += block)
        for (int k = 0; k < block; ++k) row[i + k] = static_cast<float>(static_cast<int>(src[i + k]));
    for (; i < n; ++i) row[i] = src[i];
}

// Source rows summed in one pass: each weight is loaded once for all of them,
// and their sums are independent chains of additions. (The loops over them
// are unrolled so that the sums stay in registers.)
constexpr int rows_per_pass = 4;

// The sum of one destination element of one channel.
struct channel_sum {
    float v = 0.0f;

    void add(const float* p, const float* w) { v += *p * *w; }
    void store(float* out) const { *out = v; }
};

// Four lanes of one pixel of three channels: the channels' sums in lanes 0 to
// 2, lane 3 a by-product never read (it takes the next pixel's first channel).
struct pixel_sums {
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    void add(const float* p, const float* w) {
        for (int c = 0; c < 4; ++c) v[c] += p[c] * w[c];
    }
    // Writes lanes 0 to 3 at out; the next pixel's store overwrites lane 3.
    void store(float* out) const {
        for (int c = 0; c < 4; ++c) out[c] = v[c];
    }
};

// The horizontal sums of rows_per_pass source rows (row[r] into line[r]),
// two destination pixels at a time, 2 * rows_per_pass chains, each weight
// loaded once for all rows. Sums is channel_sum (cn 1, weights of x.weight)
// or pixel_sums (cn 3, the four-lane weights of x.weight4).
template <typename Sums, int cn>
void sum_rows(const float* const* row, const area_axis& x, float* const* line) {
    constexpr int R = rows_per_pass;
    constexpr int lanes = cn == 1 ? 1 : 4;
    const float* weights = cn == 1 ? x.weight.data() : x.weight4.data();
    const int n = static_cast<int>(x.first.size());
    const int taps = x.taps;
    const int* first = x.first.data();
    int d = 0;
    for (; d + 2 <= n; d += 2) {
        const int f0 = cn * first[d];
        const int f1 = cn * first[d + 1];
        const float* w0 = weights + static_cast<std::size_t>(d) * taps * lanes;
        const float* w1 = w0 + taps * lanes;
        Sums a[R];
        Sums b[R];
        for (int t = 0; t < taps; ++t) {
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) a[r].add(row[r] + f0 + cn * t, w0 + lanes * t);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) b[r].add(row[r] + f1 + cn * t, w1 + lanes * t);
        }
        for (int r = 0; r < R; ++r) {
            a[r].store(line[r] + cn * d);
            b[r].store(line[r] + cn * d + cn);
        }
    }
    for (; d < n; ++d) {
        const int f = cn * first[d];
        const float* w = weights + static_cast<std::size_t>(d) * taps * lanes;
        Sums a[R];
        for (int t = 0; t < taps; ++t) {
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) a[r].add(row[r] + f + cn * t, w + lanes * t);
        }
        for (int r = 0; r < R; ++r) a[r].store(line[r] + cn * d);
    }
}

// sum = beta * line (first source row of a destination row) or
// sum += beta * line, over n elements (a whole number of blocks).
void start_sum(float* __restrict sum, const float* __restrict line, float beta, int n) {
    for (int i = 0; i < n; i += block)
        for (int k = 0; k < block; ++k) sum[i + k] = beta * line[i + k];
}

void add_to_sum(float* __restrict sum, const float* __restrict line, float beta, int n) {
    for (int i = 0; i < n; i += block)
        for (int k = 0; k < block; ++k) sum[i + k] += beta * line[i + k];
}

// Rounded to nearest, halves to even, and saturated to 0..255. Limiting to
// [0, 255] first gives the same byte; adding and taking off 1.5 * 2^23 then
// rounds in the current (nearest-even) mode, exactly for these magnitudes.
constexpr float round_shift = 12582912.0f;

std::uint8_t to_byte(float v) {
    const float r = (std::min(std::max(v, 0.0f), 255.0f) + round_shift) - round_shift;
    return static_cast<std::uint8_t>(static_cast<int>(r));
}

// The same for n elements, a block at a time in steps the compiler vectorises.
void store_row(const float* __restrict sum, std::uint8_t* __restrict out, int n) {
    int i = 0;
    for (; i + block <= n; i += block) {
        float v[block];
        for (int k = 0; k < block; ++k) v[k] = std::max(sum[i + k], 0.0f);
        for (int k = 0; k < block; ++k) v[k] = std::min(v[k], 255.0f);
        for (int k = 0; k < block; ++k) v[k] = (v[k] + round_shift) - round_shift;
        for (int k = 0; k < block; ++k) out[i + k] = static_cast<std::uint8_t>(static_cast<int>(v[k]));
    }
    for (; i < n; ++i) out[i] = to_byte(sum[i]);
}

bool every_element_has_taps(const area_axis& axis) {
    return std::all_of(axis.count.begin(), axis.count.end(), [](int c) { return c > 0; });
}

// The resize of src to dsize with the weights x (across) and y (down).
cv::Mat area_resize(const cv::Mat& src, cv::Size dsize, const area_axis& x, const area_axis& y) {
    const int cn = src.channels();
    const int width = dsize.width * cn;
    const int padded = whole_blocks(width + 1);
    const std::size_t row_bytes = static_cast<std::size_t>(src.cols) * cn;
    // Source rows as floats, each followed by zeros for the steps of zero
    // weight past the last pixel (and lane 3 of the last one), and their
    // horizontal sums, for rows_per_pass consecutive source rows from
    // lines_from on (past the last row, the last row again): the destination
    // rows take the source rows in order, a row at a boundary twice.
    constexpr int R = rows_per_pass;
    const std::size_t row_size = static_cast<std::size_t>(src.cols + x.taps) * cn + 1;
    std::vector<float> rows(R * row_size, 0.0f);
    std::vector<float> lines(R * static_cast<std::size_t>(padded), 0.0f);
    std::vector<float> sum(padded, 0.0f);
    const float* row[R];
    float* line[R];
    for (int r = 0; r < R; ++r) {
        row[r] = rows.data() + r * row_size;
        line[r] = lines.data() + r * static_cast<std::size_t>(padded);
    }
    int lines_from = -R - 1;
    cv::Mat dst(dsize, src.type());
    for (int dy = 0; dy < dsize.height; ++dy) {
        for (int t = 0; t < y.count[dy]; ++t) {
            const int sy = y.first[dy] + t;
            if (sy < lines_from || sy >= lines_from + R) {
                for (int r = 0; r < R; ++r)
                    widen_row(src.ptr<std::uint8_t>(std::min(sy + r, src.rows - 1)), rows.data() + r * row_size,
                              src.cols * cn);
                // The next rows on their way into the cache while these are summed.
                for (int next = sy + R; next < std::min(sy + 2 * R, src.rows); ++next) {
                    const char* p = src.ptr<char>(next);
                    for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(p + b);
                }
                if (cn == 1)
                    sum_rows<channel_sum, 1>(row, x, line);
                else
                    sum_rows<pixel_sums, 3>(row, x, line);
                lines_from = sy;
            }
            const float* const sums = line[sy - lines_from];
            const float beta = y.weight[static_cast<std::size_t>(dy) * y.taps + t];
            if (t == 0)
                start_sum(sum.data(), sums, beta, padded);
            else
                add_to_sum(sum.data(), sums, beta, padded);
        }
        store_row(sum.data(), dst.ptr<std::uint8_t>(dy), width);
    }
    return dst;
}

}  // namespace

bool area_downscale_8u(const cv::Mat& src, cv::Mat& dst, cv::Size dsize, double fx, double fy) {
    if (src.dims != 2 || src.empty() || (src.type() != CV_8UC1 && src.type() != CV_8UC3)) return false;
    const cv::Size ssize = src.size();
    // The library's reading of the arguments: a destination size gives the
    // factors as its ratio to the source size, else the factors give the size.
    double inv_x = fx;
    double inv_y = fy;
    if (dsize.empty()) {
        if (!(fx > 0.0) || !(fy > 0.0)) return false;
        dsize = cv::Size(cv::saturate_cast<int>(ssize.width * fx), cv::saturate_cast<int>(ssize.height * fy));
        if (dsize.empty()) return false;
    } else {
        inv_x = static_cast<double>(dsize.width) / ssize.width;
        inv_y = static_cast<double>(dsize.height) / ssize.height;
    }
    if (dsize == ssize) return false;  // a copy
    if (inv_x < DBL_EPSILON || inv_y < DBL_EPSILON) {
        inv_x = static_cast<double>(dsize.width) / ssize.width;
        inv_y = static_cast<double>(dsize.height) / ssize.height;
    }
    // The size the resize proper derives again from the factors.
    if (cv::Size(cv::saturate_cast<int>(ssize.width * inv_x), cv::saturate_cast<int>(ssize.height * inv_y)) != dsize)
        return false;
    const double scale_x = 1.0 / inv_x;
    const double scale_y = 1.0 / inv_y;
    if (!(scale_x >= 1.0 && scale_y >= 1.0)) return false;
    const bool whole = std::abs(scale_x - cv::saturate_cast<int>(scale_x)) < DBL_EPSILON &&
                       std::abs(scale_y - cv::saturate_cast<int>(scale_y)) < DBL_EPSILON;
    if (whole) return false;
    const area_axis x = make_axis(ssize.width, dsize.width, scale_x, src.channels() == 3);
    const area_axis y = make_axis(ssize.height, dsize.height, scale_y, false);
    // Not seen with factors of at least 1; left to the library all the same.
    if (!every_element_has_taps(x) || !every_element_has_taps(y)) return false;
    dst = area_resize(src, dsize, x, y);
    return true;
}

}  // namespace car
