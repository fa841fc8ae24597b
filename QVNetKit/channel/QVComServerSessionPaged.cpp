// The answers of a session that are large or read asynchronously: the live
// connections, the stored history and process pages, an application's icon
// and the captured bytes of a connection. Lists are kept within one frame
// by measuring each text alone as it joins, so a list is never encoded twice
// to learn its size. Reads complete on their own queues; the answer is built
// back on the process queue, and a session that is gone by then sends none.

#include <optional>
#include <string>

#include "QVComPacket.h"
#include "QVComServerSession.h"
#include "QVDBManager.h"
#include "QVDumpManager.h"
#include "QVICONManager.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "QVUtils.h"

using json = nlohmann::json;

namespace {

enum : int64_t {
    kInvalid = QVComPacket::kCodeInvalidArgument,
    kReadFailed = -9,
    kCaptureFailed = -11,
};

constexpr int64_t kDefaultPageCount = 1000;

std::optional<int64_t> integerOf(const json& d, const char* key) {
    return QVComServerSession::integerArgument(d, key);
}

// A key that may be absent: nullopt when absent, an error flag when present
// but not an integer.
struct OptionalInteger {
    std::optional<int64_t> value;
    bool invalid = false;
};
OptionalInteger optionalIntegerOf(const json& d, const char* key) {
    if (!d.contains(key)) return {};
    auto value = integerOf(d, key);
    return {value, !value.has_value()};
}

}  // namespace

