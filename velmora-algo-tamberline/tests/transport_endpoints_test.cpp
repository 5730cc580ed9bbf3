/*
 * Checks how the address book orders resolved addresses and puts failing ones on a cooldown, how
 * retry delays grow, and how socket addresses print and compare. Tests of the book build it
 * through book_with, feed it addresses through ordered and failed, and read its records back
 * through the failure helpers. Its random values come from a ScriptedRandom queue that test and
 * book share, so values must be pushed in the order in which the book draws them. Times are passed
 * in as offsets from T0, not waited for.
 */
#include "transport/endpoints.hpp"
#include "transport_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>

namespace velmora_algo_tamberline::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An hour past the epoch, so a time left at its default Instant{} cannot pass for a test's start
// time.
const Instant T0 = Instant{} + std::chrono::hours(1);

// Uses EXPECT because ASSERT only works in functions returning void. A bad text fails the test,
// which then carries on with a default SocketAddress.
SocketAddress address(std::string_view text) {
    auto parsed = parse_address(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SocketAddress{});
}

std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        out.push_back(a.to_string());
    }
    return out;
}

// Hands out the given values in order; running out is a test failure.
struct ScriptedRandom {
    // Held by shared pointer because the source is handed over when the book is built, while most
    // values are pushed later: the copy inside the lambda must see the same queue.
    std::shared_ptr<std::deque<std::uint64_t>> values =
        std::make_shared<std::deque<std::uint64_t>>();

    void push(std::uint64_t value) const { values->push_back(value); }
    std::size_t left() const { return values->size(); }

    Random source() const {
        return [values = values] {
            // front() on an empty deque is undefined, so an empty queue records a failure and
            // yields 0 instead.
            if (values->empty()) {
                ADD_FAILURE() << "random source drawn more often than scripted";
                return std::uint64_t{0};
            }
            const auto value = values->front();
            values->pop_front();
            return value;
        };
    }
};

// These tests pass ready-made address lists to the book, so a lookup would mean that it took a
// wrong path.
Resolver no_resolver() {
    return [](const std::string&, std::uint16_t,
              const std::atomic<bool>&) -> velmora_runtime::Result<std::vector<SocketAddress>> {
        ADD_FAILURE() << "resolver not expected";
        return velmora_runtime::fail("unexpected");
    };
}

// A book whose rotation starts at `rotation`, with a fixed clock.
std::unique_ptr<Endpoints> book_with(const ScriptedRandom& random, std::uint64_t rotation) {
    // The queue is first in, first out: the rotation must be pushed before any cooldown value, or
    // the two would swap roles.
    random.push(rotation);
    return std::make_unique<Endpoints>([] { return T0; }, random.source(), no_resolver());
}

TEST(SocketAddressTest, PrintsBothFamilies) {
    // The IPv6 cases pin the short form: bytes 0x0d, 0xb8 print as "db8" without the leading zero,
    // and the long run of zeros collapses to "::".
    const struct {
        SocketAddress value;
        const char* text;
    } cases[] = {
        {SocketAddress::v4({1, 2, 3, 4}, 80), "1.2.3.4:80"},
        {SocketAddress::v4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"},
        {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80), "[::1]:80"},
        {SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, 443),
         "[2001:db8::1234]:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.value), c.text);
    }
    // The last argument is the scope; when it is 3, "%3" appears inside the brackets, before the
    // port.
    const auto scoped =
        SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80, 0, 3);
    EXPECT_EQ(scoped.to_string(), "[fe80::1%3]:80");
}

TEST(SocketAddressTest, OrdersIpv4FirstThenByValuePortFlowAndScope) {
    const std::array<std::uint8_t, 16> low{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> high{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0, 0, 0, 0};
    // Expected order; the input below is a shuffle of it.
    const std::vector<SocketAddress> sorted = {
        SocketAddress::v4({9, 0, 0, 1}, 443),
        SocketAddress::v4({10, 0, 0, 1}, 80),  // numerically after 9.x, though "10" < "9" as text
        SocketAddress::v4({10, 0, 0, 1}, 81),
        SocketAddress::v4({255, 0, 0, 0}, 1),
        SocketAddress::v6(low, 80, 0, 0),
        SocketAddress::v6(low, 80, 0, 7),
        SocketAddress::v6(low, 80, 5, 0),
        SocketAddress::v6(low, 81, 0, 0),
        SocketAddress::v6(high, 1, 0, 0),
    };
    std::vector<SocketAddress> shuffled = {sorted[8], sorted[3], sorted[6], sorted[0], sorted[5],
                                           sorted[2], sorted[7], sorted[1], sorted[4]};
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, sorted);
}

