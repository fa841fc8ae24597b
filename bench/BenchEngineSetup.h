#pragma once
// What benches that run the relay without the engine's start-up set up in
// its place. Both are meant as bases that come before the engine parts of a
// bench's fixture, so that they hold before anything starts.

#include <memory>
#include <string_view>

#include "PolicyDirectoryTestSupport.h"
#include "QVDirectAdapterFactory.h"
#include "QVLogManager.h"
#include "QVRejectAdapterFactory.h"

// The console log off, as in an engine that writes no log file: a line per
// connection end would be measured otherwise.
struct BenchQuietLog {
    BenchQuietLog() { QVLogManager::sharedInstance().setLogLevel(QVLogLevelWarning); }
};

// The built-in policies (DIRECT and the REJECT family) served as the engine's
// registry serves them. Without a registry every tunnel finds no policy and
// closes before it dials.
struct BenchBuiltinPolicies : policytest::ScopedPolicyDirectory {
    BenchBuiltinPolicies() {
        (*this)->setBuiltins(
            [](std::string_view name) -> std::shared_ptr<QVAdapterFactoryProtocol> {
                if (name == "DIRECT") return QVDirectAdapterFactory::sharedInstance();
                return QVRejectAdapterFactory::rejectFactoryForPolicyName(name);
            });
        (*this)->setUnserved(QVRejectAdapterFactory::sharedInstance());
    }
};
