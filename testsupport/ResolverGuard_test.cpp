// The guard itself: names refused (and the test failed) through each entry
// of the library, literals and "localhost" answered, listed names answered
// from their lines and held on request, and the machine's name servers out
// of reach whatever composes the packet.

#include "ResolverGuard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

using veyra::test::refusedResolverNames;
using veyra::test::ResolverHosts;

namespace {

std::vector<std::string> addresses(const char* name, int family = AF_UNSPEC, int* code = nullptr) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(name, "443", &hints, &list);
    if (code) *code = status;
    std::vector<std::string> out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address =
            a->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        inet_ntop(a->ai_family, address, text, sizeof text);
        out.emplace_back(text);
        const int port = a->ai_family == AF_INET
                             ? ntohs(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port);
        EXPECT_EQ(port, 443);
    }
    if (list) freeaddrinfo(list);
    return out;
}

bool refused(const std::string& name) {
    const auto names = refusedResolverNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TEST(ResolverGuard, NamesAreRefusedThroughEveryEntry) {
    struct Case {
        const char* what;
        std::function<bool()> ask;  // true when the library reports failure
        const char* name;
    } cases[] = {
        {"getaddrinfo",
         [] {
             int code = 0;
             addresses("Ask-One.veyra.test.", AF_UNSPEC, &code);
             return code == EAI_NONAME;
         },
         "ask-one.veyra.test"},
        {"gethostbyname", [] { return gethostbyname("ask-two.veyra.test") == nullptr; },
         "ask-two.veyra.test"},
        {"gethostbyname2",
         [] { return gethostbyname2("ask-three.veyra.test", AF_INET6) == nullptr; },
         "ask-three.veyra.test"},
        {"gethostbyname_r",
         [] {
             hostent entry;
             hostent* result = &entry;
             char buffer[1024];
             int error = 0;
             gethostbyname_r("ask-four.veyra.test", &entry, buffer, sizeof buffer, &result,
                             &error);
             return result == nullptr && error == HOST_NOT_FOUND;
         },
         "ask-four.veyra.test"},
        {"res_query",
         [] {
             unsigned char answer[512];
             return res_query("ask-five.veyra.test", 1, 1, answer, sizeof answer) < 0;
         },
         "ask-five.veyra.test"},
        // The res_ family sends even "localhost" and literals to the servers.
        {"res_search of localhost",
         [] {
             unsigned char answer[512];
             return res_search("localhost", 1, 1, answer, sizeof answer) < 0;
         },
         "localhost"},
        {"getaddrinfo_a",
         [] {
             gaicb block{};
             block.ar_name = "ask-six.veyra.test";
             gaicb* list[] = {&block};
             return getaddrinfo_a(GAI_WAIT, list, 1, nullptr) != 0;
         },
         "ask-six.veyra.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool failed = false;
        EXPECT_NONFATAL_FAILURE(failed = c.ask(), c.name);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(refused(c.name));
    }
}

TEST(ResolverGuard, AFailureOnAnotherThreadFailsTheTest) {
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        std::thread([] { addresses("from-a-thread.veyra.test"); }).join(),
        "from-a-thread.veyra.test");
}

TEST(ResolverGuard, LiteralsLocalhostAndUnsendableNamesReachTheLibrary) {
    EXPECT_EQ(addresses("127.0.0.9"), std::vector<std::string>{"127.0.0.9"});
    EXPECT_EQ(addresses("::1"), std::vector<std::string>{"::1"});
    EXPECT_EQ(addresses("127.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_FALSE(addresses("localhost", AF_INET).empty());
    EXPECT_NE(gethostbyname("127.0.0.2"), nullptr);
    // The library refuses these before anything is sent.
    unsigned char answer[512];
    EXPECT_LT(res_query(std::string(300, 'a').c_str(), 1, 1, answer, sizeof answer), 0);
    EXPECT_LT(res_query((std::string(64, 'a') + ".test").c_str(), 1, 1, answer, sizeof answer),
              0);
    // A passive lookup asks no name.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo(nullptr, "53", &hints, &list), 0);
    freeaddrinfo(list);
}

TEST(ResolverGuard, SharedLibrariesMeetTheGuardToo) {
    // What a shared library's call binds to is the guard, not libc.
    for (const char* symbol : {"getaddrinfo", "getaddrinfo_a", "gethostbyname", "res_query",
                               "connect", "sendto", "sendmsg"}) {
        SCOPED_TRACE(symbol);
        void* seen = dlsym(RTLD_DEFAULT, symbol);
        Dl_info info{};
        ASSERT_NE(dladdr(seen, &info), 0);
        Dl_info self{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(&refused), &self), 0);
        EXPECT_STREQ(info.dli_fname, self.dli_fname);
    }
}

TEST(ResolverGuard, ListedNamesAnswerFromTheirLines) {
    ResolverHosts hosts({{"Sys.Veyra.Test", {"127.0.0.5", "::1", "127.0.0.6"}},
                         {"v6.veyra.test", {"::2"}}});
    EXPECT_EQ(addresses("sys.veyra.test"),
              (std::vector<std::string>{"127.0.0.5", "::1", "127.0.0.6"}));
    EXPECT_EQ(addresses("SYS.veyra.test.", AF_INET),
              (std::vector<std::string>{"127.0.0.5", "127.0.0.6"}));
    EXPECT_EQ(addresses("sys.veyra.test", AF_INET6), std::vector<std::string>{"::1"});
    int code = 0;
    EXPECT_TRUE(addresses("v6.veyra.test", AF_INET, &code).empty());
    EXPECT_EQ(code, EAI_NONAME);
    EXPECT_EQ(hosts.started(), 4u);
    EXPECT_EQ(hosts.returned(), 4u);
    // Listed names are not for the other entries.
    EXPECT_NONFATAL_FAILURE(gethostbyname("sys.veyra.test"), "sys.veyra.test");
}

TEST(ResolverGuard, AHeldNameWaitsForItsRelease) {
    ResolverHosts hosts({{"slow.veyra.test", {"127.0.0.7"}}});
    hosts.hold("slow.veyra.test");
    std::vector<std::string> answer;
    std::thread asker([&] { answer = addresses("slow.veyra.test"); });
    while (hosts.started() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(hosts.returned(), 0u);
    hosts.release();
    asker.join();
    EXPECT_EQ(hosts.returned(), 1u);
    EXPECT_EQ(answer, std::vector<std::string>{"127.0.0.7"});
}

TEST(ResolverGuard, TheMachinesNameServersAreOutOfReach) {
    std::string server;
    if (FILE* file = fopen("/etc/resolv.conf", "re")) {
        char line[512];
        char address[256];
        while (server.empty() && fgets(line, sizeof line, file))
            if (sscanf(line, " nameserver %255s", address) == 1 && !strchr(address, ':'))
                server = address;
        fclose(file);
    }
    if (server.empty()) GTEST_SKIP() << "no IPv4 name server configured";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ASSERT_EQ(inet_pton(AF_INET, server.c_str(), &to.sin_addr), 1);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const char query[12] = {};
    ssize_t sent = 0;
    EXPECT_NONFATAL_FAILURE(
        sent = sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        server);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(errno, ENETUNREACH);
    int connected = 0;
    EXPECT_NONFATAL_FAILURE(
        connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), server);
    EXPECT_EQ(connected, -1);
    // A loopback server on 53 is the test's own.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(53);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    close(fd);
}
