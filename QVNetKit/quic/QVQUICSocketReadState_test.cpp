#include "QVQUICSocketReadState.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(QVQUICSocketReadState, NothingIsDeliveredWithoutARequest) {
    QVQUICSocketReadState state;
    ASSERT_TRUE(state.append(bytesOf("abc")));
    EXPECT_FALSE(state.takeChunk());
    state.request(0, 0, std::nullopt);
    EXPECT_EQ(state.takeChunk(), bytesOf("abc"));
    EXPECT_FALSE(state.isReading());
    EXPECT_EQ(state.bufferedLength(), 0u);
    // One request delivers one chunk: later bytes wait for the next one.
    ASSERT_TRUE(state.append(bytesOf("d")));
    EXPECT_FALSE(state.takeChunk());
}

TEST(QVQUICSocketReadState, MaxLengthKeepsTheRestForTheNextRead) {
    QVQUICSocketReadState state;
    ASSERT_TRUE(state.append(bytesOf("0123456789")));
    state.request(3, 4, std::nullopt);
    EXPECT_EQ(state.takeChunk(), bytesOf("0123"));
    EXPECT_EQ(state.bufferedLength(), 6u);
    state.request(0, 0, std::nullopt);
    EXPECT_EQ(state.takeChunk(), bytesOf("456789"));
}

TEST(QVQUICSocketReadState, ExactLengthWaitsForEveryByte) {
    QVQUICSocketReadState state;
    state.request(1, 5, std::nullopt);
    ASSERT_TRUE(state.append(bytesOf("abcd")));
    EXPECT_FALSE(state.takeChunk());
    EXPECT_TRUE(state.isReading());
    ASSERT_TRUE(state.append(bytesOf("efg")));
    EXPECT_EQ(state.takeChunk(), bytesOf("abcde"));
    EXPECT_EQ(state.readType(), 0);
    EXPECT_EQ(state.readLength(), 0);
    EXPECT_EQ(Bytes(state.readBuffer().begin(), state.readBuffer().end()), bytesOf("fg"));
}

TEST(QVQUICSocketReadState, TerminatorEndsTheChunkEvenWhenItArrivesSplit) {
    QVQUICSocketReadState state;
    state.request(2, 0, bytesOf("\r\n\r\n"));
    for (const char* piece : {"HTTP/1.1 200 OK\r", "\n", "x: y\r\n\r", "\nbody"}) {
        EXPECT_FALSE(state.takeChunk());
        ASSERT_TRUE(state.append(bytesOf(piece)));
    }
    EXPECT_EQ(state.takeChunk(), bytesOf("HTTP/1.1 200 OK\r\nx: y\r\n\r\n"));
    EXPECT_FALSE(state.readTerminator());
    // The first occurrence wins when the buffer holds several.
    ASSERT_TRUE(state.append(bytesOf("|more|")));
    state.request(2, 0, bytesOf("|"));
    EXPECT_EQ(state.takeChunk(), bytesOf("body|"));
    state.request(2, 0, bytesOf("|"));
    EXPECT_EQ(state.takeChunk(), bytesOf("more|"));
}

TEST(QVQUICSocketReadState, LimitIsSixteenMebibytesInclusive) {
    QVQUICSocketReadState state;
    Bytes big(QVQUICSocketReadState::kReadBufferLimit - 1, 0x5A);
    ASSERT_TRUE(state.append(big));
    ASSERT_TRUE(state.append(bytesOf("x")));
    EXPECT_EQ(state.bufferedLength(), uint64_t(QVQUICSocketReadState::kReadBufferLimit));
    EXPECT_FALSE(state.append(bytesOf("y")));
    EXPECT_EQ(state.bufferedLength(), uint64_t(QVQUICSocketReadState::kReadBufferLimit));

    // A read of exactly the limit takes it all.
    state.request(1, QVQUICSocketReadState::kReadBufferLimit, std::nullopt);
    const auto chunk = state.takeChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), size_t(QVQUICSocketReadState::kReadBufferLimit));
    EXPECT_EQ(chunk->back(), 'x');

    QVQUICSocketReadState fresh;
    EXPECT_FALSE(fresh.append(Bytes(QVQUICSocketReadState::kReadBufferLimit + 1, 0)));
    EXPECT_EQ(fresh.bufferedLength(), 0u);
}

TEST(QVQUICSocketReadState, ManySmallReadsOfALargeBufferKeepTheOrder) {
    QVQUICSocketReadState state;
    Bytes data(1 << 20);
    std::iota(data.begin(), data.end(), uint8_t{0});
    ASSERT_TRUE(state.append(data));
    Bytes seen;
    while (state.bufferedLength() > 0) {
        state.request(3, 1000, std::nullopt);
        auto chunk = state.takeChunk();
        ASSERT_TRUE(chunk);
        ASSERT_LE(chunk->size(), 1000u);
        // Bytes arriving while a partly read buffer is drained go to the end.
        if (seen.size() == 500000) {
            ASSERT_TRUE(state.append(bytesOf("tail")));
        }
        seen.insert(seen.end(), chunk->begin(), chunk->end());
    }
    Bytes expected = data;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(seen, expected);
}

TEST(QVQUICSocketReadState, ClearDropsBytesAndRequest) {
    QVQUICSocketReadState state;
    ASSERT_TRUE(state.append(bytesOf("abc")));
    state.request(2, 0, bytesOf("z"));
    EXPECT_FALSE(state.takeChunk());
    state.clear();
    EXPECT_FALSE(state.isReading());
    EXPECT_EQ(state.readType(), 0);
    EXPECT_FALSE(state.readTerminator());
    EXPECT_EQ(state.bufferedLength(), 0u);
    ASSERT_TRUE(state.append(bytesOf("z")));
    EXPECT_FALSE(state.takeChunk());
}

}  // namespace
