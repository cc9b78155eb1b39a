// The flasher's options as they are declared: each on the commands it
// applies to (and, when it applies to more than one, before the command
// too), each value with the check that turns its text into what the run
// uses. Over CLI11; the parser (cli/arguments.cpp) runs the checks once the
// command line is read.
#pragma once

#include <CLI/CLI.hpp>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vellix::cli {

// The groups of --help.
inline constexpr const char* kGeneral = "Options";
inline constexpr const char* kDevice = "Device";
inline constexpr const char* kFlashGroup = "Flash";
inline constexpr const char* kStation = "Station";
inline constexpr const char* kSimulation = "Simulation";

// Takes an option's text into the run's settings: why it is refused, or
// empty when it is taken.
using Check = std::function<std::string(const std::string& text)>;

class Options {
public:
    Options(CLI::App& app, std::map<std::string, CLI::App*> commands) : app_(app), commands_(std::move(commands)) {}

    // `on`: the commands; empty for all of them.
    void value(const std::string& name, const std::string& description, const std::string& type, const char* group,
               Check check, std::vector<std::string> on = {});
    void flag(const std::string& name, bool& to, const std::string& description, const char* group,
              std::vector<std::string> on = {});
    // Given any number of times, each checked.
    void values(const std::string& name, const std::string& description, const std::string& type, const char* group,
                Check check);
    // Taken, but not shown nor suggested.
    void hiddenValue(const std::string& name, Check check);

    // An option given that `command` does not take (given before the
    // command, where each command's options are taken), or a value option
    // given an empty value: what to refuse, or empty.
    std::string misplaced(const std::string& command) const;
    // Each value given, through its check, in the order declared: the first
    // refusal, or empty.
    std::string check() const;

    // The simulated device's options, but --simulate itself, go to a help
    // of their own (--help-simulate): without them the help of a real
    // flash fits a screen. They are taken as before, and suggested.
    void hideSimulation();
    // The program's own options of the simulated device, in order, for
    // their help (a hidden option has no name to show: before hiding).
    std::vector<const CLI::Option*> simulationOptions() const;

    bool given(const std::string& name) const;
    // The names of the options of `command` (of the program itself when
    // empty), for suggestions.
    std::vector<std::string> namesOf(const std::string& command) const;
    std::vector<std::string> namesStartingWith(const std::string& prefix) const;

private:
    struct Value {
        std::string name;
        std::string* text = nullptr;                // one
        std::vector<std::string>* texts = nullptr;  // or any number
        Check check;
    };
    std::vector<CLI::App*> targets(const std::vector<std::string>& on);
    void add(const std::string& name, CLI::App* owner, CLI::Option* o);

    CLI::App& app_;
    std::map<std::string, CLI::App*> commands_;
    std::map<std::string, std::vector<std::string>> on_;  // the commands each option applies to; empty: all
    std::deque<std::string> texts_;                 // the values as given, where CLI11 puts them
    std::deque<std::vector<std::string>> lists_;
    std::vector<Value> values_;                      // in the order declared
    std::map<std::string, std::vector<std::pair<CLI::App*, CLI::Option*>>> options_;
    std::vector<const CLI::Option*> declared_;  // the program's own, in order
    std::vector<std::string> hidden_;           // taken, never shown nor suggested
};

}  // namespace vellix::cli
