#pragma once
// Accessors of a record property kept in `fields_` and guarded by `lock_`:
// each single read or write is indivisible.

#include <mutex>

#define QV_RECORD_PROPERTY(Type, name, setter)    \
    Type name() const {                           \
        std::lock_guard<std::mutex> guard(lock_); \
        return fields_.name;                      \
    }                                             \
    void setter(Type value) {                     \
        std::lock_guard<std::mutex> guard(lock_); \
        fields_.name = std::move(value);          \
    }
