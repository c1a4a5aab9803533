// This file is compiled with -ffp-contract=off: exact_l2 must round every product and sum
// as sqlite-vec does, never fused.
#include "vector_code.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace lumeth::indexing::detail {
namespace {

constexpr std::size_t kBlock = 512;
constexpr int kRounds = 3;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The fixed rotation: per round a permutation, sign flips and a Walsh-Hadamard transform
// of each block of 512. Part of the code format: changing it needs a new kCodeFormat.
struct Rotation {
    std::array<std::vector<std::uint32_t>, kRounds> permutation;
    std::array<std::vector<float>, kRounds> signs;

    Rotation() {
        std::uint64_t state = 0x6C756D6574682D76ull;  // fixed seed
        for (int r = 0; r < kRounds; ++r) {
            auto& perm = permutation[static_cast<std::size_t>(r)];
            perm.resize(kCodeDims);
            std::iota(perm.begin(), perm.end(), 0u);
            for (std::size_t i = kCodeDims - 1; i > 0; --i)
                std::swap(perm[i], perm[static_cast<std::size_t>(splitmix(state) % (i + 1))]);
            auto& sign = signs[static_cast<std::size_t>(r)];
            sign.resize(kCodeDims);
            for (auto& s : sign) s = (splitmix(state) & 1) ? 1.0f : -1.0f;
        }
    }

    static void hadamard(float* a) {
        for (std::size_t h = 1; h < kBlock; h <<= 1)
            for (std::size_t i = 0; i < kBlock; i += h << 1)
                for (std::size_t j = i; j < i + h; ++j) {
                    const float x = a[j], y = a[j + h];
                    a[j] = x + y;
                    a[j + h] = x - y;
                }
        const float scale = 1.0f / std::sqrt(static_cast<float>(kBlock));
        for (std::size_t i = 0; i < kBlock; ++i) a[i] *= scale;
    }

    // `v` (kCodeDims numbers) turned in place.
    void apply(std::vector<float>& v) const {
        std::vector<float> next(kCodeDims);
        for (int r = 0; r < kRounds; ++r) {
            const auto& perm = permutation[static_cast<std::size_t>(r)];
            const auto& sign = signs[static_cast<std::size_t>(r)];
            for (std::size_t i = 0; i < kCodeDims; ++i) next[i] = v[perm[i]] * sign[i];
            for (std::size_t b = 0; b < kCodeDims; b += kBlock) hadamard(next.data() + b);
            v.swap(next);
        }
    }
};

const Rotation& rotation() {
    static const Rotation r;
    return r;
}

// The rotated unit vector of `vector`, and its norm (0 for a zero vector).
std::vector<float> rotated_unit(std::span<const float> vector, double& norm) {
    std::vector<float> v(kCodeDims, 0.0f);
    std::copy_n(vector.begin(), std::min(vector.size(), kCodeDims), v.begin());
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    norm = std::sqrt(sum);
    if (!(norm > 0) || !std::isfinite(norm)) return v;
    for (auto& x : v) x = static_cast<float>(x / norm);
    rotation().apply(v);
    return v;
}

}  // namespace

std::string encode_vector(std::span<const float> vector) {
    double norm = 0;
    const auto r = rotated_unit(vector, norm);
    CodeHeader header;
    std::string blob(kCodeBlobBytes, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(blob.data() + sizeof(CodeHeader));
    if (norm > 0 && std::isfinite(norm)) {
        // The step of the four levels that keeps the most of the vector's direction, among
        // steps around the spread of a rotated unit vector's numbers.
        const double sigma = 1.0 / std::sqrt(static_cast<double>(kCodeDims));
        double best_cos = -1, best_len = 1;
        std::vector<std::uint8_t> levels(kCodeDims), best(kCodeDims);
        for (int t = 0; t < 16; ++t) {
            const double step = sigma * (0.6 + 0.07 * t);
            double dot = 0, len = 0;
            for (std::size_t i = 0; i < kCodeDims; ++i) {
                const int u = std::clamp(static_cast<int>(std::floor(r[i] / step + 2.0)), 0, 3);
                levels[i] = static_cast<std::uint8_t>(u);
                const double x = u - 1.5;
                dot += x * r[i];
                len += x * x;
            }
            const double cos = dot / std::sqrt(len);
            if (cos > best_cos) {
                best_cos = cos;
                best_len = std::sqrt(len);
                best.swap(levels);
            }
        }
        for (std::size_t i = 0; i < kCodeDims; ++i)
            bytes[i / 4] = static_cast<std::uint8_t>(bytes[i / 4] | (best[i] << (2 * (i % 4))));
        const double f = std::clamp(best_cos, 1e-6, 1.0);
        header.norm = static_cast<float>(norm);
        header.scale = static_cast<float>(1.0 / (best_len * f));
        header.error = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - f * f)) / f /
                                          std::sqrt(static_cast<double>(kCodeDims - 1)));
    }
    std::memcpy(blob.data(), &header, sizeof header);
    return blob;
}

bool read_code(std::string_view blob, CodeHeader& header, const std::uint8_t*& bytes) {
    if (blob.size() != kCodeBlobBytes) return false;
    std::memcpy(&header, blob.data(), sizeof header);
    if (header.format != kCodeFormat) return false;
    bytes = reinterpret_cast<const std::uint8_t*>(blob.data() + sizeof(CodeHeader));
    return true;
}

QueryTable::QueryTable(std::span<const float> query) {
    double norm = 0;
    const auto r = rotated_unit(query, norm);
    if (!(norm > 0) || !std::isfinite(norm)) return;
    for (float x : r)
        if (!std::isfinite(x)) return;
    norm_ = static_cast<float>(norm);
    double sum = 0;
    for (float x : r) sum += x;
    level_offset_ = static_cast<float>(1.5 * sum);
    table_.assign(kCodeBytes * 256, 0.0f);
    for (std::size_t j = 0; j < kCodeBytes; ++j) {
        const float* q = r.data() + 4 * j;
        float* row = table_.data() + 256 * j;
        for (unsigned b = 0; b < 256; ++b)
            row[b] = static_cast<float>(b & 3) * q[0] + static_cast<float>((b >> 2) & 3) * q[1] +
                     static_cast<float>((b >> 4) & 3) * q[2] + static_cast<float>((b >> 6) & 3) * q[3];
    }
    usable_ = true;
}

float QueryTable::estimate(const CodeFactors& header, const std::uint8_t* bytes) const {
    const float* t = table_.data();
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t j = 0; j < kCodeBytes; j += 4, t += 1024) {
        s0 += t[bytes[j]];
        s1 += t[256 + bytes[j + 1]];
        s2 += t[512 + bytes[j + 2]];
        s3 += t[768 + bytes[j + 3]];
    }
    const float cos = header.scale * ((s0 + s1) + (s2 + s3) - level_offset_);
    return header.norm * header.norm + norm_ * norm_ - 2.0f * header.norm * norm_ * cos;
}

float exact_l2(const float* a, const float* b, std::size_t n) {
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float t = a[i] - b[i];
        sum += t * t;
    }
    return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

}  // namespace lumeth::indexing::detail
