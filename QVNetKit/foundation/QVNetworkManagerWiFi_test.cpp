#include "QVNetworkManagerWiFi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "QVSystemNetwork.h"

extern char** environ;

namespace {

// A stand-in NetworkManager, run by Debian's own Python (python3-dbus): one wired and one Wi-Fi
// device, the Wi-Fi one associated with "Cafe Net" unless the file `detached` exists.
constexpr const char* kStandIn = R"(
import os, sys, dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
NM = "org.freedesktop.NetworkManager"
ROOT = "/org/freedesktop/NetworkManager"
AP = ROOT + "/AccessPoint/7"
def props(path):
    if path.endswith("/Devices/1"):
        return {NM + ".Device": {"DeviceType": dbus.UInt32(1), "Interface": "eth0"}}
    if path.endswith("/Devices/2"):
        ap = "/" if os.path.exists(sys.argv[2]) else AP
        return {NM + ".Device": {"DeviceType": dbus.UInt32(2), "Interface": "wlp2s0"},
                NM + ".Device.Wireless": {"ActiveAccessPoint": dbus.ObjectPath(ap)}}
    return {NM + ".AccessPoint": {"Ssid": dbus.ByteArray(b"Cafe Net"),
                                  "HwAddress": "aa:bb:cc:dd:ee:0f"}}
class Obj(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return props(self._object_path)[interface][name]
class Root(dbus.service.Object):
    @dbus.service.method(NM, out_signature="ao")
    def GetDevices(self):
        return [dbus.ObjectPath(ROOT + "/Devices/1"), dbus.ObjectPath(ROOT + "/Devices/2")]
root = Root(bus, ROOT)
objects = [Obj(bus, ROOT + "/Devices/1"), Obj(bus, ROOT + "/Devices/2"), Obj(bus, AP)]
name = dbus.service.BusName(NM, bus)
print("ready", flush=True)
GLib.MainLoop().run()
)";

pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool waitForText(const std::string& file, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {  // 10 s
        std::ifstream in(file);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        if (content.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(NetworkManagerWiFiTest, ReadsTheWiFiDeviceOfAStandInNetworkManager) {
    if (std::system("command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbus, gi' "
                    "2>/dev/null") != 0)
        GTEST_SKIP() << "dbus-daemon or python3-dbus is missing (scripts/install-deps.sh)";
    char pattern[] = "/tmp/veyra-nm-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string dir = pattern;
    const std::string socket = dir + "/bus";
    std::ofstream(dir + "/bus.conf")
        << "<busconfig><type>custom</type><listen>unix:path=" << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\"/><allow own=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>";
    std::ofstream(dir + "/nm.py") << kStandIn;
    const pid_t daemon = spawn(
        {"dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf", "--print-address=1"},
        dir + "/daemon.log");
    ASSERT_TRUE(waitForText(dir + "/daemon.log", "unix:path="));
    const std::string address = "unix:path=" + socket;
    const pid_t nm =
        spawn({"/usr/bin/python3", dir + "/nm.py", address, dir + "/detached"}, dir + "/nm.log");
    ASSERT_TRUE(waitForText(dir + "/nm.log", "ready"));

    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string previous = saved ? saved : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    auto state = qv_network_manager_wifi();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->interface, "wlp2s0");
    EXPECT_TRUE(state->associated);
    EXPECT_EQ(state->SSID, "Cafe Net");
    EXPECT_EQ(state->BSSID, "aa:bb:cc:dd:ee:0f");
    std::vector<std::pair<std::string, std::string>> seen;
    QVSystemNetwork::fetchWiFiInfomation(
        [&](std::string ssid, std::string bssid) { seen.emplace_back(ssid, bssid); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "Cafe Net");
    EXPECT_EQ(seen[0].second, "AA:BB:CC:DD:EE:0F");
    EXPECT_TRUE(QVSystemNetwork::isWiFiConnected());

    // Not associated: the link is there, its network is not.
    std::ofstream(dir + "/detached") << "";
    state = qv_network_manager_wifi();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->associated);
    EXPECT_EQ(state->SSID, "");
    EXPECT_FALSE(QVSystemNetwork::isWiFiConnected());

    // No NetworkManager on the bus: nothing.
    stop(nm);
    EXPECT_FALSE(qv_network_manager_wifi());
    stop(daemon);
    EXPECT_FALSE(qv_network_manager_wifi());  // no bus at all
    if (saved)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::filesystem::remove_all(dir);
}

}  // namespace
