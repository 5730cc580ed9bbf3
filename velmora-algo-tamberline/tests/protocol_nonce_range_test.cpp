/*
 * Checks the arithmetic that hands out nonces: cutting a 256-bit range into one slice per GPU,
 * sizing the next batch from a cursor, and moving a nonce forward. Expected values come from
 * tables for the edges and from unbounded cpp_int sums for random input, so the byte-array code is
 * measured against separate arithmetic. Both ends belong to a range, so its size is end - start +
 * 1 and can reach 2^256, one more than Uint256 can hold.
 */
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "protocol/job.hpp"
#include "protocol_test_support.hpp"

namespace velmora_algo_tamberline::protocol {
namespace {

using boost::multiprecision::cpp_int;
using test::MAX;
using test::max_minus;
using test::number;

// Gives the fields that partition should leave alone recognisable values, so that comparing whole
// jobs also notices a slice that lost one of them.
Job job_over(const Uint256& start, const Uint256& end) {
    Job job;
    job.id = "slice-me";
    job.miner[3] = 0x33;
    job.challenge[7] = 0x77;
    job.target = number(10);
    job.share_target = number(20);
    job.nonce_start = start;
    job.nonce_end = end;
    job.clean_jobs = true;
    return job;
}

cpp_int big(const Uint256& value) {
    cpp_int out;
    import_bits(out, value.begin(), value.end(), 8);
    return out;
}

// i * 2^251 + low, written byte by byte: 2^251 is bit 3 of the first byte.
Uint256 times_two_pow_251(std::uint8_t i, std::uint8_t fill) {
    // i must stay below 32, since only five bits are left above the three taken from fill. With i
    // = 1 the two fills give 08 00..00 and 0F FF..FF, the first and last nonce of slice 1.
    Uint256 out{};
    out.fill(fill);
    out[0] = static_cast<std::uint8_t>(i << 3 | (fill & 0x07));
    return out;
}

using Bounds = std::pair<Uint256, Uint256>;

// Slice i of n begins at start + floor(i * span / n) and ends just before slice i + 1. For span 7
// over 5 the offsets are 0, 1, 2, 4, 5 and 7, giving sizes 1, 1, 2, 1, 2, so the larger slices are
// spread out and not gathered at the end.
TEST(Partition, SplitsTheRangeByTheFloorRule) {
    struct Case {
        const char* name;
        Uint256 start;
        Uint256 end;
        std::vector<Bounds> slices;
    };
    std::vector<Bounds> full_over_32;
    for (std::uint8_t i = 0; i < 32; ++i) {
        full_over_32.emplace_back(times_two_pow_251(i, 0x00), times_two_pow_251(i, 0xFF));
    }
    const Case cases[] = {
        {"100..109 over 3",
         number(100),
         number(109),
         {{number(100), number(102)}, {number(103), number(105)}, {number(106), number(109)}}},
        {"span 10 over 3 gives 3, 3, 4",
         number(0),
         number(9),
         {{number(0), number(2)}, {number(3), number(5)}, {number(6), number(9)}}},
        {"span 5 over 4 gives 1, 1, 1, 2",
         number(20),
         number(24),
         {{number(20), number(20)},
          {number(21), number(21)},
          {number(22), number(22)},
          {number(23), number(24)}}},
        {"span 7 over 5 spreads the extras",
         number(0),
         number(6),
         {{number(0), number(0)},
          {number(1), number(1)},
          {number(2), number(3)},
          {number(4), number(4)},
          {number(5), number(6)}}},
        {"one GPU takes the whole range", number(100), number(109), {{number(100), number(109)}}},
        {"one GPU takes the whole 256-bit range", number(0), MAX, {{number(0), MAX}}},
        {"top of the number space over 3",
         max_minus(9),
         MAX,
         {{max_minus(9), max_minus(7)}, {max_minus(6), max_minus(4)}, {max_minus(3), MAX}}},
        {"whole 256-bit range over 32 in slices of 2^251", number(0), MAX, full_over_32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job = job_over(c.start, c.end);
        const auto count = static_cast<std::uint32_t>(c.slices.size());
        for (std::uint32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const auto slice = Job::partition(job, i, count);
            ASSERT_TRUE(slice) << slice.error().message();
            Job expected = job;
            expected.nonce_start = c.slices[i].first;
            expected.nonce_end = c.slices[i].second;
            EXPECT_EQ(*slice, expected);
        }
    }
}

TEST(Partition, NeedsAtLeastOneNoncePerGpu) {
    for (std::uint32_t n = 1; n <= 32; ++n) {
        SCOPED_TRACE(n);
        const Job exact = job_over(number(1000), number(1000 + n - 1));
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto slice = Job::partition(exact, i, n);
            ASSERT_TRUE(slice) << slice.error().message();
            EXPECT_EQ(slice->nonce_start, number(1000 + i));
            EXPECT_EQ(slice->nonce_end, number(1000 + i));
        }
        // One GPU is left out because 1000 + 1 - 2 would put the end below the start.
        if (n > 1) {
            const Job short_by_one = job_over(number(1000), number(1000 + n - 2));
            // The refusal must not depend on the index. With span 3 over 4 the floor offsets would
            // be 0, 0, 1, 2, 3, leaving just slice 0 empty, yet the other three GPUs have to be
            // refused too.
            for (std::uint32_t i = 0; i < n; ++i) {
                const auto slice = Job::partition(short_by_one, i, n);
                ASSERT_FALSE(slice);
                EXPECT_EQ(slice.error().message(), "nonce range too small for GPUs");
            }
        }
    }
}

TEST(Partition, RefusesBadIndexOrCountWhateverTheRange) {
    struct Case {
        const char* name;
        std::uint32_t index;
        std::uint32_t count;
    };
    const Case cases[] = {
        {"no GPUs", 0, 0},
        {"33 GPUs", 0, 33},
        {"33 GPUs last index", 32, 33},
        {"index equals count", 3, 3},
        {"index above count", 5, 3},
        {"largest index", 0xFFFFFFFF, 32},
        {"largest count", 0, 0xFFFFFFFF},
    };
    // The second range holds one nonce, too few for the counts above 1, so getting this message
    // shows that index and count are checked before the size of the range.
    const Job ranges[] = {job_over(number(0), MAX), job_over(number(7), number(7))};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Job& job : ranges) {
            const auto slice = Job::partition(job, c.index, c.count);
            ASSERT_FALSE(slice);
            EXPECT_EQ(slice.error().message(), "invalid GPU partition");
        }
    }
}

