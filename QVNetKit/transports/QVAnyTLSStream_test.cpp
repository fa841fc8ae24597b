// The AnyTLS stream on its own: a recording session stands in for the real
// one, so every report the stream makes can be checked.

#include "QVAnyTLSStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using Bytes = std::vector<uint8_t>;

class RecordingSession : public QVAnyTLSStreamInternalDelegate {
public:
    void streamNeedOpenStream(QVAnyTLSStream*) override {}
    void streamNeedConnectTo(QVAnyTLSStream*, const std::string&, int64_t) override {}
    void streamNeedWriteData(QVAnyTLSStream*, std::span<const uint8_t>) override {}
    void streamNeedClose(QVAnyTLSStream*) override { ++fins; }
    void streamSuspendReceive(QVAnyTLSStream*) override { ++suspends; }
    void streamResumeReceive(QVAnyTLSStream*) override { ++resumes; }
    void streamDidConsumeBufferedBytes(QVAnyTLSStream*, uint64_t b, uint64_t e,
                                       uint64_t f) override {
        consumed += b;
        consumedExact += e;
        droppedRuns += f;
    }
    void streamDidClassifyBufferedBytesAsExact(QVAnyTLSStream*, uint64_t b) override {
        classified += b;
    }
    void streamDidReleaseExactBufferedBytes(QVAnyTLSStream*, uint64_t b) override {
        releasedExact += b;
    }
    bool streamReserveExactReadBytes(QVAnyTLSStream*, uint64_t b) override {
        if (refuseReservations) return false;
        reserved += b;
        return true;
    }
    void streamReleaseExactReadBytes(QVAnyTLSStream*, uint64_t b) override {
        releasedReserved += b;
    }

    std::atomic<bool> refuseReservations{false};
    std::atomic<int> fins{0}, suspends{0}, resumes{0};
    std::atomic<uint64_t> consumed{0}, consumedExact{0}, droppedRuns{0}, classified{0},
        releasedExact{0}, reserved{0}, releasedReserved{0};
};

class Owner : public QVAnyTLSStreamDelegate {
public:
    void didConnectWith(QVAnyTLSStream*) override {}
    void didRead(std::vector<uint8_t> data, QVAnyTLSStream*) override {
        std::lock_guard lock(mutex);
        reads.push_back(std::move(data));
    }
    void didWriteBy(QVAnyTLSStream*) override {}
    void didDisconnectWith(QVAnyTLSStream*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        ++closed;
        error = e;
    }
    std::mutex mutex;
    std::vector<Bytes> reads;
    int closed = 0;
    std::optional<QVError> error;
};

struct Completion {
    uint64_t bytes = 99, exact = 99, frames = 99;
    QVAnyTLSStream::ReceiveCompletion callback() {
        return [this](uint64_t b, uint64_t e, uint64_t f) {
            bytes = b;
            exact = e;
            frames = f;
        };
    }
};

struct Fixture {
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<QVAnyTLSStream> stream = QVAnyTLSStream::initWithStreamId(5, session);
    Fixture() { stream->setDelegate(owner); }
    // Every step queued so far has run once this returns.
    QVAnyTLSStream::Snapshot settle() { return stream->snapshot(); }
    void receive(size_t n, Completion* c = nullptr, uint8_t fill = 7) {
        stream->internalReadData(Bytes(n, fill), c ? c->callback() : nullptr);
    }
};

}  // namespace

