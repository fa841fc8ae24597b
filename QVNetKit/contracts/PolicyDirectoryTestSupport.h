#pragma once
// Tests: the policy registry as the layers below the engine see it, filled by
// the test and installed in QVEngineState for one scope, so that the tests of
// rules, the resolver, adapters and the relay run without the engine.
//
// It answers the way the engine's registry does as far as a test sets it up:
// the built-in names first (a lookup the test gives), then the factories
// registered by policy key, then, for every other name, the factory the test
// names as what nothing serves (the registry's REJECT).

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "QVEngineState.h"

namespace policytest {

class StandInPolicyDirectory final : public QVPolicyDirectory {
public:
    // A built-in name's factory; null when `name` is not one.
    using Lookup = std::function<std::shared_ptr<QVAdapterFactoryProtocol>(std::string_view name)>;
    // The policy key a name is stored and looked up under.
    using KeyOf = std::function<std::string(std::string_view name)>;

    // Stores `factory` under the key of `name` and gives it that name unless
    // it has one. The first registration of a key stays (false for a
    // duplicate, an empty key or no factory). A template so that this header
    // needs no adapter: the factory's own header is the caller's.
    template <class Factory>
    bool registerFactory(std::string_view name, std::shared_ptr<Factory> factory) {
        std::lock_guard lock(mutex_);
        const std::string key = keyLocked(name);
        if (key.empty() || !factory || factories_.count(key)) return false;
        if (factory->name.empty()) factory->name = std::string(name);
        factories_.emplace(key, std::shared_ptr<QVAdapterFactoryProtocol>(std::move(factory)));
        return true;
    }

    void setBuiltins(Lookup builtins) {
        std::lock_guard lock(mutex_);
        builtins_ = std::move(builtins);
    }
    // What a name nothing serves answers (null until set).
    void setUnserved(std::shared_ptr<QVAdapterFactoryProtocol> factory) {
        std::lock_guard lock(mutex_);
        unserved_ = std::move(factory);
    }
    // Without one, a name is its own key.
    void setKeyOf(KeyOf keyOf) {
        std::lock_guard lock(mutex_);
        keyOf_ = std::move(keyOf);
    }
    // The global selection ("PROXY", global mode).
    void setSelection(std::shared_ptr<QVAdapterFactoryProtocol> factory) {
        std::lock_guard lock(mutex_);
        selection_ = std::move(factory);
    }
    void addPolicyServerHost(std::string_view host) {
        std::lock_guard lock(mutex_);
        policyServerHosts_.insert(lowered(host));
    }

    // Forgets what a generation holds (the registered factories, the
    // selection, the policy-server hosts), as the registry's unload does;
    // the built-ins, the unserved answer and the key stay.
    void unload() {
        std::lock_guard lock(mutex_);
        factories_.clear();
        selection_.reset();
        policyServerHosts_.clear();
    }
    // Forgets everything set and registered.
    void reset() {
        std::lock_guard lock(mutex_);
        factories_.clear();
        builtins_ = nullptr;
        unserved_.reset();
        keyOf_ = nullptr;
        selection_.reset();
        policyServerHosts_.clear();
    }

    std::shared_ptr<QVAdapterFactoryProtocol> policyFactoryNamed(
        std::string_view name, std::optional<std::string_view> /*referrer*/) override {
        Lookup builtins;
        {
            std::lock_guard lock(mutex_);
            builtins = builtins_;
        }
        // Outside the lock: the built-ins' own shared instances may be made here.
        if (builtins)
            if (auto factory = builtins(name)) return factory;
        std::lock_guard lock(mutex_);
        auto it = factories_.find(keyLocked(name));
        return it != factories_.end() ? it->second : unserved_;
    }
    std::shared_ptr<QVAdapterFactoryProtocol> selectedPolicyFactory() const override {
        std::lock_guard lock(mutex_);
        return selection_;
    }
    bool isPolicyServerHost(std::string_view host) const override {
        if (host.empty()) return false;
        std::lock_guard lock(mutex_);
        return policyServerHosts_.count(lowered(host)) != 0;
    }

private:
    std::string keyLocked(std::string_view name) const {
        return keyOf_ ? keyOf_(name) : std::string(name);
    }
    static std::string lowered(std::string_view text) {
        std::string out(text);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<QVAdapterFactoryProtocol>> factories_;
    Lookup builtins_;
    std::shared_ptr<QVAdapterFactoryProtocol> unserved_;
    KeyOf keyOf_;
    std::shared_ptr<QVAdapterFactoryProtocol> selection_;
    std::set<std::string> policyServerHosts_;
};

// The process's one stand-in. Never destroyed: a connection of a test may
// still look a name up after its test ended.
inline StandInPolicyDirectory& directory() {
    static auto* const instance = new StandInPolicyDirectory();
    return *instance;
}

// Installs the stand-in, emptied, for the scope and puts back what was
// installed before; it is emptied again when the scope ends. One at a time.
class ScopedPolicyDirectory {
public:
    ScopedPolicyDirectory() {
        directory().reset();
        previous_ = QVEngineState::shared().installPolicyDirectory(&directory());
    }
    ~ScopedPolicyDirectory() {
        QVEngineState::shared().installPolicyDirectory(previous_);
        directory().reset();
    }
    ScopedPolicyDirectory(const ScopedPolicyDirectory&) = delete;
    ScopedPolicyDirectory& operator=(const ScopedPolicyDirectory&) = delete;

    StandInPolicyDirectory* operator->() { return &directory(); }
    StandInPolicyDirectory& operator*() { return directory(); }

private:
    QVPolicyDirectory* previous_ = nullptr;
};

}  // namespace policytest
