#include "QVCrashMarker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ConfigTestTempDir.h"
#include "QVDBTestSupport.h"
#include "QVRunFolderLock.h"

using nlohmann::json;

namespace {

class QVCrashMarkerTest : public testing::Test {
protected:
    void SetUp() override {
        marker().resetForTesting();
        path = dir.path + "/last-run.json";
    }
    void TearDown() override { marker().resetForTesting(); }
    static QVCrashMarker& marker() { return QVCrashMarker::sharedInstance(); }
    json fileContent() const {
        std::ifstream in(path);
        return json::parse(in, nullptr, false);
    }

    qv::test::TempDir dir;
    std::string path;
};

TEST_F(QVCrashMarkerTest, FirstStartIsCleanAndLeavesAMarker) {
    marker().beginRunWithMarkerPath(path, "run1", "1.0");
    EXPECT_EQ(marker().lastExitSummary(), (json{{"kind", "clean"}}));
    json content = fileContent();
    ASSERT_TRUE(content.is_object());
    for (const char* key : {"run_id", "pid", "app_version", "started_at", "updated_at", "uptime",
                            "footprint_mb", "peak_footprint_mb", "log_path"})
        EXPECT_TRUE(content.contains(key)) << key;
    EXPECT_EQ(content.size(), 9u);
    EXPECT_EQ(content["run_id"], "run1");
    EXPECT_EQ(content["pid"], getpid());
    EXPECT_GT(content["peak_footprint_mb"].get<double>(), 0.0);

    // Pressure and updates rewrite it; the peak never falls within the run.
    double updated = content["updated_at"];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    marker().simulateMemoryPressureForTesting();
    marker().updateMarker();
    EXPECT_GT(fileContent()["updated_at"].get<double>(), updated);
    EXPECT_GE(fileContent()["peak_footprint_mb"].get<double>(),
              content["peak_footprint_mb"].get<double>());

    marker().endRunCleanly();
    EXPECT_FALSE(std::filesystem::exists(path));
    // A second start in the same process marks again and keeps describing
    // the run before the process.
    marker().beginRunWithMarkerPath(path, "run2", "1.0");
    EXPECT_EQ(fileContent()["run_id"], "run2");
    EXPECT_EQ(marker().lastExitSummary()["kind"], "clean");
}

TEST_F(QVCrashMarkerTest, AMarkerLeftBehindMeansAnUncleanExit) {
    qv::test::LogWatch watch;
    dir.write("last-run.json", R"({"run_id":"killed","uptime":42,"peak_footprint_mb":12.5})");
    marker().beginRunWithMarkerPath(path, "run3", "2.0");
    EXPECT_EQ(marker().lastExitKind(), QVCrashMarker::ExitUnclean);
    json summary = marker().lastExitSummary();
    EXPECT_EQ(summary["kind"], "unclean");
    EXPECT_EQ(summary["previous_run"]["run_id"], "killed");
    EXPECT_TRUE(
        watch.saw("Previous run ended without a clean stop (peak 12.5 MB); run killed, up 42s"));
    EXPECT_EQ(fileContent()["run_id"], "run3");

    marker().resetForTesting();
    dir.write("last-run.json", "not json at all");
    marker().beginRunWithMarkerPath(path, "run4", "2.0");
    EXPECT_EQ(marker().lastExitSummary(),
              (json{{"kind", "unclean"}, {"previous_run", json::object()}}));
}

TEST_F(QVCrashMarkerTest, NoPathDisablesMarking) {
    qv::test::LogWatch watch;
    marker().beginRunWithMarkerPath("", "run", "1");
    EXPECT_TRUE(watch.saw("Crash marker disabled: no marker path available"));
    marker().updateMarker();
    marker().endRunCleanly();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(QVCrashMarkerTest, JudgingMarkerFiles) {
    auto judge = [&](const std::string& text) {
        dir.write("m.json", text);
        return QVCrashMarker::summaryOfMarkerAtPath(dir.path + "/m.json")["kind"];
    };
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(judge(json{{"updated_at", now - 10}}.dump()), "running");
    EXPECT_EQ(judge(json{{"updated_at", now - 120}}.dump()), "unclean");
    EXPECT_EQ(judge(json{{"updated_at", now + 60}}.dump()), "unclean");
    EXPECT_EQ(judge("{}"), "unclean");
    EXPECT_EQ(judge(""), "clean");
    EXPECT_EQ(QVCrashMarker::summaryOfMarkerAtPath(dir.path + "/missing")["kind"], "clean");
    EXPECT_EQ(QVCrashMarker::summaryOfMarkerAtPath("")["kind"], "clean");
    dir.write("m.json", json{{"run_id", "r"}, {"updated_at", now - 100}}.dump());
    auto summary = QVCrashMarker::summaryOfMarkerAtPath(dir.path + "/m.json");
    EXPECT_EQ(summary["run"]["run_id"], "r");
    EXPECT_GE(summary["marker_age"].get<double>(), 100.0);
}

// Processes share the marker. One whose run is alive (its folder beside the
// marker is locked) ended neither way, whatever the marker's age; one whose
// lock is free has gone without a clean stop, however fresh its marker.
TEST_F(QVCrashMarkerTest, ARunStillAliveIsNeverCalledUnclean) {
    qv::test::LogWatch watch;
    auto live = QVRunFolderLock::createLocked(dir.path, "liveA");
    ASSERT_TRUE(live);
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    dir.write("last-run.json",
              json{{"run_id", "liveA"}, {"updated_at", now - 3600}, {"uptime", 3600}}.dump());
    EXPECT_EQ(QVCrashMarker::summaryOfMarkerAtPath(path)["kind"], "running");

    marker().beginRunWithMarkerPath(path, "runB", "1.0");
    EXPECT_EQ(marker().lastExitSummary(), (json{{"kind", "clean"}}));
    EXPECT_FALSE(watch.saw("ended without a clean stop"));
    EXPECT_TRUE(watch.saw("Run liveA is still running beside this one"));

    // The live run writes the marker again; this run's clean stop leaves
    // it, as it is not this run's.
    dir.write("last-run.json", json{{"run_id", "liveA"}, {"updated_at", now}}.dump());
    marker().endRunCleanly();
    ASSERT_TRUE(std::filesystem::exists(path));

    // The run dies: its lock goes with it, and so does "running".
    live.reset();
    EXPECT_EQ(QVCrashMarker::summaryOfMarkerAtPath(path)["kind"], "unclean");
    marker().resetForTesting();
    marker().beginRunWithMarkerPath(path, "runC", "1.0");
    EXPECT_EQ(marker().lastExitKind(), QVCrashMarker::ExitUnclean);
    EXPECT_TRUE(watch.saw("Previous run ended without a clean stop"));

    // A run name that is no folder name is never made into a path.
    dir.write("last-run.json", json{{"run_id", "../liveA"}, {"updated_at", now - 3600}}.dump());
    EXPECT_EQ(QVCrashMarker::summaryOfMarkerAtPath(path)["kind"], "unclean");
}

}  // namespace
