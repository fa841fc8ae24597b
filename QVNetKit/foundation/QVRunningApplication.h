#pragma once
// The running applications of the desktop, as far as Linux knows them: a
// process is an application when a freedesktop desktop entry (an
// "applications/*.desktop" file under the XDG data directories) launches it.
//
// - bundle identifier: the desktop file ID ("org.example.App" for
//   .../applications/org/example/App.desktop becomes "org-example-App");
// - bundle path: the desktop entry file;
// - localised name: Name[...] for the current LC_ALL / LC_MESSAGES / LANG,
//   else Name;
// - icon: the entry's Icon, as an absolute PNG path or an icon name looked up
//   in the hicolor theme and pixmaps folders (PNG files only).
//
// A process belongs to an entry when its executable (the kernel's
// /proc/<pid>/exe) is the same file as the entry's TryExec or the program
// of its Exec line. Entries that start a shell or an interpreter never match:
// they would claim every such process.
//
// Nothing is cached; every lookup reads the directories again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QVImage;

struct QVRunningApplication {
    int64_t processIdentifier = 0;
    std::string localizedName;
    std::string bundleIdentifier;
    std::string bundlePath;
    std::shared_ptr<const QVImage> icon;

    // "file://" followed by the bundle path, as the bundle's URL reads.
    std::string bundleURLString() const;

    // The application behind `pid`, or nullopt when it is no application.
    static std::optional<QVRunningApplication> applicationWithProcessIdentifier(int64_t pid);
};
