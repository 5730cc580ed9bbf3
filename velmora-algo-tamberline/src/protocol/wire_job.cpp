/*
 * Reads a job from JSON in object or array form without decoding its texts. Both readers feed
 * read_field, which checks the type of one value by its position in KEYS and stores it in a Draft;
 * finish then demands the seven required texts and moves them into a WireJob. Type errors quote
 * the received value through describe_value.
 */
#include "protocol/wire_job.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/literal.hpp"

namespace velmora_algo_tamberline::protocol {

namespace {

using nlohmann::json;
using velmora_runtime::Result;

// The first seven keys are required strings; the three after them may be left out.
constexpr std::size_t TEXT_FIELDS = 7;
constexpr std::size_t ALL_FIELDS = 10;

// Key order is also the position order of the array form.
constexpr std::array<std::string_view, ALL_FIELDS> KEYS = {
    "id",         "miner",    "challenge", "target",         "shareTarget",
    "nonceStart", "nonceEnd", "algorithm", "strictLessThan", "clean_jobs",
};
// These indexes must match the positions in KEYS, since read_field selects the rule for a value by
// index alone.
constexpr std::size_t ALGORITHM = 7;
constexpr std::size_t STRICT_LESS_THAN = 8;
constexpr std::size_t CLEAN_JOBS = 9;

// The fields read so far; the seven texts may still be missing.
struct Draft {
    // Optional entries let finish tell a missing field from one sent as an empty string, which is
    // accepted here.
    std::array<std::optional<std::string>, TEXT_FIELDS> texts;
    std::optional<std::string> algorithm;
    std::optional<bool> strict_less_than;
    bool clean_jobs = false;
};

// Returns the unexpected value itself, so that callers with different Result types can return it
// directly.
std::unexpected<velmora_runtime::Error> type_error(const json& value, std::string_view expected) {
    return velmora_runtime::fail(
        fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

std::unexpected<velmora_runtime::Error> length_error(std::size_t length,
                                                     std::string_view expected) {
    return velmora_runtime::fail(fmt::format("invalid length {}, expected {}", length, expected));
}

// Text that reads back as the same double (std::to_chars, the shorter of the fixed and the
// scientific forms), always with a decimal point ("5.0", "1.0e+300") so that it cannot be
// mistaken for an integer.
std::string float_text(double value) {
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
    // Infinity and NaN have no decimal form to complete, and text that already has a point needs
    // no change.
    if (!std::isfinite(value) || text.find('.') != std::string::npos) {
        return text;
    }
    const auto exponent = text.find('e');
    if (exponent == std::string::npos) {
        return text + ".0";
    }
    // The point has to go before the exponent: "1e+300" becomes "1.0e+300".
    text.insert(exponent, ".0");
    return text;
}

// Stores one value in the draft, or fails if its type does not suit the field at that index. Null
// is refused for the seven texts and for clean_jobs, but clears the other two optional fields.
Result<void> read_field(Draft& draft, std::size_t index, const json& value) {
    if (index < TEXT_FIELDS) {
        if (!value.is_string()) {
            return type_error(value, "a string");
        }
        draft.texts[index] = value.get_ref<const std::string&>();
        return {};
    }
    switch (index) {
        case ALGORITHM:
            if (value.is_null()) {
                draft.algorithm.reset();
            } else if (value.is_string()) {
                draft.algorithm = value.get_ref<const std::string&>();
            } else {
                return type_error(value, "a string");
            }
            return {};
        case STRICT_LESS_THAN:
            if (value.is_null()) {
                draft.strict_less_than.reset();
            } else if (value.is_boolean()) {
                draft.strict_less_than = value.get<bool>();
            } else {
                return type_error(value, "a boolean");
            }
            return {};
        case CLEAN_JOBS:
            if (!value.is_boolean()) {
                return type_error(value, "a boolean");
            }
            draft.clean_jobs = value.get<bool>();
            return {};
        default:
            return {};
    }
}

// Takes over the draft's strings. If several texts are missing, the first in KEYS order is named.
Result<WireJob> finish(Draft&& draft) {
    for (std::size_t i = 0; i < TEXT_FIELDS; ++i) {
        if (!draft.texts[i]) {
            return velmora_runtime::fail(fmt::format("missing field `{}`", KEYS[i]));
        }
    }
    // The numbers below are positions in KEYS; reordering the keys without changing them would put
    // texts in the wrong members.
    auto& t = draft.texts;
    return WireJob{
        .id = std::move(*t[0]),
        .miner = std::move(*t[1]),
        .challenge = std::move(*t[2]),
        .target = std::move(*t[3]),
        .shareTarget = std::move(*t[4]),
        .nonceStart = std::move(*t[5]),
        .nonceEnd = std::move(*t[6]),
        .algorithm = std::move(draft.algorithm),
        .strictLessThan = draft.strict_less_than,
        .clean_jobs = draft.clean_jobs,
    };
}

// Members are visited in the JSON object's key order, not in KEYS order, which decides the bad
// field that gets reported. Type errors also come before missing fields, as finish runs last.
Result<WireJob> read_object(const json& object) {
    Draft draft;
    for (const auto& [key, value] : object.items()) {
        // A key that matches none of the names leaves this loop without effect, so extra members
        // are ignored.
        for (std::size_t i = 0; i < ALL_FIELDS; ++i) {
            if (key == KEYS[i]) {
                if (auto read = read_field(draft, i, value); !read) {
                    return std::unexpected(read.error());
                }
                break;
            }
        }
    }
    return finish(std::move(draft));
}

// Reads by position. With 7 elements the algorithm and the strict flag stay empty and clean_jobs
// stays false.
Result<WireJob> read_array(const json& array) {
    Draft draft;
    const std::size_t length = array.size();
    // Elements are read in turn, so a bad element is reported before a bad length.
    for (std::size_t i = 0; i < length && i < ALL_FIELDS; ++i) {
        if (auto read = read_field(draft, i, array[i]); !read) {
            return std::unexpected(read.error());
        }
    }
    // Past this check all seven texts have been read, so finish cannot report a missing field for
    // an array.
    if (length < TEXT_FIELDS) {
        return length_error(length, "struct WireJob with 10 elements");
    }
    // Only the first ten elements had their types checked; the surplus is judged by count alone.
    if (length > ALL_FIELDS) {
        return length_error(length, "fewer elements in array");
    }
    return finish(std::move(draft));
}

}  // namespace

std::string describe_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        // The library parses negative integers as signed and the others as unsigned, so each is
        // read with its own type and large unsigned values keep their sign.
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case json::value_t::string:
            return "string " + string_literal(value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
    }
    // Reached only if the type is none of the listed enumerators.
    return "null";
}

// Only the outer shape is decided here. Other kinds of value, null included, are refused with a
// type error.
Result<WireJob> read_wire_job(const json& value) {
    if (value.is_object()) {
        return read_object(value);
    }
    if (value.is_array()) {
        return read_array(value);
    }
    return type_error(value, "struct WireJob");
}

}  // namespace velmora_algo_tamberline::protocol
