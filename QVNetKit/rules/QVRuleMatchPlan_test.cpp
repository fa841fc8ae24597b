#include "QVRuleMatchPlan.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVRule.h"

namespace {

std::shared_ptr<QVHTTPHeader> makeHeader(
    std::initializer_list<std::pair<std::string, std::string>> fields) {
    auto header = std::make_shared<QVHTTPHeader>();
    for (const auto& [name, value] : fields) header->addHeaderKeyMultiValue(name, value);
    return header;
}

std::vector<std::shared_ptr<QVRule>> rules(std::initializer_list<const char*> lines) {
    std::vector<std::shared_ptr<QVRule>> out;
    for (const char* line : lines) {
        out.push_back(QVRule::create(line));
        EXPECT_TRUE(out.back()) << line;
    }
    return out;
}

QVConnectSession hostSession(std::string host) {
    QVConnectSession s;
    s.setHost(host);
    return s;
}

// The answer a plain walk of the list gives.
std::shared_ptr<QVRule> walk(const std::vector<std::shared_ptr<QVRule>>& list,
                             const QVConnectSession& s) {
    for (const auto& r : list) {
        if (r->canHandleSession(s)) return r;
    }
    return nullptr;
}

TEST(QVRuleMatchPlanTest, LowestPositionWins) {
    auto list = rules({"DOMAIN-SUFFIX,c.d,A", "DOMAIN,a.c.d,B"});
    QVRuleMatchPlan plan(list);
    EXPECT_TRUE(plan.tableIsPureDomain());
    EXPECT_EQ(plan.matchedRuleForSession(hostSession("a.c.d")), list[0]);
    EXPECT_EQ(plan.matchedRuleForSession(hostSession("A.C.D")), list[0]);
    EXPECT_EQ(plan.matchedRuleForSession(hostSession("x.y")), nullptr);
}

TEST(QVRuleMatchPlanTest, SuffixWalkStopsAtATrailingDot) {
    auto list = rules({"DOMAIN-SUFFIX,c.d,A"});
    QVRuleMatchPlan plan(list);
    EXPECT_EQ(plan.matchedRuleForSession(hostSession("c.d.")), nullptr);
    EXPECT_EQ(plan.matchedRuleForSession(hostSession("a.b.c.d")), list[0]);
}

TEST(QVRuleMatchPlanTest, ResidualRulesKeepTheirPlace) {
    auto list = rules({"DEST-PORT,443,A", "DOMAIN-SUFFIX,a.example,B", "IP-CIDR,10.0.0.0/8,C"});
    EXPECT_FALSE(QVRuleMatchPlan::tableIsPureDomain(list));
    QVRuleMatchPlan plan(list);
    EXPECT_FALSE(plan.tableIsPureDomain());
    EXPECT_EQ(plan.residualCount(), 2u);
    QVConnectSession s = hostSession("x.a.example");
    s.port = 443;
    EXPECT_EQ(plan.matchedRuleForSession(s), list[0]);
    s.port = 80;
    EXPECT_EQ(plan.matchedRuleForSession(s), list[1]);

    // An address destination without a Host field has no candidates: only
    // residual rules are tried.
    QVConnectSession addr;
    addr.setHost("10.1.2.3");
    addr.oriIsIP = true;
    addr.ipAddress = "10.1.2.3";
    addr.ipAddressFromDestination = true;
    EXPECT_EQ(plan.matchedRuleForSession(addr), list[2]);
}

TEST(QVRuleMatchPlanTest, HostFieldIsACandidateSourceToo) {
    auto list = rules({"DOMAIN,a.example,A,extended-matching", "DOMAIN,[::1],B,extended-matching"});
    QVRuleMatchPlan plan(list);
    QVConnectSession s;
    s.setHost("203.0.113.5");
    s.oriIsIP = true;
    s.HTTPheader = makeHeader({{"Host", " a.example:8080 "}});
    EXPECT_EQ(plan.matchedRuleForSession(s), list[0]);
    s.HTTPheader = makeHeader({{"Host", "[::1]:8080"}});
    EXPECT_EQ(plan.matchedRuleForSession(s), list[1]);
    // Without extended matching the rule itself refuses the Host field.
    auto plain = rules({"DOMAIN,a.example,A"});
    QVRuleMatchPlan plainPlan(plain);
    s.HTTPheader = makeHeader({{"Host", "a.example"}});
    EXPECT_EQ(plainPlan.matchedRuleForSession(s), nullptr);
}

TEST(QVRuleMatchPlanTest, EmptyContentRulesAreResidual) {
    std::vector<std::shared_ptr<QVRule>> list = {
        QVRule::createWithFastString("DOMAIN,", "A"),
        QVRule::create("DOMAIN-SUFFIX,b.example,B"),
    };
    QVRuleMatchPlan plan(list);
    EXPECT_TRUE(plan.tableIsPureDomain());
    EXPECT_EQ(plan.residualCount(), 1u);
    EXPECT_EQ(plan.matchedRuleForSession(hostSession("b.example")), list[1]);
    EXPECT_TRUE(QVRuleMatchPlan::tableIsPureDomain({}));
}

TEST(QVRuleMatchPlanTest, AgreesWithAWalkOnRandomLists) {
    std::mt19937 rng(12345);
    const char* labels[] = {"a", "b", "c", "ex", "org"};
    auto name = [&](int parts) {
        std::string n;
        for (int i = 0; i < parts; ++i) {
            if (i) n += ".";
            n += labels[rng() % 5];
        }
        return n;
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<std::shared_ptr<QVRule>> list;
        for (int i = 0; i < 30; ++i) {
            int kind = int(rng() % 4);
            std::string line = kind == 0   ? "DOMAIN," + name(1 + int(rng() % 3)) + ",P"
                               : kind == 1 ? "DOMAIN-SUFFIX," + name(1 + int(rng() % 3)) + ",P"
                               : kind == 2
                                   ? "DEST-PORT," + std::to_string(rng() % 3) + ",P"
                                   : "DOMAIN-KEYWORD," + std::string(labels[rng() % 5]) + ",P";
            list.push_back(QVRule::create(line));
        }
        QVRuleMatchPlan plan(list);
        for (int i = 0; i < 50; ++i) {
            QVConnectSession s = hostSession(name(1 + int(rng() % 4)));
            s.port = int64_t(rng() % 4);
            EXPECT_EQ(plan.matchedRuleForSession(s), walk(list, s)) << s.host();
        }
    }
}

TEST(QVRuleSelectionBoxTest, FirstPublishWins) {
    auto a = QVRule::create("DOMAIN,a,P");
    auto b = QVRule::create("DOMAIN,b,P");
    QVRuleSelectionBox box;
    EXPECT_FALSE(box.publishRuleIfNeeded(nullptr));
    EXPECT_EQ(box.selectedRule(), nullptr);
    EXPECT_TRUE(box.publishRuleIfNeeded(a));
    EXPECT_TRUE(box.publishRuleIfNeeded(b));
    EXPECT_EQ(box.selectedRule(), a);

    QVRuleSelectionBox shared;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { shared.publishRuleIfNeeded(i % 2 ? a : b); });
    }
    for (auto& t : threads) t.join();
    auto winner = shared.selectedRule();
    EXPECT_TRUE(winner == a || winner == b);
}

}  // namespace
