// URL rewrite, header rewrite and mock lines of any content applied to any
// request head. Input: the first byte picks the line class (0 URL rewrite,
// 1 header rewrite, 2 map local) and whether the head is read as a response
// (bit 2); then the line, a line feed, and the head. A head that does not
// parse becomes an empty request whose path is that text. Mock lines that
// name a body file are left out: they would read whatever the input names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "QVHTTPHeader.h"
#include "QVHeaderRewrite.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVRegularExpression.h"
#include "QVURLRewrite.h"

// Most lines of any content are errors, and every error is logged; kept out,
// the run stays fast and libFuzzer sees no allocations left behind.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void urlRewrite(std::string_view text, QVHTTPHeader& head) {
    auto line = QVLine::createWithString<QVURLRewrite>(text);
    if (!line) return;
    // The quick test never turns away a URL that the search would match.
    if (line->regex && !line->regex->mayMatch(head.path))
        check(line->regex->matchRanges(head.path, 1).empty());
    (void)line->canHandleHTTPHeader(head);
    if (auto url = line->rewrittenURLForURLString(head.path))
        check(url->size() <= QVURLRewrite::kMaxRewrittenURLBytes);
    (void)line->handleHTTP302WithRequestURL(head.path);
    (void)line->handleHTTP307WithRequestURL(head.path);
    auto target = line->mapRemoteTargetForRequestURL(head.path, head.host, head.port, head.SSL);
    if (!target) return;
    check(!target->path.empty());
    if (http_url_has_scheme(target->absoluteURL))
        check(target->port >= 1 && target->port <= 65535 && !target->host.empty());
    QVURLRewrite::applyMapRemoteTarget(*target, head);
    check(head.path == target->path);
    (void)head.toData();
}

void headerRewrite(std::string_view text, QVHTTPHeader& head) {
    auto line = QVLine::createWithString<QVHeaderRewrite>(text);
    if (!line) return;
    (void)line->matchesURLString(head.path);
    const bool had = head.hasHeaderKey(line->paramater);
    line->applyToMatchedHTTPHeader(head);
    switch (line->type) {
        case QVHeaderRewriteTypeAdd:
            check(head.headersForKey(line->paramater)->size() == 1);
            break;
        case QVHeaderRewriteTypeDel:
            check(!head.hasHeaderKey(line->paramater));
            break;
        case QVHeaderRewriteTypeReplace:
        case QVHeaderRewriteTypeReplaceRegex:
            check(head.hasHeaderKey(line->paramater) == had);
            break;
        default:
            break;
    }
    (void)head.toData();
}

void mock(std::string_view text, const QVHTTPHeader& head) {
    auto line = QVLine::createWithString<QVMock>(text);
    if (!line) return;
    (void)line->canHandleHTTPHeader(head);
    if (!line->content) return;
    std::shared_ptr<QVHTTPHeader> response;
    auto data = line->mockDataWith(head, &response);
    if (!data) return;
    check(response != nullptr);
    const auto head_ = response->toData();
    check(data->size() >= head_.size());
    check(response->contentLength() == int64_t(data->size() - head_.size()));
    check(data->size() - head_.size() <= QVMock::kMaxBodyBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16 * 1024) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t lf = rest.find('\n');
    const std::string_view text = rest.substr(0, lf);
    const std::string_view headText =
        lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    auto head = QVHTTPHeader::initWithHeaderString(headText, (data[0] & 4) != 0);
    if (!head) {
        head = std::make_shared<QVHTTPHeader>();
        head->path = std::string(headText);
    }
    switch (data[0] % 3) {
        case 0:
            urlRewrite(text, *head);
            break;
        case 1:
            headerRewrite(text, *head);
            break;
        default:
            mock(text, *head);
            break;
    }
    return 0;
}
