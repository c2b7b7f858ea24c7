#pragma once

#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pemrok::testing {

// The argument and environment vectors of a child program as exec and posix_spawn take them:
// `arguments`, and this process's environment with the variables of `changes` set. Built before
// a fork, so that the child needs no allocation.
class ExecVectors {
public:
    ExecVectors(std::vector<std::string> arguments,
                const std::map<std::string, std::string>& changes)
        : arguments_(std::move(arguments)) {
        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) {
                merged[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        for (const auto& [name, value] : changes) {
            merged[name] = value;
        }
        for (const auto& [name, value] : merged) {
            environment_.push_back(name + "=" + value);
        }
        for (auto& text : environment_) {
            environmentPointers_.push_back(text.data());
        }
        environmentPointers_.push_back(nullptr);
        for (auto& argument : arguments_) {
            argumentPointers_.push_back(argument.data());
        }
        argumentPointers_.push_back(nullptr);
    }
    ExecVectors(const ExecVectors&) = delete;
    ExecVectors& operator=(const ExecVectors&) = delete;

    const char* path() const { return argumentPointers_.front(); }
    char* const* argv() const { return argumentPointers_.data(); }
    char* const* envp() const { return environmentPointers_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::vector<char*> argumentPointers_;
    std::vector<char*> environmentPointers_;
};

} // namespace pemrok::testing
