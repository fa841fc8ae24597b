#pragma once
// The engine's one error value: a domain naming the component, a code, and
// the human-readable message.

#include <cstdint>
#include <string>

struct QVError {
    std::string domain;
    int64_t code = 0;
    std::string message;

    friend bool operator==(const QVError&, const QVError&) = default;
};
