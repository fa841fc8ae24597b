#pragma once
// For benches that run the relay without the engine: the built-in policies
// (DIRECT and the REJECT family) served as the engine's registry serves
// them, installed for the object's life. Without a registry every tunnel
// finds no policy and closes before it dials.

#include <memory>
#include <string_view>

#include "PolicyDirectoryTestSupport.h"
#include "QVDirectAdapterFactory.h"
#include "QVRejectAdapterFactory.h"

struct BenchBuiltinPolicies : policytest::ScopedPolicyDirectory {
    BenchBuiltinPolicies() {
        (*this)->setBuiltins([](std::string_view name) -> std::shared_ptr<QVAdapterFactoryProtocol> {
            if (name == "DIRECT") return QVDirectAdapterFactory::sharedInstance();
            return QVRejectAdapterFactory::rejectFactoryForPolicyName(name);
        });
        (*this)->setUnserved(QVRejectAdapterFactory::sharedInstance());
    }
};
