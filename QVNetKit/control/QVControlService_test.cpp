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
