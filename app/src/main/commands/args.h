// Reading a command's arguments from the page's argument object. A key the
// command does not know is ignored. Errors carry the texts the page shows:
//   "command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {reason}"
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qvl::commands {

class Args {
public:
    // `args` is the page's argument object; anything else counts as no keys.
    Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<uint64_t>> optional_unsigned(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::vector<uint64_t>> unsigned_list(std::string_view key) const;
    Result<std::optional<std::vector<uint64_t>>> optional_unsigned_list(std::string_view key) const;

    // An error for the first argument, read or not, nested deeper than
    // shell::kDeepestArguments.
    Result<void> nesting() const;

private:
    // The value under `key`; null when the key is absent.
    const nlohmann::json* find(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, const std::string& reason) const;

    std::string_view command_;
    const nlohmann::json& args_;
};

// The JSON reader's reason for a value of the wrong kind, e.g.
// "invalid type: floating point `2.5`, expected u64".
std::string wrong_kind(const nlohmann::json& value, std::string_view expected);

}  // namespace qvl::commands
