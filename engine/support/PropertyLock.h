#pragma once

#include <memory>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "engine/support/UnfairLock.h"

namespace vantor {

// A value guarded by its own lock, so parallel tasks can read and replace it.
// Copying copies the value and shares the lock with the copy.
// Thread rule: every operation may be called from any thread.
template <typename Value>
class PropertyLock {
public:
    PropertyLock() : PropertyLock(Value{}) {}
    explicit PropertyLock(Value initial)
        : lock_(std::make_shared<UnfairLock>()), value_(std::move(initial)) {}

    PropertyLock(const PropertyLock& other)
        : lock_(other.lock_), value_(other.wrappedValue()) {}
    PropertyLock& operator=(const PropertyLock& other) {
        if (this != &other) setWrappedValue(other.wrappedValue());
        return *this;
    }
    PropertyLock& operator=(Value newValue) {
        setWrappedValue(std::move(newValue));
        return *this;
    }

    // A copy of the value, taken under the lock.
    Value wrappedValue() const {
        return lock_->withLock([&] { return value_; });
    }

    void setWrappedValue(Value newValue) {
        // The old value is released outside the lock.
        lock_->withLock([&] { std::swap(value_, newValue); });
    }

    // Changes the value in place. The lock is held across the whole read-modify-write, so
    // concurrent modifications never lose an update. The body must not touch this lock again.
    // A change that throws keeps what the body had done so far, then the error passes on.
    template <typename Body>
    decltype(auto) modify(Body&& body) {
        return lock_->withLock([&]() -> decltype(auto) { return std::forward<Body>(body)(value_); });
    }

private:
    std::shared_ptr<UnfairLock> lock_;
    Value value_;
};

} // namespace vantor

// A guarded field is JSON-transparent: it encodes and decodes exactly as its value would. The
// conversions are templates over the document kind so that this header needs only the JSON
// library's declarations.
namespace nlohmann {
template <typename Value>
struct adl_serializer<vantor::PropertyLock<Value>> {
    template <typename Document>
    static void to_json(Document& j, const vantor::PropertyLock<Value>& guarded) {
        j = guarded.wrappedValue();
    }
    template <typename Document>
    static vantor::PropertyLock<Value> from_json(const Document& j) {
        return vantor::PropertyLock<Value>(j.template get<Value>());
    }
};
} // namespace nlohmann
