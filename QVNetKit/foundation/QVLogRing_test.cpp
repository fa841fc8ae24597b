#include "QVLogRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> messages(const QVLogRing& ring) {
    std::vector<std::string> out;
    for (const auto& entry : ring.entries()) out.push_back(entry.message);
    return out;
}

TEST(QVLogRing, KeepsTheNewestEntriesOldestFirst) {
    QVLogRing ring(3, 1024, 256);
    for (int i = 0; i < 5; ++i) ring.add(i, 4, i % 2 ? 1 : -1, "m" + std::to_string(i));
    auto entries = ring.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "m2");
    EXPECT_EQ(entries[0].timestamp, 2);
    EXPECT_EQ(entries[0].section, -1);
    EXPECT_EQ(entries[1].section, 1);
    EXPECT_EQ(entries[2].message, "m4");
    EXPECT_EQ(entries[2].level, 4);
}

TEST(QVLogRing, FullTextDropsTheOldestAndNeverSplitsAMessage) {
    // 64 bytes of text: three 20-byte messages fit; the fourth wraps to the
    // front and takes the first two with it (the skipped tail counts too).
    QVLogRing ring(100, 64, 64);
    const std::string a(20, 'a'), b(20, 'b'), c(20, 'c'), d(20, 'd'), e(2, 'e');
    ring.add(1, 1, -1, a);
    ring.add(2, 1, -1, b);
    ring.add(3, 1, -1, c);
    EXPECT_EQ(messages(ring), (std::vector<std::string>{a, b, c}));
    ring.add(4, 1, -1, d);
    EXPECT_EQ(messages(ring), (std::vector<std::string>{b, c, d}));
    ring.add(5, 1, -1, e);
    EXPECT_EQ(messages(ring), (std::vector<std::string>{c, d, e}));
    // A message as long as the whole text leaves only itself.
    const std::string whole(64, 'w');
    ring.add(6, 1, -1, whole);
    EXPECT_EQ(messages(ring), (std::vector<std::string>{whole}));
    ring.add(7, 1, -1, "");
    EXPECT_EQ(messages(ring), (std::vector<std::string>{whole, ""}));
}

TEST(QVLogRing, LongMessagesAreCutOnACharacterBoundary) {
    QVLogRing ring(4, 1024, 16);
    struct Case {
        std::string message, kept;
    } cases[] = {
        {std::string(16, 'x'), std::string(16, 'x')},
        {std::string(17, 'x'), std::string(13, 'x') + "\xE2\x80\xA6"},
        // Two-byte characters: 13 bytes would end inside the seventh.
        {[] {
             std::string s;
             for (int i = 0; i < 10; ++i) s += "\xC3\xA9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 6; ++i) s += "\xC3\xA9";
             return s + "\xE2\x80\xA6";
         }()},
    };
    for (const auto& c : cases) {
        ring.add(0, 1, -1, c.message);
        EXPECT_EQ(ring.entries().back().message, c.kept) << c.message;
    }
}

// Random lengths against what the ring must keep: an unbroken run of the
// newest messages, each whole, within both capacities.
TEST(QVLogRing, RandomMessagesStayWholeAndNewest) {
    std::mt19937 random(7);
    for (size_t textCapacity : {size_t(50), size_t(333), size_t(4096)}) {
        QVLogRing ring(16, textCapacity, 64);
        std::vector<std::string> added;
        for (int i = 0; i < 3000; ++i) {
            std::string message(random() % 65, char('a' + i % 26));
            message += std::to_string(i);
            message.resize(std::min({message.size(), size_t(64), textCapacity}));
            added.push_back(message);
            ring.add(i, 1, -1, message);
            auto kept = messages(ring);
            ASSERT_FALSE(kept.empty());
            ASSERT_LE(kept.size(), 16u);
            size_t bytes = 0;
            for (size_t k = 0; k < kept.size(); ++k) {
                ASSERT_EQ(kept[k], added[added.size() - kept.size() + k]) << i;
                bytes += kept[k].size();
            }
            ASSERT_LE(bytes, textCapacity);
            // Room for the newest message and the one before is always
            // found when twice the longest fits.
            if (textCapacity >= 4 * 64 && added.size() >= 2) {
                ASSERT_GE(kept.size(), 2u);
            }
        }
    }
}

}  // namespace