// Random wide ranges: the slices must tile the range in order, sized floor or ceiling of
// span / n, the first floor and the last ceiling.
TEST(Partition, SlicesTileTheRangeExactly) {
    std::mt19937_64 random(42);
    const auto random_number = [&random] {
        Uint256 out{};
        const std::size_t first = random() % out.size();
        for (std::size_t i = first; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(random());
        }
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        Uint256 start = random_number();
        Uint256 end = random_number();
        if (end < start) {
            std::swap(start, end);
        }
        // The + 1 counts both ends; in cpp_int it can't wrap, even for the full range.
        const cpp_int span = big(end) - big(start) + 1;
        const auto count = static_cast<std::uint32_t>(1 + random() % 32);
        if (span < count) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " count " << count);
        const Job job = job_over(start, end);
        const cpp_int floor = span / count;
        const cpp_int ceiling = (span + count - 1) / count;
        // Optional because advance returns nothing past MAX. The last slice may end at MAX, and
        // then next is empty but no longer read.
        std::optional<Uint256> next = start;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto slice = Job::partition(job, i, count);
            ASSERT_TRUE(slice) << slice.error().message();
            ASSERT_TRUE(next);
            EXPECT_EQ(slice->nonce_start, *next);
            const cpp_int size = big(slice->nonce_end) - big(slice->nonce_start) + 1;
            EXPECT_TRUE(size == floor || size == ceiling) << size;
            // Slice 0 starts at offset 0 and so has floor(span / n) nonces; the last takes span -
            // floor((n - 1) * span / n), which equals the ceiling. For span 7 over 5 that is 1 and
            // 7 - 5 = 2.
            if (i == 0) {
                EXPECT_EQ(size, floor);
            }
            if (i + 1 == count) {
                EXPECT_EQ(size, ceiling);
                EXPECT_EQ(slice->nonce_end, end);
            }
            next = advance(slice->nonce_end, 1);
        }
    }
}

