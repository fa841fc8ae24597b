#pragma once
// A user notification posted by a script or by the engine (rule
// notifications). Shown only while user notifications are enabled for the
// process; the application installs the poster that delivers them to the
// desktop's notification service. Without a poster nothing is shown.

#include <functional>
#include <optional>
#include <string>

class QVSJSNotification {
public:
    using Poster =
        std::function<void(const std::string& title, const std::optional<std::string>& subtitle,
                           const std::string& body)>;

    static void setUserNotificationsEnabled(bool enabled);
    static bool userNotificationsEnabled();
    // Replaces the delivery of posted notifications; none turns it off.
    static void setPoster(Poster poster);

    // Hands the notification to the poster when notifications are enabled.
    void postWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                       const std::string& body) const;
};
