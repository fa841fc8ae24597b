// Rewrite and mock lines of any content, matched against any URL and applied
// to any body. Input: the first byte picks the line class (URL rewrite,
// header rewrite, map local, body rewrite); then the line, a line feed, the
// URL, a line feed and the body. Every URL pattern runs within its time
// limit. jq lines are left out: libjq compiles its whole builtin library for
// each program (tens of milliseconds), and a program may loop by design.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "QVBodyRewrite.h"
#include "QVHeaderRewrite.h"
#include "QVLogManager.h"
#include "QVMock.h"
#include "QVURLRewrite.h"

// Profile lines of any content are mostly errors, and every error is
// logged: formatted, written out and kept among the recent entries, which
// leaves allocations behind each input and makes libFuzzer run it again
// looking for a leak. Kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

namespace {

template <class Line, class Match>
void exercise(std::string_view text, Match match) {
    auto line = QVLine::createWithString<Line>(text);
    if (!line) return;
    (void)line->toString();
    if (auto copy = line->copy()) (void)copy->toString();
    match(*line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16 * 1024) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto cut = [&rest] {
        size_t lf = rest.find('\n');
        std::string_view piece = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        return piece;
    };
    const std::string_view text = cut(), url = cut(), body = rest;
    if (text.find("-jq") != std::string_view::npos) return 0;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()),
                                         body.size());
    switch (data[0] % 4) {
        case 0:
            exercise<QVURLRewrite>(text,
                                   [&](const QVURLRewrite& r) { (void)r.matchesURLString(url); });
            break;
        case 1:
            exercise<QVHeaderRewrite>(
                text, [&](const QVHeaderRewrite& r) { (void)r.matchesURLString(url); });
            break;
        case 2:
            exercise<QVMock>(text, [&](const QVMock& m) { (void)m.matchesURLString(url); });
            break;
        default:
            exercise<QVBodyRewrite>(text, [&](const QVBodyRewrite& r) {
                if (r.canHandleURLString(url)) (void)r.applyToData(bytes);
            });
            break;
    }
    return 0;
}
