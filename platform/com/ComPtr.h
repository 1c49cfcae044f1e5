// Holds one reference to an interface and releases it when it goes.
#pragma once

#include <utility>

#include "platform/com/Com.h"

namespace com {

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes a new reference.
    explicit ComPtr(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr& other) : ComPtr(other.object_) {}
    ComPtr& operator=(const ComPtr& other) {
        ComPtr copy(other);
        std::swap(object_, copy.object_);
        return *this;
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    void Reset() {
        if (object_) std::exchange(object_, nullptr)->Release();
    }
    // For out-parameters that hand over a reference: releases the old one first.
    T** Put() {
        Reset();
        return &object_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Another interface of the same object; empty when it has none.
    template <typename U>
    ComPtr<U> As(const IID& iid) const {
        ComPtr<U> other;
        if (object_) object_->QueryInterface(iid, other.PutVoid());
        return other;
    }

private:
    T* object_ = nullptr;
};

}  // namespace com
