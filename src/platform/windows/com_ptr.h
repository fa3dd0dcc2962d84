// An owning COM interface pointer (Release on destruction) and the thread's apartment.
#pragma once

#include <objbase.h>

#include <utility>

namespace nelta {

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_ != nullptr) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** put() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Enters the multithreaded apartment for this thread (once per thread; later calls are no-ops).
inline void enter_multithreaded_apartment() {
    thread_local const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)entered;
}

}  // namespace nelta