TEST(AnyTLSStream, AnExactReadTakesWhatItNeedsAndBuffersTheRest) {
    Fixture f;
    Bytes first{1, 2, 3, 4};
    f.stream->internalReadData(first, nullptr);
    f.stream->readDataToLength(10);
    EXPECT_EQ(f.settle().exactBuffered, 4u);
    EXPECT_EQ(f.session->reserved, 10u);
    Bytes second(20);
    for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(10 + i);
    Completion c;
    f.stream->internalReadData(second, c.callback());
    auto s = f.settle();
    EXPECT_EQ(c.bytes, 14u);
    EXPECT_EQ(c.exact, 0u);
    EXPECT_EQ(c.frames, 1u);
    EXPECT_EQ(s.buffered, 14u);
    EXPECT_EQ(s.exactBuffered, 0u);
    EXPECT_EQ(s.segments, 1u);
    EXPECT_EQ(s.reservation, 0u);
    EXPECT_EQ(f.session->releasedReserved, 10u);
    EXPECT_EQ(f.session->consumedExact, 4u);
    std::lock_guard lock(f.owner->mutex);
    ASSERT_EQ(f.owner->reads.size(), 1u);
    EXPECT_EQ(f.owner->reads[0], (Bytes{1, 2, 3, 4, 10, 11, 12, 13, 14, 15}));
}

TEST(AnyTLSStream, AReadOfZeroTakesWhateverIsBuffered) {
    Fixture f;
    Completion c;
    f.receive(5, &c);
    f.settle();
    EXPECT_EQ(c.bytes, 5u);
    EXPECT_EQ(c.frames, 1u);
    f.stream->readDataToLength(0);
    auto s = f.settle();
    EXPECT_EQ(s.buffered, 0u);
    EXPECT_EQ(f.session->consumed, 5u);
    EXPECT_EQ(f.session->droppedRuns, 1u);
    // A read pending for any amount gets the next payload whole and keeps nothing.
    f.stream->readData();
    Completion c2;
    f.receive(3, &c2);
    f.settle();
    EXPECT_EQ(c2.bytes, 0u);
    std::lock_guard lock(f.owner->mutex);
    ASSERT_EQ(f.owner->reads.size(), 2u);
    EXPECT_EQ(f.owner->reads[0].size(), 5u);
    EXPECT_EQ(f.owner->reads[1].size(), 3u);
}

TEST(AnyTLSStream, AClosePendingUnderAnExactReadFailsItWithoutFIN) {
    struct Case {
        std::optional<std::string> reason;
        std::string message;
    };
    for (const auto& c :
         {Case{std::nullopt, "AnyTLS stream closed before exact read completed"},
          Case{"reset by peer",
               "AnyTLS stream closed before exact read completed: reset by peer"}}) {
        Fixture f;
        f.receive(40);
        f.stream->readDataToLength(100);
        f.stream->internalClosedWithReason(c.reason);
        auto s = f.settle();
        EXPECT_TRUE(s.finished);
        EXPECT_EQ(s.buffered, 0u);
        EXPECT_EQ(f.session->fins, 0);
        EXPECT_EQ(f.session->releasedReserved, 100u);
        std::lock_guard lock(f.owner->mutex);
        EXPECT_EQ(f.owner->closed, 1);
        ASSERT_TRUE(f.owner->error);
        EXPECT_EQ(f.owner->error->domain, "NSURLErrorDomain");
        EXPECT_EQ(f.owner->error->code, -1005);
        EXPECT_EQ(f.owner->error->message, c.message);
    }
}

TEST(AnyTLSStream, LimitsFailTheStreamWithFIN) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> act;
        std::string message;
    };
    const Case cases[] = {
        {"platform limit", [](Fixture& f) { f.stream->readDataToLength(16777217); },
         "AnyTLS exact read length 16777217 exceeds the platform limit of 16777216 bytes"},
        {"reservation",
         [](Fixture& f) {
             f.session->refuseReservations = true;
             f.stream->readDataToLength(100);
         },
         "AnyTLS exact read length 100 exceeds the session reservation limit"},
        {"buffer",
         [](Fixture& f) {
             f.receive(QVAnyTLSStream::kMaximumBufferedBytes - 10);
             f.receive(11);
         },
         "AnyTLS stream receive buffer exceeded its limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.act(f);
        auto s = f.settle();
        EXPECT_TRUE(s.finished);
        EXPECT_EQ(s.buffered, 0u);
        EXPECT_FALSE(s.receiveSuspended);
        EXPECT_EQ(f.session->fins, 1);
        EXPECT_EQ(f.session->suspends.load(), f.session->resumes.load());
        std::lock_guard lock(f.owner->mutex);
        ASSERT_TRUE(f.owner->error);
        EXPECT_EQ(f.owner->error->code, -1103);
        EXPECT_EQ(f.owner->error->message, c.message);
    }
}

