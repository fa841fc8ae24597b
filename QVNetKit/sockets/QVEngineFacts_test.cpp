#include "QVEngineFacts.h"

#include <gtest/gtest.h>

#include "EngineFactsTestSupport.h"

// Nothing installed: the answers of an engine that never started.
TEST(QVEngineFacts, WithoutAnEngineTUNIsOffAndNoEgressIsKnown) {
    QVEngineFacts* previous = QVEngineFacts::install(nullptr);
    struct Restore {
        QVEngineFacts* previous;
        ~Restore() { QVEngineFacts::install(previous); }
    } restore{previous};

    auto& facts = QVEngineFacts::current();
    EXPECT_FALSE(facts.tunActive());
    uint32_t v4 = 7, v6 = 9;
    facts.physicalEgressIndexes(&v4, &v6);
    EXPECT_EQ(v4, 0u);
    EXPECT_EQ(v6, 0u);
    facts.physicalEgressIndexes(nullptr, &v6);
    facts.physicalEgressIndexes(&v4, nullptr);
    facts.refreshPhysicalEgress();
    facts.noteOutboundConnectFailure(QVError{}, std::string("192.0.2.1"));
    facts.noteOutboundConnectSuccess();
    facts.noteUDPBudgetRefusal(1);
    EXPECT_EQ(&QVEngineFacts::current(), &facts);  // the stand-in stays the same object
}

TEST(QVEngineFacts, InstallingAnswersWhatItReplacesAndRestores) {
    QVEngineFacts* before = &QVEngineFacts::current();
    {
        ScopedEngineFacts outer;
        outer->setTunActive(true);
        EXPECT_EQ(&QVEngineFacts::current(), &*outer);
        EXPECT_TRUE(QVEngineFacts::current().tunActive());

        static QVEngineFacts* other = new QVEngineFacts();
        EXPECT_EQ(QVEngineFacts::install(other), &*outer);
        EXPECT_EQ(&QVEngineFacts::current(), other);
        EXPECT_FALSE(QVEngineFacts::current().tunActive());
        EXPECT_EQ(QVEngineFacts::install(&*outer), other);
    }
    EXPECT_EQ(&QVEngineFacts::current(), before);
}
