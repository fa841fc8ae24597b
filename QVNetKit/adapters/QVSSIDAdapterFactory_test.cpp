#include "QVSSIDAdapterFactory.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "NetworkIdentityTestSupport.h"

namespace {

using adaptertest::ChangeRecorder;
using adaptertest::StandInFactory;

class SSIDAdapterFactoryTest : public ::testing::Test {
protected:
    // The machine's network identity, as the system network manager would
    // report it.
    identitytest::ScopedNetworkIdentity network;
    QVSSIDAdapterFactory::IdentitySource systemIdentity = [] {
        return identitytest::ScopedNetworkIdentity::current();
    };

    void onNetwork(const std::string& type, const std::string& ssid = "") {
        network->set(QVNetworkIdentity::identityWithKind(QVNetworkIdentity::kindForTypeName(type),
                                                         ssid, "", "192.168.1.1"));
    }

    std::shared_ptr<QVAdapterFactory> home = StandInFactory::named("HomeProxy");
    std::shared_ptr<QVAdapterFactory> office = StandInFactory::named("OfficeProxy");
    std::shared_ptr<QVAdapterFactory> fallback = StandInFactory::named("Default");
    std::shared_ptr<QVAdapterFactory> cellular = StandInFactory::named("Cellular");

    QVSSIDAdapterFactory::Entries entries() {
        return {QVSSIDFactoryEntry::entryWithSelector(QVNetworkSelector::selectorWithString("Home"),
                                                      home),
                QVSSIDFactoryEntry::entryWithSelector(
                    QVNetworkSelector::selectorWithString("Office"), office)};
    }
};

TEST_F(SSIDAdapterFactoryTest, PicksTheMemberByTheNetworkIdentity) {
    auto group =
        QVSSIDAdapterFactory::initWithEntries(entries(), fallback, cellular, systemIdentity);
    auto noCellular =
        QVSSIDAdapterFactory::initWithEntries(entries(), fallback, nullptr, systemIdentity);
    struct Case {
        const char* type;
        const char* ssid;
        std::string member;
        std::string memberWithoutCellular;
    } cases[] = {
        {"WIFI", "Office", "OfficeProxy", "OfficeProxy"},
        {"wifi", "Home", "HomeProxy", "HomeProxy"},
        {"WIFI", "Cafe", "Default", "Default"},
        {"WIRED", "", "Cellular", "Default"},
        {"CELLULAR", "", "Cellular", "Default"},
        // An SSID entry never matches off Wi-Fi.
        {"WIRED", "Office", "Cellular", "Default"},
        {"", "", "Cellular", "Default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.ssid);
        onNetwork(c.type, c.ssid);
        EXPECT_EQ(group->applyFactory()->name, c.member);
        EXPECT_EQ(group->getAdapterSocket()->name(), c.member);
        EXPECT_EQ(noCellular->applyFactory()->name, c.memberWithoutCellular);
    }
    EXPECT_FALSE(
        QVSSIDAdapterFactory::initWithEntries(entries(), nullptr, cellular, systemIdentity));
    EXPECT_FALSE(QVSSIDFactoryEntry::entryWithSelector(nullptr, home));
    auto walk = noCellular->memberFactoriesForWalk();
    EXPECT_EQ(walk,
              (std::vector<std::shared_ptr<QVAdapterFactory>>{home, office, fallback, fallback}));
}

TEST_F(SSIDAdapterFactoryTest, TheEarlierMatchWins) {
    onNetwork("WIFI", "Office-5G");
    auto listed = QVSSIDAdapterFactory::initWithEntries(
        {QVSSIDFactoryEntry::entryWithSelector(QVNetworkSelector::selectorWithString("Office*"),
                                               home),
         QVSSIDFactoryEntry::entryWithSelector(QVNetworkSelector::selectorWithString("Office-5G"),
                                               office)},
        fallback, nullptr, systemIdentity);
    EXPECT_EQ(listed->applyFactory(), home);
    // From a dictionary the keys apply in ascending text order.
    auto keyed = QVSSIDAdapterFactory::initWithSSIDFactory(
        {{"Office-5G", office}, {"Office*", home}, {"   ", cellular}}, fallback, nullptr,
        systemIdentity);
    EXPECT_EQ(keyed->applyFactory(), home);
    EXPECT_EQ(keyed->memberFactoriesForWalk().size(), 4u);
}

TEST_F(SSIDAdapterFactoryTest, AnnouncesChangesBetweenKnownNetworksOnly) {
    onNetwork("WIFI", "Home");
    auto group =
        QVSSIDAdapterFactory::initWithEntries(entries(), fallback, cellular, systemIdentity);
    group->name = "ByNetwork";
    ChangeRecorder recorder;
    onNetwork("WIFI", "Office");
    auto changes = recorder.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], (nlohmann::json{{"name", "ByNetwork"},
                                          {"type", "ssid"},
                                          {"from", "HomeProxy"},
                                          {"to", "OfficeProxy"}}));
    // Through an unknown network the member changes silently.
    onNetwork("WIFI", "Home");
    ASSERT_EQ(recorder.changes().size(), 2u);
    onNetwork("");
    onNetwork("WIFI", "Office");
    EXPECT_EQ(recorder.changes().size(), 2u);
    EXPECT_EQ(group->applyFactory(), office);
}

}  // namespace