TEST(EndpointsOrderTest, SortsDeduplicatesAndRotatesOnePlacePerCall) {
    ScriptedRandom random;
    auto book = book_with(random, 5);
    const std::vector<SocketAddress> resolved = {address("[::1]:80"),    address("10.0.0.2:80"),
                                                 address("10.0.0.1:80"), address("10.0.0.2:80"),
                                                 address("[::1]:80"),    address("9.0.0.1:80")};
    // Sorted and unique: 9.0.0.1, 10.0.0.1, 10.0.0.2, [::1]. Rotation 5, 6, 7, 8, 9 mod 4.
    const std::vector<std::vector<std::string>> expected = {
        {"10.0.0.1:80", "10.0.0.2:80", "[::1]:80", "9.0.0.1:80"},
        {"10.0.0.2:80", "[::1]:80", "9.0.0.1:80", "10.0.0.1:80"},
        {"[::1]:80", "9.0.0.1:80", "10.0.0.1:80", "10.0.0.2:80"},
        {"9.0.0.1:80", "10.0.0.1:80", "10.0.0.2:80", "[::1]:80"},
        {"10.0.0.1:80", "10.0.0.2:80", "[::1]:80", "9.0.0.1:80"},
    };
    for (std::size_t call = 0; call < expected.size(); ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(texts(book->ordered(resolved, T0)), expected[call]);
    }
}

// Three addresses make the wrap visible, since 2^64 is not a multiple of 3: the same address leads
// twice in a row, where an ordinary step would move on by one.
TEST(EndpointsOrderTest, RotationWrapsAtTheTopOfItsRange) {
    ScriptedRandom random;
    auto book = book_with(random, std::numeric_limits<std::uint64_t>::max());
    const std::vector<SocketAddress> resolved = {address("1.1.1.1:1"), address("2.2.2.2:2"),
                                                 address("3.3.3.3:3")};
    // 2^64 - 1 is 0 mod 3; the next value wraps to 0, also 0 mod 3, then 1.
    EXPECT_EQ(texts(book->ordered(resolved, T0)).front(), "1.1.1.1:1");
    EXPECT_EQ(texts(book->ordered(resolved, T0)).front(), "1.1.1.1:1");
    EXPECT_EQ(texts(book->ordered(resolved, T0)).front(), "2.2.2.2:2");
}

TEST(EndpointsOrderTest, KeepsTheFirst64AfterSorting) {
    ScriptedRandom random;
    auto book = book_with(random, 0);
    std::vector<SocketAddress> resolved;
    for (int i = 69; i >= 0; --i) {
        resolved.push_back(SocketAddress::v4({10, 0, 0, static_cast<std::uint8_t>(i)}, 80));
    }
    const auto kept = book->ordered(resolved, T0);
    ASSERT_EQ(kept.size(), MAX_ADDRESSES);
    EXPECT_EQ(kept.front().to_string(), "10.0.0.0:80");
    EXPECT_EQ(kept.back().to_string(), "10.0.0.63:80");
}

