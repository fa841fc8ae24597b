#include "QVSJSScriptManager.h"

#include <gtest/gtest.h>

// Removing a script forgets what was inferred about its body needs: the
// same line added again later reads its source afresh.
TEST(QVSJSScriptManager, RemovingAScriptDropsItsInference) {
    auto s = QVSJSScript::createWithName("S", "script-path=a.js, pattern=^https://a/", 7);
    ASSERT_TRUE(s);
    uint64_t generation = 0;
    ASSERT_TRUE(s->_beginBodyRequirementInferenceWithGeneration(&generation));
    ASSERT_TRUE(s->_storeBodyRequirementInference(true, generation));
    ASSERT_EQ(s->_cachedBodyRequirementInference(), true);

    auto& m = QVSJSScriptManager::sharedInstance();
    m.cleanAll();
    m.addScript(s);
    m.addScript(nullptr);
    EXPECT_EQ(m.scripts().size(), 1u);
    m.removeScript(s);
    EXPECT_TRUE(m.scripts().empty());
    EXPECT_EQ(s->_cachedBodyRequirementInference(), std::nullopt);
}
