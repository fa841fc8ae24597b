#include "QVTLSChecker.h"

#include <gtest/gtest.h>

#include "TLSRecordTestBytes.h"

namespace {

using namespace tlsbytes;

TEST(TLSCheckerTest, ClientHelloSetsTheVersionAndPassesTheHandshakeTest) {
    QVTLSChecker whole;
    EXPECT_EQ(whole.appendClientData(clientHello()), QVTLSChecker::kNoTransition);
    EXPECT_EQ(whole.version(), 4u);
    EXPECT_EQ(whole.hankShakeTestResult(), 1);
    EXPECT_EQ(whole.clientState(), 1);

    // The record's first 11 bytes are enough; the rest of the record follows.
    const Bytes hello = clientHello();
    QVTLSChecker prefix;
    prefix.appendClientData(Bytes(hello.begin(), hello.begin() + 11));
    EXPECT_EQ(prefix.version(), 4u);
    EXPECT_EQ(prefix.hankShakeTestResult(), 1);
    EXPECT_EQ(prefix.clientRestDataLength(), int64_t(hello.size() - 11));
    prefix.appendClientData(Bytes(hello.begin() + 11, hello.end()));
    EXPECT_EQ(prefix.clientRestDataLength(), 0);

    // Behind a VLESS request header the walk starts after the jump.
    QVTLSChecker jumped;
    Bytes request(34, 0xEE);
    request.insert(request.end(), hello.begin(), hello.end());
    jumped.appendClientData(request, 34);
    EXPECT_EQ(jumped.version(), 4u);
    EXPECT_EQ(jumped.hankShakeTestResult(), 1);
}

TEST(TLSCheckerTest, AStreamThatDoesNotOpenWithAHandshakeDisablesTheChecker) {
    for (const Bytes& first : {record(23, Bytes(20, 1)),
                               Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}}) {
        QVTLSChecker checker;
        EXPECT_EQ(checker.appendClientData(first), QVTLSChecker::kDisabled);
        EXPECT_EQ(checker.hankShakeTestResult(), -1);
        EXPECT_EQ(checker.appendClientData(record(23, Bytes(10))), QVTLSChecker::kDisabled);
        EXPECT_EQ(checker.appendServerData(record(23, Bytes(10))), QVTLSChecker::kDisabled);
        EXPECT_EQ(checker.clientXTLSState(), 0);
        EXPECT_EQ(checker.serverXTLSState(), 0);
    }
}

TEST(TLSCheckerTest, ServerHelloSupportedVersionsMeansTLS13) {
    struct Case {
        const char* what;
        Bytes hello;
        uint64_t version;
    } cases[] = {
        {"supported_versions 0x0304", serverHello(true), 5},
        {"no supported_versions", serverHello(false), 4},
        {"session id of 32 bytes", serverHello(true, 32), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t split : {size_t(0), size_t(20), size_t(50), c.hello.size() - 1}) {
            QVTLSChecker checker;
            checker.appendClientData(clientHello());
            if (split == 0) {
                checker.appendServerData(c.hello);
            } else {
                checker.appendServerData(
                    Bytes(c.hello.begin(), c.hello.begin() + ptrdiff_t(split)));
                EXPECT_EQ(checker.version(), 4u);
                checker.appendServerData(Bytes(c.hello.begin() + ptrdiff_t(split), c.hello.end()));
            }
            EXPECT_EQ(checker.version(), c.version) << split;
        }
    }
}

TEST(TLSCheckerTest, ClientGoesDirectOnTheSecondApplicationDataWrite) {
    QVTLSChecker checker;
    checker.appendClientData(clientHello());
    checker.appendServerData(serverHello(true));
    EXPECT_EQ(checker.appendClientData(record(20, {1})), QVTLSChecker::kNoTransition);
    EXPECT_EQ(checker.appendClientData(record(23, Bytes(100, 7))), 0);
    EXPECT_EQ(checker.clientXTLSState(), -99);
    EXPECT_EQ(checker.appendClientData(record(23, Bytes(50, 7))), QVTLSChecker::kNoTransition);
    EXPECT_EQ(checker.clientXTLSState(), 3);

    // A first application-data write holding two records can never go direct.
    QVTLSChecker two;
    two.appendClientData(clientHello());
    two.appendClientData(concat({record(23, Bytes(10)), record(23, Bytes(10))}));
    EXPECT_EQ(two.clientXTLSState(), -100);
    two.appendClientData(record(23, Bytes(10)));
    EXPECT_EQ(two.clientXTLSState(), -100);

    // A write that does not begin with application data changes nothing.
    QVTLSChecker later;
    later.appendClientData(clientHello());
    later.appendClientData(concat({record(22, Bytes(4)), record(23, Bytes(10))}));
    EXPECT_EQ(later.clientXTLSState(), 0);
}

