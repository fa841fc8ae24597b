#include "QVTrafficManager.h"

#include <nlohmann/json.hpp>

#include "QVTimerManager.h"

QVTrafficManager& QVTrafficManager::sharedInstance() {
    // Never destroyed: relays count bytes until the process ends.
    static QVTrafficManager* instance = new QVTrafficManager();
    return *instance;
}

QVTrafficManager::QVTrafficManager() {
    notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [this](const qv::Notification&) { speedRecord(); });
    restart();
}

void QVTrafficManager::add(Counters& counters, std::string_view name, int64_t length) {
    auto it = counters.find(name);
    if (it == counters.end()) {
        counters.emplace(std::string(name), length);
    } else {
        it->second += length;
    }
}

int64_t QVTrafficManager::lookup(const Counters& counters, std::string_view name) {
    if (name.empty()) return -1;
    auto it = counters.find(name);
    return it == counters.end() ? -1 : it->second;
}

void QVTrafficManager::recordRXDataLength(int64_t length, std::string_view name) {
    std::lock_guard<std::mutex> guard(counterLock_);
    rx_ += length;
    if (!name.empty()) add(policy_rx_, name, length);
}

void QVTrafficManager::recordTXDataLength(int64_t length, std::string_view name) {
    std::lock_guard<std::mutex> guard(counterLock_);
    tx_ += length;
    if (!name.empty()) add(policy_tx_, name, length);
}

void QVTrafficManager::recordHopRXDataLength(int64_t length, std::string_view name) {
    if (length <= 0 || name.empty()) return;
    std::lock_guard<std::mutex> guard(counterLock_);
    add(policy_rx_, name, length);
}

void QVTrafficManager::recordHopTXDataLength(int64_t length, std::string_view name) {
    if (length <= 0 || name.empty()) return;
    std::lock_guard<std::mutex> guard(counterLock_);
    add(policy_tx_, name, length);
}

int64_t QVTrafficManager::globalRX() const {
    std::lock_guard<std::mutex> guard(counterLock_);
    return rx_;
}

int64_t QVTrafficManager::globalTX() const {
    std::lock_guard<std::mutex> guard(counterLock_);
    return tx_;
}

int64_t QVTrafficManager::globalRXSpeed() const {
    std::lock_guard<std::mutex> guard(counterLock_);
    return rx_speed_;
}

int64_t QVTrafficManager::globalTXSpeed() const {
    std::lock_guard<std::mutex> guard(counterLock_);
    return tx_speed_;
}

int64_t QVTrafficManager::policyRXFor(std::string_view name) const {
    std::lock_guard<std::mutex> guard(counterLock_);
    return lookup(policy_rx_, name);
}

int64_t QVTrafficManager::policyTXFor(std::string_view name) const {
    std::lock_guard<std::mutex> guard(counterLock_);
    return lookup(policy_tx_, name);
}

nlohmann::json QVTrafficManager::getCOMDictionary() const {
    std::lock_guard<std::mutex> guard(counterLock_);
    nlohmann::json pr = nlohmann::json::object();
    nlohmann::json pt = nlohmann::json::object();
    for (const auto& [name, bytes] : policy_rx_) pr[name] = bytes;
    for (const auto& [name, bytes] : policy_tx_) pt[name] = bytes;
    return {{"pr", std::move(pr)}, {"pt", std::move(pt)}, {"rx_total", rx_}, {"tx_total", tx_}};
}

void QVTrafficManager::speedRecord() {
    nlohmann::json sample;
    {
        std::lock_guard<std::mutex> guard(counterLock_);
        rx_speed_ = rx_ - last_rx_;
        tx_speed_ = tx_ - last_tx_;
        last_rx_ = rx_;
        last_tx_ = tx_;
        sample = {{"rx", rx_}, {"tx", tx_}, {"rx_speed", rx_speed_}, {"tx_speed", tx_speed_}};
    }
    qv::NotificationCenter::defaultCenter().post(QVTrafficSpeedNotification, std::move(sample));
}

void QVTrafficManager::restart() {
    std::lock_guard<std::mutex> guard(counterLock_);
    last_rx_ = last_tx_ = rx_ = tx_ = rx_speed_ = tx_speed_ = 0;
    policy_rx_ = Counters();
    policy_tx_ = Counters();
}

void QVTrafficManager::cleanAll() { restart(); }
