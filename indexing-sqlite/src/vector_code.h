// The 2-bit codes of the vector search index. A vector is normalised, turned by a fixed
// pseudo-random rotation (sign flips, permutations and Walsh-Hadamard transforms: the same
// on every machine and in every version of this format) and each of its 1536 rotated
// numbers is written as one of four levels; the code keeps the vector's norm and two
// factors that make the estimated inner product unbiased and bound its error. A query is
// rotated once and turned into a table of partial sums, so estimating the distance to one
// vector costs 384 table reads. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::indexing::detail {

inline constexpr std::size_t kCodeDims = 1536;
inline constexpr std::size_t kCodeBytes = kCodeDims / 4;  // 2 bits a number
inline constexpr std::uint8_t kCodeFormat = 1;

// What the scan needs of a code besides its bytes.
struct CodeFactors {
    float norm = 0;
    float scale = 0;
    float error = 0;
};

// The header of a stored code; the 384 code bytes follow it in the blob.
struct CodeHeader {
    std::uint8_t format = kCodeFormat;
    std::uint8_t reserved[3] = {0, 0, 0};
    float norm = 0;   // |v|
    float scale = 0;  // turns the table sum into the estimated cosine
    float error = 0;  // one standard error of that cosine
    CodeFactors factors() const { return {norm, scale, error}; }
};
static_assert(sizeof(CodeHeader) == 16);
inline constexpr std::size_t kCodeBlobBytes = sizeof(CodeHeader) + kCodeBytes;

// The code blob of a vector of kCodeDims numbers (shorter vectors count as zero-padded).
std::string encode_vector(std::span<const float> vector);

// Reads a code blob: false when it is of another format or size.
bool read_code(std::string_view blob, CodeHeader& header, const std::uint8_t*& bytes);

// A query prepared for scanning codes. Where the processor has AVX2 the query's rotated
// numbers are rounded to 16-bit integers and 16 of a code's numbers are weighed at once; the
// rounding's largest effect on the estimate is added to the error band. Elsewhere the query
// is a table of partial sums (384 table reads a code).
class QueryTable {
public:
    explicit QueryTable(std::span<const float> query);
    // The estimated squared distance to a coded vector, and the half-width of its error
    // band at `sigmas` standard errors.
    float estimate(const CodeFactors& header, const std::uint8_t* bytes) const;
    // The estimates of `n` consecutive codes (kCodeBytes each) into `out`.
    void estimate_many(const CodeFactors* headers, const std::uint8_t* codes, std::size_t n, float* out) const;
    float band(const CodeFactors& header, float sigmas) const {
        return 2.0f * header.norm * norm_ * (sigmas * header.error + header.scale * rounding_);
    }
    bool usable() const { return usable_; }

private:
    float distance(const CodeFactors& header, float sum) const {
        const float cos = header.scale * (sum - level_offset_);
        return header.norm * header.norm + norm_ * norm_ - 2.0f * header.norm * norm_ * cos;
    }
    std::vector<float> table_;           // kCodeBytes x 256 partial sums (without AVX2)
    std::vector<std::int16_t> weights_;  // the rounded query, in the order the scan reads it (AVX2)
    float weight_scale_ = 0;             // one unit of weights_
    float rounding_ = 0;                 // the largest error of the sum that rounding causes
    float norm_ = 0;
    float level_offset_ = 0;  // 1.5 x the sum of the rotated query
    bool usable_ = false;
};

// The L2 distance exactly as sqlite-vec computes it for float vectors (one running float
// sum in index order, then the square root), so distances equal those of chunk_vectors.
float exact_l2(const float* a, const float* b, std::size_t n);

}  // namespace lumeth::indexing::detail