TEST(TLSCheckerTest, ServerGoesDirectWhenAChunkBeginsWithApplicationData) {
    QVTLSChecker checker;
    checker.appendClientData(clientHello());
    // The VLESS response header (2 bytes) is jumped.
    EXPECT_EQ(checker.appendServerData(concat({{0, 0}, serverHello(true)}), 2),
              QVTLSChecker::kNoTransition);
    EXPECT_EQ(checker.serverXTLSState(), 0);
    // The result is the offset of the first record that turns the state into
    // application data.
    EXPECT_EQ(checker.appendServerData(
                  concat({record(22, Bytes(30)), record(23, Bytes(5)), record(23, Bytes(5))})),
              35);
    EXPECT_EQ(checker.serverXTLSState(), 0);  // the chunk began with a handshake record
    EXPECT_EQ(checker.appendServerData(record(23, Bytes(5))), QVTLSChecker::kNoTransition);
    EXPECT_EQ(checker.serverXTLSState(), 3);
}

TEST(TLSCheckerTest, RecordsSpanningChunksKeepTheWalkAligned) {
    QVTLSChecker checker;
    checker.appendClientData(clientHello());
    checker.appendServerData(serverHello(true));
    // A large server record arrives in pieces; only the rest counter moves.
    const Bytes big = record(22, Bytes(20000, 3));
    checker.appendServerData(Bytes(big.begin(), big.begin() + 1000));
    EXPECT_EQ(checker.serverRestDataLength(), int64_t(big.size() - 1000));
    checker.appendServerData(Bytes(big.begin() + 1000, big.begin() + 15000));
    EXPECT_EQ(checker.serverRestDataLength(), int64_t(big.size() - 15000));
    // The next header is found right after the record's end, in a later chunk.
    const Bytes next =
        concat({Bytes(big.begin() + 15000, big.end()), record(23, Bytes(9)), record(23, Bytes(9))});
    EXPECT_EQ(checker.appendServerData(next), int64_t(big.size() - 15000));
    EXPECT_EQ(checker.serverState(), 3);
    EXPECT_EQ(checker.serverRestDataLength(), 0);

    // A header split between two chunks counts as if it had arrived whole.
    QVTLSChecker split;
    split.appendClientData(clientHello());
    const Bytes stream = concat({record(20, {1}), record(23, Bytes(12, 5))});
    EXPECT_EQ(split.appendClientData(Bytes(stream.begin(), stream.begin() + 8)),
              QVTLSChecker::kNoTransition);
    EXPECT_EQ(split.clientState(), 2);
    EXPECT_EQ(split.appendClientData(Bytes(stream.begin() + 8, stream.end())), -2);
    EXPECT_EQ(split.clientState(), 3);
    EXPECT_EQ(split.clientRestDataLength(), 0);
    EXPECT_EQ(split.clientXTLSState(), 0);  // the record did not begin the chunk
    EXPECT_EQ(split.appendClientData(record(23, Bytes(4))), QVTLSChecker::kNoTransition);
    EXPECT_EQ(split.clientXTLSState(), -99);
}

TEST(TLSCheckerTest, CompleteRecordCheck) {
    EXPECT_TRUE(QVTLSChecker::checkPacketValidAndComplete(record(23, Bytes(10))));
    EXPECT_TRUE(QVTLSChecker::checkPacketValidAndComplete(record(20, {1}, 0x0300)));
    EXPECT_FALSE(QVTLSChecker::checkPacketValidAndComplete(record(25, Bytes(10))));
    EXPECT_FALSE(QVTLSChecker::checkPacketValidAndComplete(record(23, Bytes(10), 0x0305)));
    Bytes longer = record(23, Bytes(10));
    longer.push_back(0);
    EXPECT_FALSE(QVTLSChecker::checkPacketValidAndComplete(longer));
    EXPECT_FALSE(QVTLSChecker::checkPacketValidAndComplete(Bytes{23, 3, 3}));
    EXPECT_EQ(QVTLSChecker().appendClientData({}), QVTLSChecker::kNoTransition);
}

}  // namespace
