#include "QVControlHTTPServer.h"

#include <gtest/gtest.h>

#include "QVComServerManager.h"
#include "QVConfiguration.h"

TEST(QVControlService, MutatedFamiliesAreHandedOverOnce) {
    QVControlService::takeRuntimeMutatedFamilies();
    QVControlService::markRuntimeMutatedFamily("mock");
    QVControlService::markRuntimeMutatedFamily("mitm");
    QVControlService::markRuntimeMutatedFamily("mock");
    EXPECT_EQ(QVControlService::takeRuntimeMutatedFamilies(),
              (std::set<std::string>{"mitm", "mock"}));
    EXPECT_TRUE(QVControlService::takeRuntimeMutatedFamilies().empty());
}

TEST(QVControlHTTPServer, KeepsTheRequestedControllerUntilStopped) {
    auto& server = QVControlHTTPServer::sharedInstance();
    auto without = QVConfiguration::createWithContent("[General]\nloglevel = notify\n");
    server.startWithConfiguration(without);
    EXPECT_FALSE(server.requestedController());
    auto with = QVConfiguration::createWithContent(
        "[General]\nexternal-http-controller = 127.0.0.1:6170\n");
    server.reloadWithConfiguration(with);
    ASSERT_TRUE(with->externalHTTPController);
    EXPECT_EQ(server.requestedController(), with->externalHTTPController);
    server.stop();
    EXPECT_FALSE(server.requestedController());
}

TEST(QVComServerManager, RemoteAccessIsNeverReportedOpen) {
    auto& channel = QVComServerManager::sharedInstance();
    channel.reloadExternalAccess(std::string("http://username:secret@127.0.0.1:6171"),
                                 std::nullopt);
    EXPECT_EQ(channel.requestedRemoteAddress(), "127.0.0.1:6171");
    EXPECT_FALSE(channel.remoteEnabled());
    channel.reloadExternalAccess(std::nullopt, std::nullopt);
    EXPECT_FALSE(channel.requestedRemoteAddress());
}
