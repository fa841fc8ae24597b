#include "QVControlService.h"

#include <gtest/gtest.h>

TEST(QVControlService, MutatedFamiliesAreHandedOverOnce) {
    QVControlService::takeRuntimeMutatedFamilies();
    QVControlService::markRuntimeMutatedFamily("mock");
    QVControlService::markRuntimeMutatedFamily("mitm");
    QVControlService::markRuntimeMutatedFamily("mock");
    QVControlService::markRuntimeMutatedFamily("");
    EXPECT_EQ(QVControlService::takeRuntimeMutatedFamilies(),
              (std::set<std::string>{"mitm", "mock"}));
    EXPECT_TRUE(QVControlService::takeRuntimeMutatedFamilies().empty());
}

TEST(QVControlService, ErrorsCarryTheHTTPStatus) {
    auto error = QVControlService::errorWithCode(404, "no such group");
    EXPECT_EQ(error.domain, "QVControlErrorDomain");
    EXPECT_EQ(error.code, 404);
    EXPECT_EQ(error.message, "no such group");
    // An answer never carries an empty error text.
    EXPECT_EQ(QVControlService::errorWithCode(400, "").message, "invalid request");
}

TEST(QVControlService, WholeIntegersAreTheWholeTextWithinSixtyFourBits) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"42", 42},
        {"  \t-7", -7},
        {"+12", 12},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        // Out of range is refused rather than clamped: a page cursor must
        // not silently become another one.
        {"9223372036854775808", std::nullopt},
        {"12a", std::nullopt},
        {"12 ", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(QVControlService::wholeInteger(text), expected) << "\"" << text << "\"";
}
