#pragma once
// A callback member that one thread may replace while others call it.
//
// Modules expose their hooks (metrics, camera mode, ...) as public members of
// this type: the application assigns a function once it has built the
// receiver, while the module's own threads may already be calling the hook.
// The function is held behind a shared pointer that a call copies under a
// lock, so a call sees either the old or the new function, never a
// half-replaced one, and runs it outside the lock; a call that started before
// the replacement may still finish with the old one. (Not the standard
// library's atomic shared pointer: the one of GCC 12 releases its internal
// lock after a load without release ordering.)
// Until a function is assigned, and after an empty function is assigned, a
// call does nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace car {

template <typename Signature>
class SwappableCallback;

template <typename... Args>
class SwappableCallback<void(Args...)> {
public:
    using function_type = std::function<void(Args...)>;

    SwappableCallback() : fn_(noop()) {}
    SwappableCallback(const SwappableCallback&) = delete;
    SwappableCallback& operator=(const SwappableCallback&) = delete;

    SwappableCallback& operator=(function_type fn) {
        auto next = fn ? std::make_shared<const function_type>(std::move(fn)) : noop();
        {
            const std::lock_guard lock(mutex_);
            fn_.swap(next);
        }
        // The old function goes here, outside the lock.
        return *this;
    }

    void operator()(Args... args) const {
        std::shared_ptr<const function_type> fn;
        {
            const std::lock_guard lock(mutex_);
            fn = fn_;
        }
        (*fn)(std::forward<Args>(args)...);
    }

private:
    static std::shared_ptr<const function_type> noop() {
        static const auto instance = std::make_shared<const function_type>([](Args...) {});
        return instance;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const function_type> fn_;
};

}  // namespace car
