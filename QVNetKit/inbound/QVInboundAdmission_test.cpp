#include "QVInboundAdmission.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Stage = QVInboundAdmission::Stage;
using Verdict = QVInboundAdmission::Verdict;

struct FakeConnection : QVInboundAdmission::Handle {
    explicit FakeConnection(int id) : id(id) {}
    Stage stage() const override { return current; }
    void shed() override { shedCalls++; }
    int id;
    Stage current = Stage::Handshake;
    int shedCalls = 0;
};

QVInboundAdmission::Limits small() {
    // Budget 20, the last 4 places for sources holding fewer than 3.
    return {5, 20, 4, 3, 10.0};
}

struct Admitted {
    std::shared_ptr<FakeConnection> connection;
    QVInboundAdmission::Decision decision;
};

Admitted admit(QVInboundAdmission& admission, const std::string& source, int id,
               double now = 0) {
    auto connection = std::make_shared<FakeConnection>(id);
    auto decision = admission.admit(source, connection, now);
    return {connection, std::move(decision)};
}

TEST(QVInboundAdmission, CapsHandshakesPerSourceAndCountsThoseThatFinished) {
    QVInboundAdmission admission(small());
    std::vector<Admitted> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(admit(admission, "127.0.0.2", i));
        ASSERT_EQ(held.back().decision.verdict, Verdict::Admitted) << i;
    }
    auto refused = admit(admission, "127.0.0.2", 5);
    EXPECT_EQ(refused.decision.verdict, Verdict::RefusedHandshakes);
    EXPECT_TRUE(refused.decision.episodeStarted);
    // Another source is not affected by the first one's cap.
    EXPECT_EQ(admit(admission, "127.0.0.3", 6).decision.verdict, Verdict::Admitted);

    // Two finish their request, one leaves without a release: three places.
    held[0].connection->current = Stage::Held;
    held[1].connection->current = Stage::Held;
    held[2].connection->current = Stage::Gone;
    for (int i = 0; i < 3; ++i) {
        auto next = admit(admission, "127.0.0.2", 10 + i);
        EXPECT_EQ(next.decision.verdict, Verdict::Admitted) << i;
        held.push_back(next);
    }
    auto again = admit(admission, "127.0.0.2", 20);
    EXPECT_EQ(again.decision.verdict, Verdict::RefusedHandshakes);
    EXPECT_FALSE(again.decision.episodeStarted) << "one log line per episode";
    EXPECT_EQ(admission.countFrom("127.0.0.2"), 7u);  // 2 held + 5 in handshake
}

TEST(QVInboundAdmission, ReleaseFreesThePlaceAndIgnoresUnknownTickets) {
    QVInboundAdmission admission(small());
    auto a = admit(admission, "127.0.0.2", 1);
    auto b = admit(admission, "127.0.0.2", 2);
    admission.release(a.decision.ticket);
    admission.release(a.decision.ticket);
    admission.release(9999);
    EXPECT_EQ(admission.count(), 1u);
    admission.release(b.decision.ticket);
    EXPECT_EQ(admission.count(), 0u);
    EXPECT_EQ(admission.countFrom("127.0.0.2"), 0u);
}

// After a flood no new client may come to settle the releases: the entries
// of connections that ended must still go, or each keeps its handle and
// bookkeeping for as long as the listeners stay quiet.
TEST(QVInboundAdmission, EntriesOfEndedConnectionsGoWithoutAnotherCall) {
    auto admission =
        std::make_shared<QVInboundAdmission>(QVInboundAdmission::Limits{256, 10000, 100, 16, 10.0});
    std::vector<std::weak_ptr<FakeConnection>> entries;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 1000; ++i) {
        auto held = admit(*admission, "127.0.0." + std::to_string(2 + i % 40), i);
        ASSERT_EQ(held.decision.verdict, Verdict::Admitted) << i;
        entries.push_back(held.connection);
        tickets.push_back(held.decision.ticket);
    }
    for (uint64_t ticket : tickets) admission->release(ticket);
    auto anyLeft = [&] {
        for (const auto& entry : entries)
            if (!entry.expired()) return true;
        return false;
    };
    // Waits for the state, not for a time; the bound only ends a failing run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (anyLeft() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(anyLeft()) << "the admission still holds entries of ended connections";
    EXPECT_EQ(admission->count(), 0u);
}