TEST(BatchCount, IsTheSmallerOfRemainingAndLimit) {
    Uint256 two_pow_32 = number(0x100000000ULL);
    // From 0 this leaves 2^40 + 4 nonces, whose low 32 bits are just 4, so code that ignored the
    // upper bytes would answer 4 where the limit of 10 applies.
    Uint256 two_pow_40_plus_3 = number((1ULL << 40) + 3);
    Uint256 high_byte_only{};
    high_byte_only[0] = 1;
    struct Case {
        const char* name;
        Uint256 cursor;
        Uint256 end;
        std::uint32_t limit;
        std::uint32_t count;
    };
    // Remaining is end - cursor + 1, or 0 once the cursor has passed the end. From 1 to 2^32 it is
    // exactly 2^32, which cut to 32 bits would be 0, so the limit has to be applied before
    // narrowing. From 0 to MAX it is 2^256, which would wrap to 0 even in 256 bits.
    const Case cases[] = {
        {"cursor at end", number(50), number(50), 7, 1},
        {"cursor at end, limit 1", number(50), number(50), 1, 1},
        {"cursor one past end", number(51), number(50), 7, 0},
        {"cursor far past end", MAX, number(50), 7, 0},
        {"limit 0", number(0), number(50), 0, 0},
        {"limit 0 at end", number(50), number(50), 0, 0},
        {"remaining equals limit", number(41), number(50), 10, 10},
        {"remaining one below limit", number(42), number(50), 10, 9},
        {"remaining one above limit", number(40), number(50), 10, 10},
        {"borrow across bytes", number(0xFFFFFFFF), number(0x100000005ULL), 100, 7},
        {"remaining exactly 2^32", number(1), two_pow_32, 0xFFFFFFFF, 0xFFFFFFFF},
        {"remaining 2^32 - 1", number(2), two_pow_32, 0xFFFFFFFF, 0xFFFFFFFF},
        {"remaining 2^32 - 2", number(3), two_pow_32, 0xFFFFFFFF, 0xFFFFFFFE},
        {"high bytes count too", number(0), two_pow_40_plus_3, 10, 10},
        {"only the first byte differs", number(5), high_byte_only, 10, 10},
        {"whole range, small limit", number(0), MAX, 1000, 1000},
        {"whole range, largest limit", number(0), MAX, 0xFFFFFFFF, 0xFFFFFFFF},
        {"last nonces of the space", max_minus(2), MAX, 1000, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job = job_over(number(0), c.end);
        EXPECT_EQ(Job::batch_count(job, c.cursor, c.limit), c.count);
    }
}

TEST(Advance, CarriesFromTheLastByte) {
    Uint256 last_ff = number(0x12FF);
    Uint256 five_ff = number(0xFFFFFFFFFFULL);
    Uint256 five_ff_plus_one = number(0x10000000000ULL);
    // Zeroing the first byte of MAX gives 2^248 - 1, so adding 1 carries through 31 bytes and
    // leaves 01 00..00.
    Uint256 carry_to_top = max_minus(0);
    carry_to_top[0] = 0x00;
    Uint256 top_only{};
    top_only[0] = 0x01;
    Uint256 two_pow_64{};
    two_pow_64[23] = 0x01;
    struct Case {
        const char* name;
        Uint256 value;
        std::uint32_t count;
        std::optional<Uint256> sum;
    };
    // An empty result means the sum reached 2^256; MAX itself is a valid sum. The last two rows
    // sit on either side: MAX - (2^32 - 2) plus 2^32 - 1 is exactly 2^256, and starting one lower
    // gives MAX.
    const Case cases[] = {
        {"max plus 0", MAX, 0, MAX},
        {"max plus 1", MAX, 1, std::nullopt},
        {"max minus 1 plus 1", max_minus(1), 1, MAX},
        {"0 plus 0", number(0), 0, number(0)},
        {"carry into the byte before", last_ff, 1, number(0x1300)},
        {"largest count from zero", number(0), 0xFFFFFFFF, number(0xFFFFFFFF)},
        {"largest count carries past four bytes", number(1), 0xFFFFFFFF, number(0x100000000ULL)},
        {"largest count with a long carry", number(0xFFFFFFFF00000001ULL), 0xFFFFFFFF, two_pow_64},
        {"carry through five bytes", five_ff, 1, five_ff_plus_one},
        {"carry into the first byte", carry_to_top, 1, top_only},
        {"largest count reaching 2^256", max_minus(0xFFFFFFFE), 0xFFFFFFFF, std::nullopt},
        {"largest count reaching 2^256 - 1", max_minus(0xFFFFFFFF), 0xFFFFFFFF, MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(advance(c.value, c.count), c.sum);
    }
}

TEST(Advance, AgreesWithBigIntegerSums) {
    std::mt19937_64 random(7);
    const cpp_int limit = cpp_int(1) << 256;
    for (int round = 0; round < 1000; ++round) {
        Uint256 value{};
        // Mostly values with long runs of 0xFF so that carries travel far.
        const bool near_top = round % 2 == 0;
        for (auto& byte : value) {
            byte = near_top ? 0xFF : static_cast<std::uint8_t>(random());
        }
        // In the even rounds this byte breaks the run of 0xFF. At index 10, a carry out of the
        // last four bytes crosses indices 27 to 11 and stops there unless this byte is 0xFF too.
        value[31 - random() % 32] = static_cast<std::uint8_t>(random());
        const auto count = static_cast<std::uint32_t>(random());
        const cpp_int sum = big(value) + count;
        SCOPED_TRACE(testing::Message() << "round " << round);
        const auto result = advance(value, count);
        if (sum >= limit) {
            EXPECT_FALSE(result);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(big(*result), sum);
        }
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::protocol
