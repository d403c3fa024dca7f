// A shell that records what the program asks of it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/program/shell.hpp"

namespace tarvik::testing {

// Stands in for the real shell in tests by recording each request in a public member instead of
// showing anything. The program under test calls the Shell methods, and the test then reads the
// members or plays the user by calling on_choice or on_activate. emit and wait_for work as a pair:
// emit appends under mutex_ and signals changed_, and wait_for sleeps on changed_ until enough
// matching events are there. The members are read directly, without the mutex, so look at them
// once the calls of interest are done.
class FakeShell : public Shell {
  public:
    void show_main_window() override {
        std::lock_guard lock(mutex_);
        ++shown;
    }
    void emit(const std::string& event, const Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events.emplace_back(event, payload.dump());
        }
        changed_.notify_all();
    }
    void open_folder(const std::filesystem::path& folder) override {
        std::lock_guard lock(mutex_);
        opened.push_back(folder);
    }
    Status build_tray(const std::vector<TrayEntry>& e, std::function<void(const std::string&)> c,
                      std::function<void()> a) override {
        entries = e, on_choice = std::move(c), on_activate = std::move(a);
        return {};
    }
    void set_tray_text(const std::string& id, const std::string& text) override {
        std::lock_guard lock(mutex_);
        tray_texts.emplace_back(id, text);
    }
    void set_tray_enabled(const std::string& id, bool enabled) override {
        std::lock_guard lock(mutex_);
        // Only the last state per id stays, unlike tray_texts, which keeps every call in order.
        tray_enabled[id] = enabled;
    }
    void set_tray_icon(const std::string& form) override {
        std::lock_guard lock(mutex_);
        tray_icons.push_back(form);
    }
    void notify(const std::string& title, const std::string& body, bool problem) override {
        std::lock_guard lock(mutex_);
        notices.push_back({title, body, problem});
    }
    void quit(int code) override {
        std::lock_guard lock(mutex_);
        quit_codes.push_back(code);
    }

    // Waits until `count` events named `name` have been sent; returns them (payload text).
    std::vector<std::string> wait_for(const std::string& name, std::size_t count) {
        std::unique_lock lock(mutex_);
        std::vector<std::string> found;
        // The predicate also runs before the first sleep, so events sent earlier count. After 60
        // seconds the wait gives up and may return fewer than count payloads, so callers should
        // check the size.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            // Each check scans all events again; without the clear, matches from an earlier scan
            // would be counted twice.
            found.clear();
            for (const auto& [n, p] : events) {
                if (n == name) {
                    found.push_back(p);
                }
            }
            return found.size() >= count;
        });
        return found;
    }

    int shown = 0;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::filesystem::path> opened;
    std::vector<TrayEntry> entries;
    std::function<void(const std::string&)> on_choice;
    std::function<void()> on_activate;
    std::vector<std::pair<std::string, std::string>> tray_texts;
    std::vector<int> quit_codes;
    std::map<std::string, bool> tray_enabled;
    std::vector<std::string> tray_icons;
    struct Notice {
        std::string title, body;
        bool problem;
    };
    std::vector<Notice> notices;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace tarvik::testing