// One heavy source fills the budget up to the reserve; the reserve still
// admits light sources but not the heavy one; past the budget a light
// newcomer displaces the heavy source's newest connection still in its
// handshake, then its newest of all.
TEST(QVInboundAdmission, ReserveAndShedOrder) {
    QVInboundAdmission admission(small());
    std::vector<Admitted> heavy;
    int id = 0;
    // Handshakes finish at once, so the handshake cap does not bind.
    for (;;) {
        auto next = admit(admission, "127.0.0.2", id++);
        if (next.decision.verdict != Verdict::Admitted) {
            EXPECT_EQ(next.decision.verdict, Verdict::RefusedReserve);
            break;
        }
        next.connection->current = Stage::Held;
        heavy.push_back(next);
    }
    ASSERT_EQ(heavy.size(), 16u);  // budget 20 less reserve 4
    // A medium source takes reserve places while it holds fewer than 3;
    // its fourth is refused.
    auto m1 = admit(admission, "127.0.0.3", 100);
    auto m2 = admit(admission, "127.0.0.3", 101);
    auto m3 = admit(admission, "127.0.0.3", 102);
    auto m4 = admit(admission, "127.0.0.3", 103);
    EXPECT_EQ(m1.decision.verdict, Verdict::Admitted);
    EXPECT_EQ(m2.decision.verdict, Verdict::Admitted);
    EXPECT_EQ(m3.decision.verdict, Verdict::Admitted);
    EXPECT_EQ(m4.decision.verdict, Verdict::RefusedReserve);
    auto l1 = admit(admission, "127.0.0.4", 200);
    ASSERT_EQ(l1.decision.verdict, Verdict::Admitted);
    ASSERT_TRUE(l1.decision.shed.empty());
    EXPECT_EQ(admission.count(), 20u);

    // Full. A connection once seen past its handshake never counts as in
    // it again, whatever it reports later: these two do not jump the queue.
    heavy[3].connection->current = Stage::Handshake;
    heavy[9].connection->current = Stage::Handshake;
    auto n1 = admit(admission, "127.0.0.5", 300);
    ASSERT_EQ(n1.decision.verdict, Verdict::Admitted);
    ASSERT_EQ(n1.decision.shed.size(), 1u);
    EXPECT_EQ(n1.decision.shed[0].get(), heavy[15].connection.get()) << "newest of the heaviest";
    EXPECT_FALSE(n1.decision.episodeStarted) << "the reserve refusals began this episode";
    EXPECT_EQ(admission.count(), 20u);
    EXPECT_EQ(admission.countFrom("127.0.0.2"), 15u);
}

TEST(QVInboundAdmission, ShedPrefersTheNewestConnectionStillInItsHandshake) {
    QVInboundAdmission::Limits limits{8, 12, 2, 3, 10.0};
    QVInboundAdmission admission(limits);
    std::vector<Admitted> heavy;
    for (int i = 0; i < 10; ++i) {
        heavy.push_back(admit(admission, "127.0.0.2", i));
        ASSERT_EQ(heavy.back().decision.verdict, Verdict::Admitted) << i;
        // All but the 2nd and 5th finish their request.
        if (i != 2 && i != 5) heavy.back().connection->current = Stage::Held;
    }
    EXPECT_EQ(admit(admission, "127.0.0.2", 50).decision.verdict, Verdict::RefusedReserve);
    ASSERT_EQ(admit(admission, "127.0.0.3", 60).decision.verdict, Verdict::Admitted);
    ASSERT_EQ(admit(admission, "127.0.0.4", 61).decision.verdict, Verdict::Admitted);
    std::vector<const void*> shed;
    for (int i = 0; i < 3; ++i) {
        auto next = admit(admission, "127.0.0." + std::to_string(10 + i), 70 + i);
        ASSERT_EQ(next.decision.verdict, Verdict::Admitted) << i;
        ASSERT_EQ(next.decision.shed.size(), 1u) << i;
        shed.push_back(next.decision.shed[0].get());
    }
    EXPECT_EQ(shed[0], heavy[5].connection.get());
    EXPECT_EQ(shed[1], heavy[2].connection.get());
    EXPECT_EQ(shed[2], heavy[9].connection.get());
}

