#include "QVAuth.h"

#include <gtest/gtest.h>

TEST(QVAuthArray, ALaterEntryForTheSameUserReplacesTheEarlierAndMovesToTheEnd) {
    QVAuthArray list;
    list.addAuth(QVAuth("alice", "one"));
    list.addAuth(QVAuth("bob", "two"));
    list.addAuth(QVAuth("alice", "three"));
    auto auths = list.auths();
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_EQ(auths[0].username, "bob");
    EXPECT_EQ(auths[1].password, "three");
    EXPECT_FALSE(list.checkUsername("alice", "one"));
    EXPECT_TRUE(list.checkUsername("alice", "three"));
    list.removeAuth(QVAuth("alice", std::nullopt));
    EXPECT_FALSE(list.checkUsername(std::optional<std::string>("alice")));
}

TEST(QVAuthArray, ChecksAreExactAndAbsentPasswordsOnlyMatchEachOther) {
    QVAuthArray list;
    list.addAuth(QVAuth("nopass", std::nullopt));
    list.addAuth(QVAuth("User", "p:w"));
    struct Case {
        std::optional<std::string> user, password;
        bool accepted;
    } cases[] = {
        {"nopass", std::nullopt, true},
        {"nopass", "", false},
        {"User", "p:w", true},
        {"user", "p:w", false},
        {"User", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        // Neither field matches on a common prefix or up to a NUL.
        {"User", "p:", false},
        {"User", "p:wx", false},
        {"Use", "p:w", false},
        {"Users", "p:w", false},
        {"User", std::string("p:w\0", 4), false},
        {std::string("User\0", 5), "p:w", false},
        // Each field is checked against its own entry only.
        {"nopass", "p:w", false},
        {"User", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.checkUsername(c.user, c.password), c.accepted)
            << c.user.value_or("<none>") << " / " << c.password.value_or("<none>");
    }
}

// The one-field checks of a single entry follow the same rules.
TEST(QVAuth, FieldChecksAreExact) {
    const QVAuth auth("User", "p:w");
    EXPECT_TRUE(auth.checkUsername("User"));
    EXPECT_FALSE(auth.checkUsername("Use"));
    EXPECT_FALSE(auth.checkUsername(std::nullopt));
    EXPECT_TRUE(auth.checkPassword("p:w"));
    EXPECT_FALSE(auth.checkPassword("p:w "));
    EXPECT_FALSE(auth.checkPassword(std::nullopt));
    EXPECT_TRUE(QVAuth("x", std::nullopt).checkPassword(std::nullopt));
    EXPECT_FALSE(QVAuth("x", std::nullopt).checkPassword(""));
    EXPECT_FALSE(QVAuth("", "").checkUsername(std::nullopt));
    EXPECT_TRUE(QVAuth("", "").checkUsername(""));
}
