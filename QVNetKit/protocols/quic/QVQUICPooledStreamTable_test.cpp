// The stream table under the pooled QUIC connections: ids, and the bytes a
// stream may hold before its reply, alone and with all others.

#include "QVQUICPooledStreamTable.h"

#include <gtest/gtest.h>

TEST(QUICPooledStreamTable, IdsStartAtOneSkipTheOnesInUseAndWrap) {
    QVQUICPooledStreamTable table(1024);
    for (uint16_t expected : {1, 2, 3}) {
        const uint16_t id = table.nextAvailableStreamID();
        EXPECT_EQ(id, expected);
        table.insert(id, QVMuxStream::initWithStreamID(id, {}));
    }
    // The search goes on from where it stopped: 2 is free again but 4 comes
    // first, and only after 65,535 is the low range searched again.
    table.remove(2);
    EXPECT_EQ(table.nextAvailableStreamID(), 4);
    for (uint32_t id = 5; id <= 65535; ++id)
        table.insert(uint16_t(id), QVMuxStream::initWithStreamID(uint16_t(id), {}));
    table.insert(4, nullptr);
    EXPECT_EQ(table.nextAvailableStreamID(), 2);
    table.insert(2, nullptr);
    EXPECT_EQ(table.nextAvailableStreamID(), 0);
    EXPECT_EQ(table.size(), 65535u);
}

TEST(QUICPooledStreamTable, PerStreamLimitAndSharedBudget) {
    QVQUICPooledStreamTable table(100);
    auto& a = table.insert(1, nullptr);
    const std::vector<uint8_t> sixty(60, 0xAA), forty(40, 0xBB), one(1, 0xCC);
    // A stream takes exactly its limit, one byte more is refused whole.
    EXPECT_TRUE(table.appendReceiveData(a, sixty, 60));
    EXPECT_FALSE(table.appendReceiveData(a, one, 60));
    EXPECT_EQ(a.buffer.size(), 60u);
    // Another stream gets what the budget has left, no more.
    auto& b = table.insert(2, nullptr);
    EXPECT_FALSE(table.appendReceiveData(b, std::vector<uint8_t>(41, 0), 100));
    EXPECT_TRUE(table.appendReceiveData(b, forty, 100));
    EXPECT_EQ(table.bufferedReceiveBytes(), 100u);
    EXPECT_FALSE(table.appendReceiveData(b, one, 100));

    // What a buffer gives up returns to the budget; a stream's removal
    // returns the rest.
    const size_t before = a.buffer.size();
    a.buffer.erase(a.buffer.begin(), a.buffer.begin() + 50);
    table.accountForBufferShrink(before, a.buffer);
    EXPECT_EQ(table.bufferedReceiveBytes(), 50u);
    table.accountForBufferShrink(0, a.buffer);  // grew, if anything: no change
    EXPECT_EQ(table.bufferedReceiveBytes(), 50u);
    auto removed = table.remove(2);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->buffer, forty);
    EXPECT_EQ(table.bufferedReceiveBytes(), 10u);
    EXPECT_FALSE(table.remove(2));

    table.find(1)->quicStreamID = 8;
    uint16_t id = 0;
    ASSERT_TRUE(table.findByQUICStreamID(8, &id));
    EXPECT_EQ(id, 1);
    EXPECT_FALSE(table.findByQUICStreamID(-1));
    EXPECT_EQ(table.takeAll().size(), 1u);
    EXPECT_EQ(table.bufferedReceiveBytes(), 0u);
    EXPECT_EQ(table.size(), 0u);
}

TEST(QVQUICPooledStreamTable, WriteTagsBelongToTheStreamTheyWereMadeFor) {
    QVQUICPooledStreamTable table(1000);
    auto first = QVMuxStream::initWithStreamID(1, {});
    table.insert(1, first);
    EXPECT_EQ(table.tagWrite(2), -1);  // no such stream
    const int64_t done = table.tagWrite(1);
    const int64_t pending = table.tagWrite(1);
    EXPECT_GE(done, QVQUICPooledStreamTable::kWriteTagBase);
    EXPECT_NE(done, pending);
    EXPECT_EQ(table.takeWrite(done), first);
    EXPECT_EQ(table.takeWrite(done), nullptr);  // reported once

    // The id is reused after the stream ends: its old write is nobody's.
    table.remove(1);
    auto second = QVMuxStream::initWithStreamID(1, {});
    table.insert(1, second);
    EXPECT_EQ(table.takeWrite(pending), nullptr);
    const int64_t later = table.tagWrite(1);
    table.takeAll();
    EXPECT_EQ(table.takeWrite(later), nullptr);
}
