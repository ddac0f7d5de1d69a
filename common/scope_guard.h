#pragma once

#include <utility>

// Runs an action without arguments when it goes out of scope, on every way
// out: return, failure or exception.
template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F action)
        : action_(std::move(action))
    {
    }
    ~ScopeGuard() { action_(); }

    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    F action_;
};
