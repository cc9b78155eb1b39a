/*
 * Declares options on the program and on its commands through CLI11, and answers questions about
 * what was given. The copies of one option share one storage slot, so its value is found in the
 * same place whether it stood before or after the command. Declarations come first, then CLI11
 * reads the command line; only after that do misplaced, check and given have something to tell.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace vellix::cli {

void Options::value(const std::string& name, const std::string& description, const std::string& type,
                    const char* group, Check check, std::vector<std::string> on) {
    // CLI11 writes through this reference and values_ keeps its address. A deque leaves its
    // elements in place as more are added at the end; a vector could move them.
    std::string& text = texts_.emplace_back();
    for (CLI::App* a : targets(on)) add(name, a, a->add_option(name, text, description)->type_name(type)->group(group));
    values_.push_back(Value{name, &text, nullptr, std::move(check)});
    on_[name] = std::move(on);
}

void Options::flag(const std::string& name, bool& to, const std::string& description, const char* group,
                   std::vector<std::string> on) {
    for (CLI::App* a : targets(on)) add(name, a, a->add_flag(name, to, description)->group(group));
    on_[name] = std::move(on);
}

void Options::values(const std::string& name, const std::string& description, const std::string& type,
                     const char* group, Check check) {
    std::vector<std::string>& texts = lists_.emplace_back();
    for (CLI::App* a : targets({})) add(name, a, a->add_option(name, texts, description)->type_name(type)->group(group));
    values_.push_back(Value{name, nullptr, &texts, std::move(check)});
    on_[name] = {};
}

void Options::hiddenValue(const std::string& name, Check check) {
    std::string& text = texts_.emplace_back();
    for (CLI::App* a : targets({})) add(name, a, a->add_option(name, text)->group(""));
    values_.push_back(Value{name, &text, nullptr, std::move(check)});
    hidden_.push_back(name);
}

std::string Options::misplaced(const std::string& command) const {
    // An option of several commands is declared on the program too, so it can be given before a
    // command that does not take it. The message shows the last alias: "-p,--port" becomes
    // "--port", and a name without a comma stays whole.
    for (const auto& [name, on] : on_)
        if (given(name) && !on.empty() && std::find(on.begin(), on.end(), command) == on.end())
            return fmt::format("{} is not an option of `vellix {}`", name.substr(name.rfind(',') + 1), command);
    for (const Value& v : values_)
        if (v.text != nullptr && given(v.name) && v.text->empty() &&
            std::find(hidden_.begin(), hidden_.end(), v.name) == hidden_.end())
            return v.name + " needs a value";
    return {};
}

std::string Options::check() const {
    for (const Value& v : values_) {
        if (!given(v.name)) continue;
        if (v.text != nullptr) {
            // Values before a refused one have already gone through their checks by then.
            if (std::string e = v.check(*v.text); !e.empty()) return e;
            continue;
        }
        for (const std::string& text : *v.texts)
            if (std::string e = v.check(text); !e.empty()) return e;
    }
    return {};
}

// CLI11 leaves options with an empty group out of the help. simulationOptions finds options by
// their group, so it must be called before this.
void Options::hideSimulation() {
    for (auto& [name, options] : options_)
        for (auto& [owner, o] : options)
            if (o->get_group() == kSimulation && name != "--simulate") o->group("");
}

std::vector<const CLI::Option*> Options::simulationOptions() const {
    std::vector<const CLI::Option*> out;
    for (const CLI::Option* o : declared_)
        if (o->get_group() == kSimulation) out.push_back(o);
    return out;
}

// The name is the full one used in the declaration, aliases included. An option counts as given if
// any of its copies was; an unknown name is just not given.
bool Options::given(const std::string& name) const {
    const auto it = options_.find(name);
    if (it == options_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [](const auto& o) { return o.second->count() > 0; });
}

// Splits the aliases, so "-p,--port" yields two names. A command that is not in commands_ makes
// at() throw.
std::vector<std::string> Options::namesOf(const std::string& command) const {
    std::vector<std::string> names;
    for (const auto& [name, options] : options_)
        for (const auto& [owner, o] : options)
            if (std::find(hidden_.begin(), hidden_.end(), name) == hidden_.end() &&
                owner == (command.empty() ? &app_ : commands_.at(command))) {
                std::stringstream in(name);
                for (std::string part; std::getline(in, part, ',');) names.push_back(part);
            }
    return names;
}

std::vector<std::string> Options::namesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& [name, options] : options_)
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    return names;
}

// No command listed means the program and all commands; exactly one means that command alone;
// several mean the program and those. With one command CLI11 itself refuses the option elsewhere.
std::vector<CLI::App*> Options::targets(const std::vector<std::string>& on) {
    std::vector<CLI::App*> out;
    if (on.size() != 1) out.push_back(&app_);
    for (const auto& [name, command] : commands_)
        if (on.empty() || std::find(on.begin(), on.end(), name) != on.end()) out.push_back(command);
    return out;
}

void Options::add(const std::string& name, CLI::App* owner, CLI::Option* o) {
    options_[name].emplace_back(owner, o);
    if (owner == &app_) declared_.push_back(o);
}

}  // namespace vellix::cli
