#include "QVHTTPResponse.h"

#include <http_parser.h>

#include <algorithm>
#include <string_view>

struct QVHTTPResponse::Impl {
    http_parser parser{};
    http_parser_settings settings{};
    bool callbacksInstalled = false;
};

namespace {

int onHeadersComplete(http_parser* parser) {
    auto* self = static_cast<QVHTTPResponse*>(parser->data);
    return (self && self->answersHEAD && parser->status_code >= 200) ? 1 : 0;
}

int onMessageComplete(http_parser* parser) {
    http_parser_pause(parser, 1);
    return 0;
}

}  // namespace

QVHTTPResponse::QVHTTPResponse() : impl_(std::make_unique<Impl>()) {
    http_parser_init(&impl_->parser, HTTP_RESPONSE);
    http_parser_settings_init(&impl_->settings);
}

QVHTTPResponse::~QVHTTPResponse() = default;

uint64_t QVHTTPResponse::completed() const {
    if (header && (header->code == 204 || header->code == 304)) return 1;
    if (readToLast) return 1;
    if (header && header->getConnection() == 1) return 0;
    return 3;
}

void QVHTTPResponse::addData(std::span<const uint8_t> data) { addData(data, false); }

void QVHTTPResponse::processPiece(std::span<const uint8_t> piece, bool sslContent) {
    if (piece.empty()) return;
    if (!sslContent && !headDataEnd) {
        std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
        size_t end = text.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            headDataEnd = true;
            auto& lm = QVLogManager::sharedInstance();
            if (lm.checkLogSection(logSection(), QVLogLevelTrace)) {
                std::string head(text.substr(0, end));
                lm.QVLogFromSource(*this, QVLogLevelTrace, "ORIGINAL HEADER: %s", head.c_str());
            }
            header = QVHTTPHeader::initWithHeaderData(piece.first(end), true);
        }
    }
    if (shouldDump) {
        if (auto d = delegate.lock()) d->dumpData(piece, this);
    }
}

size_t QVHTTPResponse::parseFrom(std::span<const uint8_t> piece, size_t offset) {
    auto& p = impl_->parser;
    size_t rest = piece.size() - offset;
    size_t consumed = http_parser_execute(
        &p, &impl_->settings, reinterpret_cast<const char*>(piece.data()) + offset, rest);
    auto err = HTTP_PARSER_ERRNO(&p);
    if (err != HPE_PAUSED) {
        if (consumed == rest) {
            readToLast = http_body_is_final(&p) != 0;
        } else {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "HTTP Parser Fail: %s, %s", http_errno_name(err),
                         http_errno_description(err));
        }
    }
    return consumed;
}

size_t QVHTTPResponse::firstResponsePart(std::span<const uint8_t> piece) {
    if (!impl_->callbacksInstalled) {
        impl_->callbacksInstalled = true;
        impl_->parser.data = this;
        impl_->settings.on_headers_complete = onHeadersComplete;
        impl_->settings.on_message_complete = onMessageComplete;
    }
    interimLength = 0;
    if (piece.empty()) return 0;
    size_t p = 0;
    while (true) {
        size_t consumed = parseFrom(piece, p);
        if (HTTP_PARSER_ERRNO(&impl_->parser) != HPE_PAUSED) return piece.size();
        if (impl_->parser.upgrade || impl_->parser.status_code == 101) {
            switchedProtocols = true;
            return piece.size();
        }
        p += consumed;
        if (impl_->parser.status_code < 200) {
            interimLength = p;
            http_parser_pause(&impl_->parser, 0);
            if (p < piece.size()) continue;
            return piece.size();
        }
        firstResponseEnded_ = true;
        readToLast = true;
        return p >= piece.size() ? piece.size() : p;
    }
}

void QVHTTPResponse::addData(std::span<const uint8_t> data, bool sslContent) {
    if (sslContent) {
        processPiece(data, true);
        return;
    }
    if (!stopsAtFirstResponse) {
        processPiece(data, false);
        if (!data.empty()) parseFrom(data, 0);
    } else {
        if (firstResponseEnded_) {
            firstResponseLength = 0;
            interimLength = 0;
            return;
        }
        if (switchedProtocols) {
            firstResponseLength = data.size();
            interimLength = 0;
            processPiece(data, false);
            return;
        }
        size_t part = firstResponsePart(data);
        firstResponseLength = part;
        if (interimLength > 0 && shouldDump) {
            if (auto d = delegate.lock()) d->dumpData(data.first(interimLength), this);
        }
        processPiece(data.subspan(std::min<size_t>(interimLength, part),
                                  part - std::min<size_t>(interimLength, part)),
                     false);
    }
    if (readToLast) QVLOG_SOURCE(*this, QVLogLevelVerbose, "Read HTTP Response To Last");
}
