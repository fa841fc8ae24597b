#include "QVURLSessionHost.h"

#include <gtest/gtest.h>

namespace {

TEST(QVURLSessionHost, HostsFileLines) {
    auto t = QVURLSessionHost::parseHostsText(
        "127.0.0.1\tlocalhost\n"
        "10.0.0.1 first second\n"
        "# comment\n"
        "   # indented comment\n"
        "\n"
        "      \n"
        "10.0.0.2 Capital.Example\n"
        "10.0.0.3 trailing # note\n"
        "\t10.0.0.4 tabbed\n"
        "10.0.0.5 dup\n"
        "::5 dup\n"
        "alone\n"
        "10.0.0.6 cr\r\n"
        "10.0.0.7 endtab\t\n");
    EXPECT_EQ(t.at("localhost"), "127.0.0.1");
    EXPECT_EQ(t.count("first"), 0u);
    EXPECT_EQ(t.at("second"), "10.0.0.1");
    EXPECT_EQ(t.at("Capital.Example"), "10.0.0.2");
    EXPECT_EQ(t.at("trailing"), "10.0.0.3");
    EXPECT_EQ(t.count("tabbed"), 0u);
    EXPECT_EQ(t.at("dup"), "::5");
    EXPECT_EQ(t.at("alone"), "alone");
    EXPECT_EQ(t.at("cr\r"), "10.0.0.6");
    EXPECT_EQ(t.count("endtab"), 0u);
    EXPECT_EQ(t.size(), 7u);
}

}  // namespace