TEST(QVInboundAdmission, FullBudgetOfEqualSourcesRefusesRatherThanSheds) {
    QVInboundAdmission::Limits limits{8, 4, 1, 3, 10.0};
    QVInboundAdmission admission(limits);
    for (int i = 0; i < 4; ++i) {
        auto next = admit(admission, "127.0.0." + std::to_string(2 + i), i);
        ASSERT_EQ(next.decision.verdict, Verdict::Admitted);
    }
    auto refused = admit(admission, "127.0.0.9", 9);
    EXPECT_EQ(refused.decision.verdict, Verdict::RefusedFull);
    EXPECT_TRUE(refused.decision.shed.empty());
    EXPECT_EQ(admission.countFrom("127.0.0.9"), 0u);
}

TEST(QVInboundAdmission, EpisodeEndsAfterAQuietPeriod) {
    QVInboundAdmission::Limits limits{1, 100, 10, 3, 10.0};
    QVInboundAdmission admission(limits);
    auto held = admit(admission, "127.0.0.2", 0, 0.0);
    EXPECT_TRUE(admit(admission, "127.0.0.2", 1, 1.0).decision.episodeStarted);
    EXPECT_FALSE(admit(admission, "127.0.0.2", 2, 8.0).decision.episodeStarted);
    EXPECT_FALSE(admit(admission, "127.0.0.2", 3, 17.0).decision.episodeStarted);
    EXPECT_TRUE(admit(admission, "127.0.0.2", 4, 28.0).decision.episodeStarted);
}

// The last owner of a leg may drop it while the admission asks it for its
// stage; the leg's release then comes from inside the admission's lock.
struct ReleasingConnection : QVInboundAdmission::Handle {
    Stage stage() const override {
        if (admission && ticket) admission->release(ticket);
        return Stage::Gone;
    }
    void shed() override {}
    QVInboundAdmission* admission = nullptr;
    uint64_t ticket = 0;
};

TEST(QVInboundAdmission, AReleaseFromInsideAStageQueryIsSettledLater) {
    QVInboundAdmission::Limits limits{2, 100, 10, 3, 10.0};
    QVInboundAdmission admission(limits);
    std::vector<std::shared_ptr<ReleasingConnection>> legs;
    for (int i = 0; i < 2; ++i) {
        auto leg = std::make_shared<ReleasingConnection>();
        auto decision = admission.admit("127.0.0.2", leg, 0);
        ASSERT_EQ(decision.verdict, Verdict::Admitted);
        leg->admission = &admission;
        leg->ticket = decision.ticket;
        legs.push_back(leg);
    }
    // At the cap: the query finds both gone (and they release themselves).
    auto third = admit(admission, "127.0.0.2", 3);
    EXPECT_EQ(third.decision.verdict, Verdict::Admitted);
    EXPECT_EQ(admission.countFrom("127.0.0.2"), 1u);
    admission.release(third.decision.ticket);
    EXPECT_EQ(admission.count(), 0u);
}

TEST(QVInboundAdmission, LimitsFollowDescriptorsAndTunnels) {
    struct Case {
        size_t descriptors, tunnels, budget;
    } cases[] = {{1024, 3584, 256}, {65536, 3584, 3584}, {1 << 20, 3584, 3584}, {20, 3584, 16}};
    for (const auto& c : cases) {
        auto limits = QVInboundAdmission::limitsFor(c.descriptors, c.tunnels);
        EXPECT_EQ(limits.budget, c.budget) << c.descriptors;
        EXPECT_GE(limits.reserve, 1u);
        EXPECT_LT(limits.reserve, limits.budget);
        EXPECT_LE(limits.handshakesPerSource, limits.budget / 2);
    }
}

TEST(QVInboundAdmission, RaisesTheSoftDescriptorLimitToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const size_t soft = QVInboundAdmission::raiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(soft, std::min<size_t>(after.rlim_cur, 1 << 20));
}

}  // namespace
