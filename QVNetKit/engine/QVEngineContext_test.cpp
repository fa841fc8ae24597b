#include "QVEngineContext.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QVConfiguration.h"

namespace {
std::shared_ptr<QVConfiguration> parse(const std::string& text) {
    return QVConfiguration::createWithContent(text);
}
}  // namespace

TEST(QVEngineContextBuilder, RefusesWhatCannotBeAGeneration) {
    struct Case {
        const char* name;
        std::shared_ptr<QVConfiguration> configuration;
        uint64_t reason;
        std::vector<std::string> problems;
    };
    std::string nineBad = "[Rule]\n";
    for (int i = 0; i < 9; ++i) nineBad += "NOT-A-RULE,x" + std::to_string(i) + ",DIRECT\n";
    const Case cases[] = {
        {"missing", nullptr, QVEngineContextRejectMissingConfiguration, {"no configuration"}},
        {"valid", parse("[Rule]\nFINAL,DIRECT\n"), QVEngineContextRejectNone, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto preparation =
            QVEngineContextBuilder::prepareCandidateWithConfiguration(c.configuration, 5, "reload");
        EXPECT_EQ(preparation.rejectReason, c.reason);
        EXPECT_EQ(preparation.problems, c.problems);
        EXPECT_EQ(preparation.isValid(), c.reason == QVEngineContextRejectNone);
        if (preparation.isValid()) {
            EXPECT_EQ(preparation.context->generation(), 5u);
            EXPECT_EQ(preparation.context->reason(), "reload");
            EXPECT_EQ(preparation.context->configurationSHA1(), c.configuration->SHA1Value());
            EXPECT_EQ(preparation.context->state(), QVEngineContext::StatePrepared);
        }
    }
    // Nine bad lines give exactly eight problems, each the line's own text.
    auto bad = QVEngineContextBuilder::prepareCandidateWithConfiguration(parse(nineBad), 1, "r");
    EXPECT_EQ(bad.rejectReason, QVEngineContextRejectSectionInvalid);
    ASSERT_EQ(bad.problems.size(), 8u);
    for (const auto& problem : bad.problems) EXPECT_FALSE(problem.empty());

    // A line without a text still counts.
    auto blank = parse("[Rule]\nFINAL,DIRECT\n");
    auto line = std::make_shared<QVLine>();
    blank->errorLines.push_back(line);
    EXPECT_EQ(QVEngineContextBuilder::problemsInConfiguration(*blank),
              std::vector<std::string>{"invalid configuration line"});
}

TEST(QVEngineContextBuilder, NamesEveryRejectReason) {
    const char* names[] = {"none",
                           "missing-configuration",
                           "unreadable-configuration",
                           "section-invalid",
                           "generation-raced",
                           "unknown"};
    for (uint64_t i = 0; i < 6; ++i)
        EXPECT_STREQ(QVEngineContextBuilder::descriptionForRejectReason(i), names[i]);
    EXPECT_STREQ(QVEngineContextBuilder::descriptionForRejectReason(99), "unknown");
}

TEST(QVEngineContext, StateOnlyMovesForwardAndKeepsTheFirstDrainStart) {
    auto context = QVEngineContext::contextWithGeneration(7, nullptr, std::string("0123456789abc"),
                                                          std::nullopt, std::string("start"));
    EXPECT_FALSE(context->operationID().empty());
    EXPECT_EQ(context->drainStartedAt(), 0.0);
    context->markActive();
    EXPECT_TRUE(context->isAdmitting());
    context->markDraining();
    double drained = context->drainStartedAt();
    EXPECT_GT(drained, 0.0);
    context->markActive();  // never backwards
    EXPECT_EQ(context->state(), QVEngineContext::StateDraining);
    context->markDraining();
    EXPECT_EQ(context->drainStartedAt(), drained);
    context->markRetired();
    EXPECT_EQ(context->state(), QVEngineContext::StateRetired);
    EXPECT_FALSE(context->isAdmitting());

    EXPECT_EQ(context->description(), "<QVEngineContext gen=7 reason=start state=3 sha=01234567>");
    auto snapshot = context->snapshot();
    EXPECT_EQ(snapshot["generation"], 7);
    EXPECT_EQ(snapshot["state"], 3);
    EXPECT_EQ(snapshot["sha1"], "0123456789abc");
    EXPECT_GE(snapshot["ageSeconds"].get<double>(), 0.0);

    auto bare = QVEngineContext::contextWithGeneration(1, nullptr, std::nullopt, std::string("op"),
                                                       std::nullopt);
    EXPECT_EQ(bare->configurationSHA1(), "");
    EXPECT_EQ(bare->reason(), "");
    EXPECT_EQ(bare->operationID(), "op");
}