// The end of a cooldown is exclusive: one nanosecond before it the address is left out, at that
// very instant it is back.
TEST(EndpointsOrderTest, LeavesOutCoolingAddressesUntilTheirCooldownEnds) {
    ScriptedRandom random;
    auto book = book_with(random, 0);
    const auto a = address("10.0.0.1:80");
    const auto b = address("10.0.0.2:80");
    random.push(0);  // cooldown 5000 ms
    book->failed(a, T0);
    const auto until = T0 + milliseconds(5000);
    // Rotation 0 over [b], then 1 over [a, b] -> b first.
    EXPECT_EQ(texts(book->ordered({a, b}, until - std::chrono::nanoseconds(1))),
              std::vector<std::string>{"10.0.0.2:80"});
    EXPECT_EQ(texts(book->ordered({a, b}, until)),
              (std::vector<std::string>{"10.0.0.2:80", "10.0.0.1:80"}));

    // Nothing usable: empty, and the rotation stays at 2 (a first, not b).
    random.push(0);
    // This second strike has a lower bound of 10000 ms, while the first strike of the other
    // address has 5000 ms, so both are cooling at `until`.
    book->failed(a, until);
    random.push(0);
    book->failed(b, until);
    EXPECT_TRUE(book->ordered({a, b}, until).empty());
    // 60 seconds is the longest cooldown there is, so both addresses are usable again whatever was
    // drawn.
    EXPECT_EQ(texts(book->ordered({a, b}, until + seconds(60))),
              (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
}

// A cooldown is half + R mod (half + 1) milliseconds, which runs from half to twice half, both
// included. For the first strike R = 0 gives 5000, R = 5000 gives 10000 and R = 5001 gives 5000
// again. From the fourth strike on, the count and the bounds stay put.
TEST(EndpointsFailureTest, CooldownGrowsWithStrikesWithinItsBounds) {
    const auto target = address("192.0.2.1:3333");
    // R = 0 gives the lower bound, R = half the upper one, R = half + 1 wraps to the lower one.
    const struct {
        std::uint32_t strikes;
        std::uint64_t half;
    } steps[] = {{1, 5000}, {2, 10000}, {3, 20000}, {4, 30000}, {4, 30000}, {4, 30000}};
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}}) {
        SCOPED_TRACE(offset == 0 ? "R = 0" : offset == 1 ? "R = half" : "R = half + 1");
        ScriptedRandom random;
        auto book = book_with(random, 0);
        Instant now = T0;
        // One book serves all six steps, because the strikes must build up in the same record.
        for (const auto& step : steps) {
            SCOPED_TRACE(step.strikes);
            const std::uint64_t r = offset == 0 ? 0 : offset == 1 ? step.half : step.half + 1;
            const std::uint64_t expected_ms = offset == 1 ? 2 * step.half : step.half;
            random.push(r);
            book->failed(target, now);
            const auto record = failure(*book, target);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->strikes, step.strikes);
            EXPECT_EQ(record->until, now + milliseconds(expected_ms));
            now = record->until;  // the next failure comes exactly as the cooldown ends
        }
        // An empty queue proves that each failure drew exactly one value.
        EXPECT_EQ(random.left(), 0u);
    }
}

TEST(EndpointsFailureTest, FailureDuringCooldownChangesNothing) {
    ScriptedRandom random;
    auto book = book_with(random, 0);
    const auto target = address("192.0.2.1:3333");
    // 5000 + 1234 gives a cooldown of 6234 ms, so both later failures, at 1 ms and at one
    // nanosecond before the end, fall inside it.
    random.push(1234);
    book->failed(target, T0);
    const auto first = failure(*book, target);
    ASSERT_TRUE(first.has_value());
    book->failed(target, T0 + milliseconds(1));
    book->failed(target, first->until - std::chrono::nanoseconds(1));
    EXPECT_EQ(failure(*book, target), first);
    EXPECT_EQ(random.left(), 0u);  // no fresh random value was drawn either
}

// Forgetting the record resets the strikes as well as the cooldown: the next failure counts as
// strike 1, with at most 10000 ms, where a fourth strike would last at least 30000 ms.
TEST(EndpointsFailureTest, RecoveredStartsAgainAtTheFirstStep) {
    ScriptedRandom random;
    auto book = book_with(random, 0);
    const auto target = address("[2001:db8::1]:443");
    Instant now = T0;
    for (int i = 0; i < 3; ++i) {
        random.push(0);
        book->failed(target, now);
        now = failure(*book, target)->until;
    }
    ASSERT_EQ(failure(*book, target)->strikes, 3u);
    book->recovered(target);
    EXPECT_FALSE(failure(*book, target).has_value());
    book->recovered(target);  // forgetting an unknown address is harmless
    random.push(5000);
    book->failed(target, now);
    EXPECT_EQ(failure(*book, target), (Failure{now + milliseconds(10000), 1}));
}