TEST(AnyTLSStream, AFullBufferSuspendsReceivingUntilReadDown) {
    Fixture f;
    f.receive(QVAnyTLSStream::kReceiveHighWatermark - 1);
    EXPECT_FALSE(f.settle().receiveSuspended);
    f.receive(1);
    EXPECT_TRUE(f.settle().receiveSuspended);
    EXPECT_EQ(f.session->suspends, 1);
    // Down to one byte above the low watermark: still suspended.
    f.stream->readDataToLength(
        int64_t(QVAnyTLSStream::kReceiveHighWatermark - QVAnyTLSStream::kReceiveLowWatermark - 1));
    EXPECT_TRUE(f.settle().receiveSuspended);
    f.stream->readDataToLength(1);
    auto s = f.settle();
    EXPECT_FALSE(s.receiveSuspended);
    EXPECT_EQ(s.buffered, QVAnyTLSStream::kReceiveLowWatermark);
    EXPECT_EQ(f.session->resumes, 1);
}

TEST(AnyTLSStream, ALongExactReadRaisesTheHighWatermark) {
    Fixture f;
    f.stream->readDataToLength(4 * 1048576);
    f.receive(2 * 1048576);
    auto s = f.settle();
    EXPECT_FALSE(s.receiveSuspended);
    EXPECT_EQ(s.exactBuffered, 2u * 1048576);
    f.receive(2 * 1048576);
    s = f.settle();
    EXPECT_EQ(s.buffered, 0u);
    std::lock_guard lock(f.owner->mutex);
    ASSERT_EQ(f.owner->reads.size(), 1u);
    EXPECT_EQ(f.owner->reads[0].size(), 4u * 1048576);
}

TEST(AnyTLSStream, AUDPStreamNeverBuffers) {
    Fixture f;
    f.stream->setIsUDP(true);
    Completion c;
    f.receive(100, &c);
    f.receive(200);
    auto s = f.settle();
    EXPECT_EQ(s.buffered, 0u);
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.frames, 0u);
    std::lock_guard lock(f.owner->mutex);
    ASSERT_EQ(f.owner->reads.size(), 2u);
    EXPECT_EQ(f.owner->reads[1].size(), 200u);
}

TEST(AnyTLSStream, AFinishedStreamIgnoresEverything) {
    Fixture f;
    f.stream->internalClosedWithReason(std::nullopt);
    EXPECT_TRUE(f.settle().finished);
    Completion c;
    f.receive(10, &c);
    f.stream->readDataToLength(5);
    f.stream->internalClosedWithReason("again");
    f.settle();
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(f.session->reserved, 0u);
    std::lock_guard lock(f.owner->mutex);
    EXPECT_EQ(f.owner->closed, 1);
    EXPECT_FALSE(f.owner->error);
}

TEST(AnyTLSStream, DestroyingAStreamReturnsWhatItHeld) {
    auto session = std::make_shared<RecordingSession>();
    {
        auto stream = QVAnyTLSStream::initWithStreamId(1, session);
        stream->internalReadData(Bytes(50), nullptr);
        stream->readDataToLength(80);
        stream->snapshot();
    }
    EXPECT_EQ(session->consumed, 50u);
    EXPECT_EQ(session->consumedExact + session->releasedExact, 50u);
    EXPECT_EQ(session->releasedReserved, 80u);
}
