// This file is compiled with -ffp-contract=off: exact_l2 must round every product and sum
// as sqlite-vec does, never fused.
#include "vector_code.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lumeth::indexing::detail {
namespace {

// The transform needs a power of two, and kCodeDims must be a multiple of it, or apply would run
// past the end of its buffer.
constexpr std::size_t kBlock = 512;
constexpr int kRounds = 3;

// Advances the caller's state and returns a mixed value, so successive calls draw a repeatable
// sequence. The unsigned arithmetic wraps by definition, giving the same numbers on every
// platform.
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

    // All rounds draw from one state, so the order of draws matters: each round takes its shuffle
    // first, then its signs. Reordering them would yield another rotation, and stored codes would
    // no longer match new queries.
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

    // Nine passes of sums and differences, with h running from 1 to 256. In the first pass a pair
    // (3, 1) becomes (4, 2). The final factor of 1 / sqrt(512) makes the transform keep the
    // vector's length.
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
        // The permutation reads from all over v, so each round writes to a second buffer and then
        // swaps the two.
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

// Built once, on first use, and shared by stored vectors and queries. Both must be turned the same
// way, because only then does the dot product between them survive the rotation.
const Rotation& rotation() {
    static const Rotation r;
    return r;
}

// The rotated unit vector of `vector`, and its norm (0 for a zero vector).
std::vector<float> rotated_unit(std::span<const float> vector, double& norm) {
    // A longer input is cut to kCodeDims numbers and a shorter one is padded with zeros. The norm
    // covers only the numbers kept.
    std::vector<float> v(kCodeDims, 0.0f);
    std::copy_n(vector.begin(), std::min(vector.size(), kCodeDims), v.begin());
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    norm = std::sqrt(sum);
    // The negated comparison also catches NaN. The vector comes back neither scaled nor rotated,
    // so callers must test the norm before using it, as both do here.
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
        // Sixteen steps are tried, from 0.6 to 1.65 sigma, and the one whose levels point closest
        // to the vector wins.
        double best_cos = -1, best_len = 1;
        std::vector<std::uint8_t> levels(kCodeDims), best(kCodeDims);
        for (int t = 0; t < 16; ++t) {
            const double step = sigma * (0.6 + 0.07 * t);
            double dot = 0, len = 0;
            for (std::size_t i = 0; i < kCodeDims; ++i) {
                // Levels 0 to 3 stand for -1.5, -0.5, 0.5 and 1.5 steps. A number of 0.3 steps
                // gives floor(2.3) = 2, hence 0.5; one of -5 steps is clamped to level 0.
                const int u = std::clamp(static_cast<int>(std::floor(r[i] / step + 2.0)), 0, 3);
                levels[i] = static_cast<std::uint8_t>(u);
                const double x = u - 1.5;
                dot += x * r[i];
                len += x * x;
            }
            // The rotated vector has unit length, so dividing by the code's length alone gives the
            // cosine. That length cannot be zero, as each x is at least 0.5 in size.
            const double cos = dot / std::sqrt(len);
            if (cos > best_cos) {
                best_cos = cos;
                best_len = std::sqrt(len);
                best.swap(levels);
            }
        }
        // Four levels share a byte, the first in the lowest bits: levels 1, 2, 0, 3 give 1 + 8 + 0
        // + 192 = 201. The OR relies on the blob starting out as zeros.
        for (std::size_t i = 0; i < kCodeDims; ++i)
            bytes[i / 4] = static_cast<std::uint8_t>(bytes[i / 4] | (best[i] << (2 * (i % 4))));
        // The scale undoes both the code's length and its lost direction. For a query equal to the
        // vector itself, the dot product with the code is best_len times f, which the scale brings
        // back to 1. The lower clamp keeps the divisions finite.
        const double f = std::clamp(best_cos, 1e-6, 1.0);
        header.norm = static_cast<float>(norm);
        header.scale = static_cast<float>(1.0 / (best_len * f));
        // The part of the code at right angles to the vector, relative to the part along it,
        // spread over the remaining kCodeDims - 1 directions. With f = 0.8 the ratio is 0.6 / 0.8
        // = 0.75 before that spreading.
        header.error = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - f * f)) / f /
                                          std::sqrt(static_cast<double>(kCodeDims - 1)));
    }
    // Also runs for a zero or non-finite vector, whose header keeps its initial values and whose
    // code bytes stay zero.
    std::memcpy(blob.data(), &header, sizeof header);
    return blob;
}

// On success bytes points into the blob, so the blob must outlive it. On failure bytes is left
// untouched, though header may already hold the values of a blob in another format.
bool read_code(std::string_view blob, CodeHeader& header, const std::uint8_t*& bytes) {
    if (blob.size() != kCodeBlobBytes) return false;
    std::memcpy(&header, blob.data(), sizeof header);
    if (header.format != kCodeFormat) return false;
    bytes = reinterpret_cast<const std::uint8_t*>(blob.data() + sizeof(CodeHeader));
    return true;
}