// Records outlive their cooldown, since the strike count is needed at the next failure. The book
// therefore stays full after every cooldown has run out, and only a new address forces one out.
TEST(EndpointsFailureTest, FullBookEvictsTheRecordWhoseCooldownEndsFirst) {
    ScriptedRandom random;
    auto book = book_with(random, 0);
    std::vector<SocketAddress> addresses;
    for (int i = 0; i < static_cast<int>(MAX_FAILURE_RECORDS); ++i) {
        addresses.push_back(SocketAddress::v4(
            {10, 1, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}, 80));
        // Record 57 gets the shortest cooldown; the others end later, each one ms apart.
        random.push(i == 57 ? 0 : 100 + i);
        book->failed(addresses.back(), T0);
    }
    ASSERT_EQ(failure_count(*book), MAX_FAILURE_RECORDS);

    // A known address failing again (after its cooldown) evicts nobody.
    random.push(0);
    // A first cooldown lasts at most 10 seconds, so at 11 seconds this failure counts as a second
    // strike and is not ignored.
    book->failed(addresses[3], T0 + seconds(11));
    EXPECT_EQ(failure_count(*book), MAX_FAILURE_RECORDS);
    EXPECT_EQ(failure(*book, addresses[3])->strikes, 2u);
    EXPECT_TRUE(failure(*book, addresses[57]).has_value());

    const auto newcomer = address("203.0.113.9:80");
    // Record 57 ended at T0 + 5000 ms, before the others, which makes it the one to go; the loop
    // below checks that no other record was lost.
    random.push(0);
    book->failed(newcomer, T0 + seconds(11));
    EXPECT_EQ(failure_count(*book), MAX_FAILURE_RECORDS);
    EXPECT_FALSE(failure(*book, addresses[57]).has_value());
    EXPECT_TRUE(failure(*book, newcomer).has_value());
    for (int i = 0; i < static_cast<int>(MAX_FAILURE_RECORDS); ++i) {
        if (i != 57) {
            EXPECT_TRUE(failure(*book, addresses[i]).has_value()) << i;
        }
    }
}

// The base is 500 ms times the attempt, with attempt 0 treated as 1 and anything above 30 as 30:
// attempt 29 gives 14500, attempt 31 gives 15000. The largest attempt would overflow if it were
// multiplied before being capped.
TEST(RetryDelayTest, DoublingBaseCappedAtThirtySteps) {
    const struct {
        std::uint64_t attempt;
        std::uint64_t base_ms;
    } cases[] = {{0, 500},
                 {1, 500},
                 {2, 1000},
                 {4, 2000},
                 {8, 4000},
                 {16, 8000},
                 {29, 14500},
                 {30, 15000},
                 {31, 15000},
                 {1000, 15000},
                 {std::numeric_limits<std::uint64_t>::max(), 15000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempt);
        ScriptedRandom random;
        // The same draw rule as for cooldowns: R = 0 gives the base, R = base twice the base, and
        // R = base + 1 wraps back to the base.
        for (const std::uint64_t r : {std::uint64_t{0}, c.base_ms, c.base_ms + 1}) {
            random.push(r);
        }
        auto source = random.source();
        EXPECT_EQ(retry_delay(c.attempt, source), milliseconds(c.base_ms));
        EXPECT_EQ(retry_delay(c.attempt, source), milliseconds(2 * c.base_ms));
        EXPECT_EQ(retry_delay(c.attempt, source), milliseconds(c.base_ms));
    }
}

TEST(SystemSeamsTest, RandomCopiesShareOneSequence) {
    auto random = system_random();
    auto copy = random;
    // Two copies that repeated one sequence would give equal pairs; 64-bit collisions of an
    // independent draw are practically impossible.
    std::vector<std::uint64_t> drawn;
    for (int i = 0; i < 4; ++i) {
        drawn.push_back(random());
        drawn.push_back(copy());
    }
    // Sorting puts equal values side by side, so adjacent_find catches a repeat between any two of
    // the eight draws.
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end());
}

}  // namespace
}  // namespace velmora_algo_tamberline::transport