std::optional<uint64_t> QVComServerSession::listEntryCost(const std::string& text) {
    std::string encoded;
    try {
        encoded = json::array({text}).dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (encoded.size() < 2) return std::nullopt;
    return uint64_t(encoded.size() - 2);
}

QVComServerSession::BudgetStep QVComServerSession::ListBudget::add(const std::string& text,
                                                                   bool reserveCopy) {
    auto cost = listEntryCost(text);
    if (!cost) return BudgetStep::EncodingFailed;
    const uint64_t comma = count > 0 ? 1 : 0;
    const uint64_t need = reserveCopy ? 2 * *cost : *cost;
    if (used + need + comma > kListBudget) return BudgetStep::LimitHit;
    used += *cost + comma;
    ++count;
    return BudgetStep::Added;
}

json QVComServerSession::currentTunnels() {
    ListBudget budget;
    json texts = json::array();
    std::optional<const char*> message;
    for (const auto& tunnel : QVTunnelManager::sharedInstance().tunnels()) {
        if (!tunnel || !tunnel->record()) continue;
        auto text = tunnel->record()->copy()->toJSON();
        if (!text || text->empty()) continue;
        auto step = budget.add(*text, false);
        if (step == BudgetStep::EncodingFailed) {
            message = "Tunnel snapshot encoding failed";
            break;
        }
        if (step == BudgetStep::LimitHit) {
            message = "Tunnel snapshot reached the communication packet limit";
            break;
        }
        texts.push_back(std::move(*text));
    }
    json d{{"tunnels", std::move(texts)},
           {"has_more", message.has_value()},
           {"page_size", budget.count}};
    if (message) d["message"] = *message;
    return d;
}

void QVComServerSession::answerLater(const QVComPacket& request,
                                     std::function<void(QVComPacket&)> build) {
    auto id = request.id_();
    auto cmd = request.cmd();
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    auto work = [weak, id, cmd, build = std::move(build)] {
        auto self = weak.lock();
        if (!self) return;
        QVComPacket answer(id);
        answer.setCmd(cmd);
        build(answer);
        self->sendResponse(answer);
    };
    if (processQueue_)
        processQueue_->async(std::move(work));
    else
        work();
}

void QVComServerSession::recordTunnels(const QVComPacket& request) {
    const json d = request.data().value_or(json{{"cmd", "last_count"}, {"count", 1000}});
    auto fail = [&](int64_t code) {
        answerLater(request, [code](QVComPacket& answer) { answer.setCode(code); });
    };
    auto it = d.find("cmd");
    if (it == d.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return fail(kInvalid);
    const std::string form = it->get<std::string>();
    QVDBManager::Process process;
    if (d.contains("process")) {
        if (!d["process"].is_string()) return fail(kInvalid);
        process = d["process"].get<std::string>();
    }
    auto count = optionalIntegerOf(d, "count");
    if (count.invalid || (count.value && *count.value < 1)) return fail(kInvalid);

    // Where a cut-short page continues: the last record taken, or (for
    // "from_to", whose cursor is inclusive) the first record left out.
    auto& database = QVDBManager::sharedInstance();
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    const auto id = request.id_();
    const auto cmd = request.cmd();
    auto completion = [weak, id, cmd](std::string key, bool leftOut) {
        return [weak, id, cmd, key, leftOut](std::optional<QVDBPageResult> page, bool success) {
            auto self = weak.lock();
            if (!self) return;
            QVComPacket request(id);
            request.setCmd(cmd);
            self->answerLater(request, [page = std::move(page), success, key,
                                        leftOut](QVComPacket& answer) {
                if (!success || !page) {
                    answer.setCode(kReadFailed);
                    return;
                }
                ListBudget budget;
                json texts = json::array();
                bool cut = false;
                int64_t cutCursor = 0;
                int64_t taken = 0;
                std::optional<int64_t> lastTakenId;
                for (size_t i = 0; i < page->objects.size(); ++i) {
                    const auto& object = page->objects[i];
                    if (object.json.empty()) {
                        ++taken;
                        lastTakenId = object.id_;
                        continue;
                    }
                    auto step = budget.add(object.json, false);
                    if (step == BudgetStep::EncodingFailed) {
                        answer.setCode(kReadFailed);
                        answer.setMessage(std::string("Tunnel history response encoding failed"));
                        return;
                    }
                    if (step == BudgetStep::LimitHit) {
                        if (i == 0) {
                            answer.setCode(kReadFailed);
                            answer.setMessage(std::string(
                                "Tunnel record exceeds the communication packet limit"));
                            return;
                        }
                        cut = true;
                        cutCursor = leftOut ? object.id_ : lastTakenId.value_or(object.id_);
                        break;
                    }
                    texts.push_back(object.json);
                    ++taken;
                    lastTakenId = object.id_;
                }
                const bool hasMore = cut || page->hasMore;
                json d{{"tunnels", std::move(texts)},
                       {"has_more", hasMore},
                       {"page_size", taken},
                       {"cursor_key", key}};
                if (hasMore) d["next_cursor"] = std::to_string(cut ? cutCursor : page->nextCursor);
                answer.setData(d);
            });
        };
    };

    if (form == "last_count") {
        auto before = optionalIntegerOf(d, "before");
        if (!count.value || before.invalid) return fail(kInvalid);
        database.fetchLastInfoPageBefore(before.value, *count.value, process,
                                         completion("before", false));
    } else if (form == "from_to") {
        auto from = integerOf(d, "from");
        auto to = integerOf(d, "to");
        if (!from || !to || *to < *from) return fail(kInvalid);
        database.fetchInfoPageFrom(*from, *to, count.value.value_or(kDefaultPageCount), process,
                                   completion("from", true));
    } else if (form == "from_count") {
        auto from = integerOf(d, "from");
        if (!from || !count.value) return fail(kInvalid);
        database.fetchInfoPageAfter(*from, *count.value, process, completion("from", false));
    } else if (form == "from_to_last") {
        auto from = integerOf(d, "from");
        auto before = optionalIntegerOf(d, "before");
        if (!from || before.invalid) return fail(kInvalid);
        database.fetchInfoPageAfter(*from, before.value, count.value.value_or(kDefaultPageCount),
                                    process, completion("before", false));
    } else {
        return fail(kInvalid);
    }
}

void QVComServerSession::recordProcess(const QVComPacket& request) {
    const json d = request.data().value_or(json::object());
    auto fail = [&](int64_t code) {
        answerLater(request, [code](QVComPacket& answer) { answer.setCode(code); });
    };
    std::optional<std::string> cursor;
    if (d.contains("cursor")) {
        if (!d["cursor"].is_string()) return fail(kInvalid);
        cursor = d["cursor"].get<std::string>();
    }
    auto count = optionalIntegerOf(d, "count");
    if (count.invalid || (count.value && *count.value < 1)) return fail(kInvalid);
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    const auto id = request.id_();
    const auto cmd = request.cmd();
    QVDBManager::sharedInstance().fetchProcessPageAfter(
        cursor, count.value.value_or(kDefaultPageCount),
        [weak, id, cmd](std::optional<QVDBProcessPageResult> page, bool success) {
            auto self = weak.lock();
            if (!self) return;
            QVComPacket request(id);
            request.setCmd(cmd);
            self->answerLater(request, [page = std::move(page), success](QVComPacket& answer) {
                if (!success || !page) {
                    answer.setCode(kReadFailed);
                    return;
                }
                ListBudget budget;
                json texts = json::array();
                bool cut = false;
                std::string lastAdded;
                const auto& objects = page->objects;
                for (size_t i = 0; i < objects.size(); ++i) {
                    const std::string& text = objects[i].json;
                    if (text.empty()) continue;
                    // The last entry may become the cursor, so an entry
                    // that others may follow needs room for a second copy.
                    const bool moreMayFollow = i + 1 < objects.size() || page->hasMore;
                    auto step = budget.add(text, moreMayFollow);
                    if (step == BudgetStep::EncodingFailed) {
                        answer.setCode(kReadFailed);
                        answer.setMessage(std::string("Process list encoding failed"));
                        return;
                    }
                    if (step == BudgetStep::LimitHit) {
                        if (budget.count == 0) {
                            answer.setCode(kReadFailed);
                            answer.setMessage(std::string(
                                "Process entry exceeds the communication packet limit"));
                            return;
                        }
                        cut = true;
                        break;
                    }
                    texts.push_back(text);
                    lastAdded = text;
                }
                const bool hasMore = cut || page->hasMore;
                std::optional<std::string> next =
                    cut ? std::optional<std::string>(lastAdded) : page->nextCursor;
                if (hasMore && (!next || next->empty())) {
                    answer.setCode(kReadFailed);
                    answer.setMessage(std::string("Process list pagination cursor is unavailable"));
                    return;
                }
                json d{{"process", std::move(texts)},
                       {"has_more", hasMore},
                       {"page_size", budget.count}};
                if (hasMore) d["next_cursor"] = *next;
                answer.setData(d);
            });
        });
}

void QVComServerSession::iconOfProcess(const QVComPacket& request) {
    const json d = request.data().value_or(json::object());
    auto it = d.find("bundleId");
    if (it == d.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        answerLater(request, [](QVComPacket& answer) { answer.setCode(kInvalid); });
        return;
    }
    const std::string bundle = it->get<std::string>();
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    const auto id = request.id_();
    const auto cmd = request.cmd();
    QVICONManager::sharedInstance()->getIconOfBundlId(
        bundle, [weak, id, cmd, bundle](std::optional<QVICONManager::IconTexts> icons) {
            auto self = weak.lock();
            if (!self) return;
            std::optional<std::string> icon;
            if (icons) {
                auto found = icons->find(bundle);
                if (found != icons->end() && !found->second.empty()) icon = found->second;
            }
            QVComPacket request(id);
            request.setCmd(cmd);
            self->answerLater(request, [icon](QVComPacket& answer) {
                if (!icon)
                    answer.setCode(kReadFailed);
                else
                    answer.setData(json{{"icon", *icon}});
            });
        });
}

void QVComServerSession::capturedBytesWithPacket(const QVComPacket& request, bool received) {
    const json d = request.data().value_or(json::object());
    auto tunnelId = integerOf(d, "tunnel_id");
    if (!tunnelId) {
        answerLater(request, [](QVComPacket& answer) { answer.setCode(kInvalid); });
        return;
    }
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    const auto id = request.id_();
    const auto cmd = request.cmd();
    const int64_t connection = *tunnelId;
    auto complete = [weak, id, cmd, connection](std::optional<QVDumpManager::Bytes> data,
                                                std::optional<QVError> error) {
        auto self = weak.lock();
        if (!self) return;
        QVComPacket request(id);
        request.setCmd(cmd);
        self->answerLater(request, [weak, data = std::move(data), error = std::move(error),
                                    connection](QVComPacket& answer) {
            json d{{"tunnel_id", connection}};
            if (error) {
                if (error->domain == QVDumpManagerErrorDomain && error->code == 2) {
                    answer.setCode(kReadFailed);
                    answer.setMessage(
                        std::string("Dump data exceeds the 2 MiB communication payload limit"));
                } else {
                    answer.setCode(kCaptureFailed);
                    answer.setMessage(error->message);
                }
                answer.setData(d);
                return;
            }
            if (!data) {
                answer.setCode(kCaptureFailed);
                answer.setData(d);
                return;
            }
            std::string text = QVUtils::base64EncodeData(*data);
            if (text.empty() && !data->empty()) {
                if (auto session = weak.lock())
                    QVLOG_SOURCE(*session, QVLogLevelWarning, "Dump data parser fail tunnel_id=%ld",
                                 long(connection));
                answer.setCode(kCaptureFailed);
                answer.setData(d);
                return;
            }
            d["data"] = std::move(text);
            answer.setData(d);
        });
    };
    auto& store = QVDumpManager::sharedInstance();
    if (received)
        store.readReceiveDataOfId(connection, kCapturedBytesLimit, complete);
    else
        store.readSendDataOfId(connection, kCapturedBytesLimit, complete);
}

void QVComServerSession::getRequestDataWithPacket(const QVComPacket& request) {
    capturedBytesWithPacket(request, false);
}

void QVComServerSession::getResponseDataWithPacket(const QVComPacket& request) {
    capturedBytesWithPacket(request, true);
}
