#pragma once

#include <QString>

// The proxy credentials item in the desktop's secret store (Secret Service),
// one item per settings file. Every call is bounded by a time-out and never
// asks the user anything: a store that is unreachable (its bus gone
// included), locked or slow is treated as absent.
class SecretStore {
public:
    static constexpr int kDefaultTimeoutMs = 3000;

    explicit SecretStore(const QString& settings_path, int timeout_ms = kDefaultTimeoutMs);

    // The kept secret; false when there is none or the store cannot be used
    // (then last_error() says why; it is empty when the item is just missing).
    [[nodiscard]] bool lookup(QString* secret);
    // Keeps `secret` in place of the earlier item; false when it is not kept.
    [[nodiscard]] bool store(const QString& secret);

    const QString& last_error() const { return error_; }

private:
    QString settings_path_;
    int timeout_ms_;
    QString error_;
};
