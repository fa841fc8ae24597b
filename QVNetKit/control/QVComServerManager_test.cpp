#include "QVComServerManager.h"

#include <gtest/gtest.h>

TEST(QVComServerManager, RemoteAccessIsNeverReportedOpen) {
    auto& channel = QVComServerManager::sharedInstance();
    channel.reloadExternalAccess(std::string("http://username:secret@127.0.0.1:6171"),
                                 std::nullopt);
    EXPECT_EQ(channel.requestedRemoteAddress(), "127.0.0.1:6171");
    EXPECT_FALSE(channel.remoteEnabled());
    channel.reloadExternalAccess(std::nullopt, std::nullopt);
    EXPECT_FALSE(channel.requestedRemoteAddress());
}
