// The system resolver upstream with the real library: its own bounded set of
// threads, answers of the asked family, the deadline (a late answer is
// dropped) and a full queue. Names come from the test guard's hosts lines,
// never from the machine's resolver.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "DNSResolverFixture.h"
#include "QVDNSSystemResolverThreads.h"
#include "ResolverGuard.h"

using namespace dnstest;
using veyra::test::ResolverHosts;

namespace {

// Jobs that wait until opened, counting how many run at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int most = 0;
    int finished = 0;

    std::function<void()> job() {
        return [this] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --running;
            ++finished;
            changed.notify_all();
        };
    }
    void openUp() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), done);
    }
};

}  // namespace

TEST(SystemResolverThreads, RunAtMostTheirNumberAtOnceAndRefuseBeyondTheQueue) {
    Gate gate;
    {
        QVDNSSystemResolverThreads threads(2, 3);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(threads.submit(gate.job())) << i;
        ASSERT_TRUE(gate.waitFor([&] { return gate.running == 2; }));
        for (int i = 2; i < 5; ++i) EXPECT_TRUE(threads.submit(gate.job())) << i;
        EXPECT_EQ(threads.pending(), 5u);
        // Two running, three queued: the queue is full.
        EXPECT_FALSE(threads.submit(gate.job()));
        EXPECT_FALSE(threads.submit(nullptr));
        gate.openUp();
        ASSERT_TRUE(gate.waitFor([&] { return gate.finished == 5; }));
        EXPECT_TRUE(waitUntil([&] { return threads.pending() == 0; }));
        EXPECT_TRUE(threads.submit(gate.job()));
        ASSERT_TRUE(gate.waitFor([&] { return gate.finished == 6; }));
    }
    EXPECT_EQ(gate.most, 2);
}

namespace {

class SystemResolver : public Resolver {
protected:
    void SetUp() override {
        Resolver::SetUp();
        QVDNSManager::_setSystemLookupForTesting(nullptr);  // the real library
    }
    void TearDown() override {
        hosts_.release();
        // Nothing of this test may still run in the next one.
        EXPECT_TRUE(waitUntil([] { return QVDNSSystemResolverThreads::shared().pending() == 0; },
                              std::chrono::milliseconds(15000)));
        Resolver::TearDown();
    }

    struct Asked {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<QVDNSSystemLookupResult> results;
        size_t count() {
            std::lock_guard lock(mutex);
            return results.size();
        }
        bool waitFor(size_t n) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(15),
                                    [&] { return results.size() >= n; });
        }
    };
    // Starts one lookup; its completions land in `asked`.
    void start(const std::string& name, int64_t qtype, double timeout,
               const std::shared_ptr<Asked>& asked) {
        QVDNSQuestion question;
        question.qname = name;
        question.qtype = qtype;
        m._systemDNSLookupForQuestion(question, timeout, [asked](QVDNSSystemLookupResult r) {
            std::lock_guard lock(asked->mutex);
            asked->results.push_back(std::move(r));
            asked->changed.notify_all();
        });
    }
    QVDNSSystemLookupResult ask(const std::string& name, int64_t qtype, double timeout = 10) {
        auto asked = std::make_shared<Asked>();
        start(name, qtype, timeout, asked);
        EXPECT_TRUE(asked->waitFor(1));
        std::lock_guard lock(asked->mutex);
        return asked->results.empty() ? QVDNSSystemLookupResult{} : asked->results.front();
    }

    ResolverHosts hosts_{{"sys.veyra.test", {"127.0.0.5", "::1", "127.0.0.6", "127.0.0.5"}},
                         {"v6.veyra.test", {"::5"}},
                         {"gone.veyra.test", {}},
                         {"slow.veyra.test", {"127.0.0.7"}}};
};

}  // namespace

