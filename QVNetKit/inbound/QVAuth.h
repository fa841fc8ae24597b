#pragma once
// Credentials a client of a local proxy listener may present. A listener
// holds one QVAuthArray (or none: no authentication) and hands it to every
// leg it accepts; the HTTP and SOCKS5 legs check what their client sends
// against it. Comparisons are exact: no case folding, no normalisation. They
// run in constant time over fixed-size digests of both sides, and a check of
// a user name and password looks at every entry and both fields whatever
// matches, so that neither the time nor the answer tells a client whether a
// name exists or how much of a password was right.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QVAuth {
public:
    QVAuth(std::string username, std::optional<std::string> password)
        : username(std::move(username)), password(std::move(password)) {}

    bool checkUsername(const std::optional<std::string>& name) const;
    // Two absent passwords match; an absent one never matches a present one.
    bool checkPassword(const std::optional<std::string>& given) const;

    std::string username;
    std::optional<std::string> password;
};

// Safe from any thread: the HTTP and SOCKS5 legs check on their socket
// queues while the listener manager may edit the list.
class QVAuthArray {
public:
    // A later entry for the same user name replaces the earlier one and goes
    // to the end.
    void addAuth(const QVAuth& auth);
    void removeAuth(const QVAuth& auth);
    bool checkUsername(const std::optional<std::string>& name) const;
    bool checkUsername(const std::optional<std::string>& name,
                       const std::optional<std::string>& password) const;

    std::vector<QVAuth> auths() const;
    void setAuths(std::vector<QVAuth> auths);

private:
    mutable std::mutex lock_;
    std::vector<QVAuth> auths_;
};
