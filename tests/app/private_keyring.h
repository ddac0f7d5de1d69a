#pragma once

// The Secret Service the tests may use: only the throw-away one that
// scripts/with_session.sh starts. Run anywhere else, the tests point the
// session bus at a dead address, so nothing reaches the user's own keyring
// (GLib would otherwise fall back to the desktop session's bus).

#include <QtGlobal>

inline void keep_away_from_user_keyring()
{
    if (!qEnvironmentVariableIsSet("PELM_PRIVATE_KEYRING"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelm-test-no-bus");
}

inline bool has_private_keyring()
{
    return qEnvironmentVariableIsSet("PELM_PRIVATE_KEYRING")
        && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
}

#define PELM_REQUIRE_KEYRING()                                                                    \
    do {                                                                                          \
        if (!has_private_keyring())                                                               \
            QSKIP("needs the private Secret Service: run under scripts/with_session.sh");         \
    } while (false)
