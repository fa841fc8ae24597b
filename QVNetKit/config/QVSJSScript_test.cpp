#include "QVSJSScript.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<QVSJSScript> make(const char* params) {
    return QVSJSScript::createWithName("S", params, 7);
}

}  // namespace

TEST(QVSJSScript, ParameterReadings) {
    struct Case {
        const char* params;
        const char* written;  // nullptr: refused
    } cases[] = {
        {"type=HTTP-Response, script-path=a.js", "S = type=http-response, script-path=a.js"},
        {"type=foo, script-path=a.js", "S = type=http-request, script-path=a.js"},
        {"type=cron, pattern = x, script-path=a.js", nullptr},
        {"script-path=", nullptr},
        {"type=rule", nullptr},
        {"", nullptr},
        {"script-path=a.js, argument=a=b c",
         "S = type=http-request, script-path=a.js, argument=a=b c"},
        {"script-path=a.js, argument=,", "S = type=http-request, script-path=a.js, argument="},
        {"script-path=a.js, argument=\"x,\\\"y\\\\\"",
         "S = type=http-request, script-path=a.js, argument=\"x,\\\"y\\\\\""},
        {"script-path=a.js, timeout=60, max-size=131072",
         "S = type=http-request, script-path=a.js, timeout=30"},
        {"script-path=a.js, timeout=2.5, max-size=0",
         "S = type=http-request, script-path=a.js, max-size=0, timeout=2"},
        {"script-path=a.js, enable=on, requires-body=false",
         "S = type=http-request, script-path=a.js, enable=false"},
        {"script-path=a.js, cronexpr=2, cronexp=1",
         "S = type=http-request, script-path=a.js, "
         "cron-expression=1"},
        {"script-path=a.js, Binary-Mode=true, color=\"a b\"",
         "S = type=http-request, script-path=a.js, binary-mode=true, color=a b"},
    };
    for (const auto& k : cases) {
        auto s = make(k.params);
        if (!k.written) {
            EXPECT_FALSE(s) << k.params;
            continue;
        }
        ASSERT_TRUE(s) << k.params;
        EXPECT_EQ(s->toString(), k.written) << k.params;
        EXPECT_EQ(s->lineNum, 7);
    }
    auto explicitFalse = make("script-path=a.js, requires-body=false");
    EXPECT_TRUE(explicitFalse->hasExplicitRequiresBody);
    EXPECT_EQ(explicitFalse->_cachedBodyRequirementInference(), false);
}

TEST(QVSJSScript, EventsInferenceAndCopies) {
    auto event = make("type=event, script-path=e.js, event-name=Network-Changed");
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->handlesEventNamed("network-changed"));
    EXPECT_FALSE(event->handlesEventNamed("engine-started"));
    EXPECT_TRUE(make("type=event, script-path=e.js")->handlesEventNamed("anything"));

    EXPECT_FALSE(QVSJSScript::sourceRequiresRequestBody("let b = $request.bodyBytes;"));
    EXPECT_TRUE(QVSJSScript::sourceRequiresRequestBody("let b = $request['body'];"));
    EXPECT_TRUE(QVSJSScript::sourceRequiresResponseBody("$response.body.length"));

    auto s = make("script-path=a.js, pattern=^https://a/");
    uint64_t generation = 0;
    EXPECT_TRUE(s->_beginBodyRequirementInferenceWithGeneration(&generation));
    EXPECT_FALSE(s->_beginBodyRequirementInferenceWithGeneration(&generation));
    s->setScriptPath("b.js");  // a new path makes the running inference stale
    EXPECT_FALSE(s->_storeBodyRequirementInference(true, generation));
    EXPECT_TRUE(s->_beginBodyRequirementInferenceWithGeneration(&generation));
    EXPECT_TRUE(s->_storeBodyRequirementInference(true, generation));
    EXPECT_EQ(s->_cachedBodyRequirementInference(), true);
    ASSERT_TRUE(s->compiledPattern());

    auto copy = std::dynamic_pointer_cast<QVSJSScript>(s->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->toString(), s->toString());
    EXPECT_EQ(copy->compiledPattern(), s->compiledPattern());
    EXPECT_EQ(copy->_cachedBodyRequirementInference(), true);
}