namespace {

bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

// Code byte b of a 32-byte group g holds the numbers 128 g + 4 b .. + 3. Read as 16-bit
// words (w = b / 2, little-endian), bits 2 l of word w hold number 128 g + 8 w + l. The
// weights are laid out as [g][l][w], so that one shift and mask of a group's 16 words
// lines up with 16 consecutive weights.
std::size_t weight_index(std::size_t number) {
    // Number 141 has g = 1, w = 1 and l = 5, so its weight sits at (8 + 5) * 16 + 1 = 209.
    const std::size_t g = number / 128, w = (number % 128) / 8, l = number % 8;
    return (g * 8 + l) * 16 + w;
}

#if defined(__x86_64__) || defined(__i386__)
// For each code, sums level times weight in integers and converts to float only at the end, so the
// order of additions cannot change the result. kCodeBytes must be a multiple of 32, since a
// shorter last group would be ignored. Callers must have checked for AVX2 first.
__attribute__((target("avx2"))) void sums_avx2(const std::int16_t* weights, const std::uint8_t* codes, std::size_t n,
                                                float scale, float* out) {
    const __m256i mask = _mm256_set1_epi16(3);
    const auto* wv = reinterpret_cast<const __m256i*>(weights);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* code = codes + i * kCodeBytes;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
        for (std::size_t g = 0; g < kCodeBytes / 32; ++g) {
            const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + 32 * g));
            const __m256i* w = wv + g * 8;
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_and_si256(words, mask), _mm256_loadu_si256(w + 0)));
            acc1 = _mm256_add_epi32(
                acc1, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 2), mask), _mm256_loadu_si256(w + 1)));
            acc0 = _mm256_add_epi32(
                acc0, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 4), mask), _mm256_loadu_si256(w + 2)));
            acc1 = _mm256_add_epi32(
                acc1, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 6), mask), _mm256_loadu_si256(w + 3)));
            acc0 = _mm256_add_epi32(
                acc0, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 8), mask), _mm256_loadu_si256(w + 4)));
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 10), mask),
                                                            _mm256_loadu_si256(w + 5)));
            acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(words, 12), mask),
                                                            _mm256_loadu_si256(w + 6)));
            // Shifting a 16-bit word by 14 leaves just its top two bits, so no mask is needed.
            acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_srli_epi16(words, 14), _mm256_loadu_si256(w + 7)));
        }
        const __m256i acc = _mm256_add_epi32(acc0, acc1);
        // Folds the eight 32-bit lanes to four, then two, then one.
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
        out[i] = static_cast<float>(_mm_cvtsi128_si32(s)) * scale;
    }
}
#endif

}  // namespace

// Prepares one query for many estimates, as 16-bit weights where AVX2 is present and as a lookup
// table elsewhere. A zero or non-finite query returns before usable_ is set, leaving both forms
// empty.
QueryTable::QueryTable(std::span<const float> query) {
    double norm = 0;
    const auto r = rotated_unit(query, norm);
    if (!(norm > 0) || !std::isfinite(norm)) return;
    for (float x : r)
        if (!std::isfinite(x)) return;
    norm_ = static_cast<float>(norm);
    double sum = 0;
    for (float x : r) sum += x;
    // Sums are taken over levels 0 to 3, but a level stands for itself minus 1.5; this is the
    // difference. For query numbers 0.2 and -0.1 with levels 3 and 1, the sum 0.5 less 0.15 gives
    // 0.35, the same as 1.5 * 0.2 + 0.5 * 0.1.
    level_offset_ = static_cast<float>(1.5 * sum);
    if (has_avx2()) {
        // 16-bit weights: a code's sum stays far inside 32 bits (1536 x 3 x 32767).
        float largest = 0;
        for (float x : r) largest = std::max(largest, std::abs(x));
        if (!(largest > 0)) return;
        // The largest number maps to 32767 in size, so the narrowing cast below cannot overflow.
        weight_scale_ = largest / 32767.0f;
        weights_.assign(kCodeDims, 0);
        double error = 0;
        for (std::size_t i = 0; i < kCodeDims; ++i) {
            const auto w = static_cast<std::int16_t>(std::lround(r[i] / weight_scale_));
            weights_[weight_index(i)] = w;
            error += std::abs(static_cast<double>(r[i]) - static_cast<double>(w) * weight_scale_);
        }
        // Each number's level is at most 3; the float sums of the estimate add a little more.
        rounding_ = static_cast<float>(3.0 * error + 1e-5);
        usable_ = true;
        return;
    }
    // One row of 256 sums per code byte, so that a lookup replaces four products. Byte 201 holds
    // q[0] + 2 q[1] + 3 q[3].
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

// Goes through the batch routine, so a code gets the same estimate alone as in a batch.
float QueryTable::estimate(const CodeFactors& header, const std::uint8_t* bytes) const {
    float out = 0;
    estimate_many(&header, bytes, 1, &out);
    return out;
}

// Codes lie back to back, kCodeBytes apart, with headers and out in the same order. The form is
// chosen by which one the constructor filled, so the table must be usable.
void QueryTable::estimate_many(const CodeFactors* headers, const std::uint8_t* codes, std::size_t n, float* out) const {
#if defined(__x86_64__) || defined(__i386__)
    if (!weights_.empty()) {
        sums_avx2(weights_.data(), codes, n, weight_scale_, out);
        for (std::size_t i = 0; i < n; ++i) out[i] = distance(headers[i], out[i]);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* bytes = codes + i * kCodeBytes;
        const float* t = table_.data();
        float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        // Four bytes are handled per turn, each with its own row, so t advances by 4 * 256 = 1024.
        // Regrouping the four sums would change the float rounding.
        for (std::size_t j = 0; j < kCodeBytes; j += 4, t += 1024) {
            s0 += t[bytes[j]];
            s1 += t[256 + bytes[j + 1]];
            s2 += t[512 + bytes[j + 2]];
            s3 += t[768 + bytes[j + 3]];
        }
        out[i] = distance(headers[i], (s0 + s1) + (s2 + s3));
    }
}

// The sum stays in float and is widened only for the root. Accumulating in double, or in another
// order, could change the last digits and break the match with sqlite-vec.
float exact_l2(const float* a, const float* b, std::size_t n) {
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float t = a[i] - b[i];
        sum += t * t;
    }
    return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}

}  // namespace lumeth::indexing::detail
