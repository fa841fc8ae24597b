#include "QVMock.h"

#include <gtest/gtest.h>

TEST(QVMock, LineForms) {
    auto text = QVLine::createWithString<QVMock>(
        "^http://a/x$ data-type=text data=\"hello-{{method}}\" status-code=204 delay=5");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->statusCode, 204);
    EXPECT_EQ(std::string(text->content->begin(), text->content->end()), "hello-{{method}}");
    EXPECT_EQ(text->toString(),
              "^http://a/x data-type=text data=\"hello-{{method}}\" status-code=204");

    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/ status-code=100"));
    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/ status-code=abc"));
    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/"));
    EXPECT_FALSE(QVLine::createWithString<QVMock>("^http://a/ data-type=yaml"));
    auto commented = QVLine::createWithString<QVMock>("^http://a/ # only a note");
    ASSERT_TRUE(commented);
    EXPECT_EQ(commented->comment, "only a note");

    auto headers =
        QVLine::createWithString<QVMock>("^http://a/ data=/tmp/b.json header=\"X-A:1|X-B: 2\"");
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->contentPath, "/tmp/b.json");
    ASSERT_TRUE(headers->header);
    EXPECT_EQ(*headers->header,
              (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"X-B", "2"}}));
    auto again = QVLine::createWithString<QVMock>(headers->toString());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header, headers->header);
    EXPECT_EQ(again->contentPath, headers->contentPath);

    auto gif = QVLine::createWithString<QVMock>("^http://a/ data-type=tiny-gif");
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->content->size(), 43u);
    auto b64 = QVLine::createWithString<QVMock>("^http://a/ data-type=base64 data=aGk");
    ASSERT_TRUE(b64);
    EXPECT_EQ(std::string(b64->content->begin(), b64->content->end()), "hi");
    EXPECT_EQ(b64->toString(), "^http://a/ base64=\"aGk=\"");
}
