#include "QVTUNManager.h"

#include <gtest/gtest.h>

#include "QVUDPTunnelManager.h"

// The UDP relay holds QUIC datagrams for their server name only while the
// TUN stack sniffs; it learns the switch from the TUN manager alone.
TEST(QVTUNManager, SniffingSwitchReachesTheUDPRelay) {
    auto& tun = QVTUNManager::sharedInstance();
    for (bool on : {true, false, true, false}) {
        tun.setSniffingEnabled(on);
        EXPECT_EQ(tun.sniffingEnabled(), on);
        EXPECT_EQ(QVUDPTunnelManager::quicSniffingEnabled(), on);
    }
}
