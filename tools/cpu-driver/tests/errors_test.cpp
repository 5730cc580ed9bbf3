/*
 * Looks up a few CUDA result codes both by number and by name, and checks that the two routes
 * agree on code, name and text.
 */
#include "errors.hpp"

#include <set>

#include <gtest/gtest.h>

namespace velmora_cpu_driver {
namespace {

TEST(StandinErrors, NamesAndCodesLeadToTheSameEntry) {
    struct Case {
        CUresult code;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {0, "CUDA_SUCCESS", "no error"},
        {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
        {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
        {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
        {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto by_code = find_error(c.code);
        const auto by_name = find_error(std::string_view(c.name));
        // Both results are dereferenced below, so an empty one has to end the test here.
        ASSERT_TRUE(by_code);
        ASSERT_TRUE(by_name);
        EXPECT_EQ(by_code->name, c.name);
        EXPECT_EQ(by_code->text, c.text);
        EXPECT_EQ(by_name->code, c.code);
    }
    // An unlisted code or name gives an empty result, not the CUDA_ERROR_UNKNOWN entry.
    EXPECT_FALSE(find_error(12345));
    EXPECT_FALSE(find_error(std::string_view("CUDA_ERROR_BOGUS")));
}

}  // namespace
}  // namespace velmora_cpu_driver
