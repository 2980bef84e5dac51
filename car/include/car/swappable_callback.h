#pragma once
// A callback member that one thread may replace while others call it.
//
// Modules expose their hooks (metrics, camera mode, ...) as public members of
// this type: the application assigns a function once it has built the
// receiver, while the module's own threads may already be calling the hook.
// The function is held behind an atomically swapped shared pointer, so a call
// sees either the old or the new function, never a half-replaced one; a call
// that started before the replacement may still finish with the old one.
// Until a function is assigned, and after an empty function is assigned, a
// call does nothing.

#include <atomic>
#include <functional>
#include <memory>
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
        fn_.store(fn ? std::make_shared<const function_type>(std::move(fn)) : noop());
        return *this;
    }

    void operator()(Args... args) const {
        const auto fn = fn_.load();
        (*fn)(std::forward<Args>(args)...);
    }

private:
    static std::shared_ptr<const function_type> noop() {
        static const auto instance = std::make_shared<const function_type>([](Args...) {});
        return instance;
    }

    std::atomic<std::shared_ptr<const function_type>> fn_;
};

}  // namespace car
