#pragma once
// The list every rewrite and mock manager keeps: lines in order, each given
// the next identifier when it is added. Any thread may call; one recursive
// lock per manager.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

template <class Line>
class QVRewriteLineManager {
public:
    // Ignores nullptr; otherwise numbers the line and appends it.
    void add(const std::shared_ptr<Line>& line) {
        if (!line) return;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        line->id_ = number_++;
        rules_.push_back(line);
    }
    // Removes the first line with that identifier; unknown ones change nothing.
    void removeByID(int64_t id) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            if ((*it)->id_ == id) {
                rules_.erase(it);
                return;
            }
        }
    }
    std::vector<std::shared_ptr<Line>> current() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return rules_;
    }
    // Empties the list; identifiers start again at 1.
    void cleanAll() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        rules_.clear();
        number_ = 1;
    }

private:
    mutable std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<Line>> rules_;
    int64_t number_ = 1;
};
