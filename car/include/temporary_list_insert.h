#pragma once
// Scope guard that keeps a value in a shared list for the length of a scope.
//
// The constructor appends the value under the given mutex; the destructor
// erases exactly that element again under the same mutex, also when the scope
// is left by an exception. Other threads may insert and erase their own
// elements meanwhile: a std::list position stays valid across such changes.

#include <list>
#include <mutex>
#include <utility>

namespace car {

template <typename T>
class TemporaryListInsert {
public:
    TemporaryListInsert(std::list<T>& list, std::mutex& mutex, T value) : list_(list), mutex_(mutex) {
        const std::lock_guard lock(mutex_);
        iterator_ = list_.insert(list_.end(), std::move(value));
    }

    ~TemporaryListInsert() {
        const std::lock_guard lock(mutex_);
        list_.erase(iterator_);
    }

    TemporaryListInsert(const TemporaryListInsert&) = delete;
    TemporaryListInsert& operator=(const TemporaryListInsert&) = delete;
    TemporaryListInsert(TemporaryListInsert&&) = delete;
    TemporaryListInsert& operator=(TemporaryListInsert&&) = delete;

private:
    std::list<T>& list_;
    typename std::list<T>::iterator iterator_;
    std::mutex& mutex_;
};

}  // namespace car