TEST_F(SystemResolver, NamesAnswerWithTheAskedFamilyOnly) {
    struct Case {
        const char* name;
        int64_t qtype;
        List addresses;
        bool resolved;
        bool hadAnyAddress;
        bool counted;  // towards the back-off
    } cases[] = {
        {"sys.veyra.test", 1, {"127.0.0.5", "127.0.0.6"}, true, true, false},
        {"SYS.veyra.test.", 28, {"::1"}, true, true, false},
        {"v6.veyra.test", 1, {}, true, true, false},
        {"gone.veyra.test", 1, {}, false, false, true},
        {"127.0.0.9", 1, {"127.0.0.9"}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.qtype));
        auto r = ask(c.name, c.qtype);
        EXPECT_TRUE(r.clientSet && r.started && !r.timedOut);
        EXPECT_EQ(r.addresses, c.addresses);
        EXPECT_EQ(r.resolved, c.resolved);
        EXPECT_EQ(r.hadAnyAddress, c.hadAnyAddress);
        EXPECT_EQ(QVDNSManager::_shouldCountSyslibLookupForBackoff(r), c.counted);
        EXPECT_EQ(r.error.domain, c.resolved ? 0 : QVDNSStreamErrorDomainNetDB);
    }
}

TEST_F(SystemResolver, TheEngineAnswersThroughTheLibrary) {
    m.setDNSServer({"syslib"});
    EXPECT_EQ(lookup("sys.veyra.test").addresses, (List{"127.0.0.5", "127.0.0.6"}));
    EXPECT_EQ(m.syslibConsecutiveFailures(), 0);
    EXPECT_GE(hosts_.returned(), 1u);
}

TEST_F(SystemResolver, TheDeadlineAnswersOnceAndTheLateAnswerIsDropped) {
    hosts_.hold("slow.veyra.test");
    auto asked = std::make_shared<Asked>();
    start("slow.veyra.test", 1, 0.2, asked);
    ASSERT_TRUE(asked->waitFor(1));
    {
        std::lock_guard lock(asked->mutex);
        const auto& r = asked->results.front();
        EXPECT_TRUE(r.started && r.timedOut);
        EXPECT_TRUE(r.addresses.empty());
        EXPECT_TRUE(QVDNSManager::_shouldCountSyslibLookupForBackoff(r));
    }
    // The library answers after all; nothing more reaches the asker.
    EXPECT_TRUE(waitUntil([&] { return hosts_.started() == 1; }));
    hosts_.release();
    EXPECT_TRUE(waitUntil([&] { return hosts_.returned() == 1; }));
    EXPECT_TRUE(waitUntil([] { return QVDNSSystemResolverThreads::shared().pending() == 0; }));
    EXPECT_EQ(asked->count(), 1u);
}

TEST_F(SystemResolver, AFullQueueIsRefusedAtOnceAndTheRestAnswerWhenFree) {
    hosts_.hold("slow.veyra.test");
    constexpr size_t kCapacity =
        QVDNSSystemResolverThreads::kThreads + QVDNSSystemResolverThreads::kQueueLimit;
    auto held = std::make_shared<Asked>();
    // Every thread waits in the library; the rest wait in the queue.
    for (size_t i = 0; i < QVDNSSystemResolverThreads::kThreads; ++i)
        start("slow.veyra.test", 1, 60, held);
    ASSERT_TRUE(
        waitUntil([&] { return hosts_.started() == QVDNSSystemResolverThreads::kThreads; }));
    for (size_t i = 0; i < QVDNSSystemResolverThreads::kQueueLimit; ++i)
        start("slow.veyra.test", 1, 60, held);
    EXPECT_EQ(QVDNSSystemResolverThreads::shared().pending(), kCapacity);
    auto refused = ask("sys.veyra.test", 1);
    EXPECT_TRUE(refused.clientSet);
    EXPECT_FALSE(refused.started);
    EXPECT_TRUE(refused.addresses.empty());
    EXPECT_TRUE(QVDNSManager::_shouldCountSyslibLookupForBackoff(refused));
    EXPECT_EQ(held->count(), 0u);
    hosts_.release();
    ASSERT_TRUE(held->waitFor(kCapacity));
    std::lock_guard lock(held->mutex);
    for (const auto& r : held->results) EXPECT_EQ(r.addresses, List{"127.0.0.7"});
}
