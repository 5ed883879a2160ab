/*
 * Reads typed values from a command's JSON arguments and turns every mismatch into an error text.
 * find looks keys up only when the arguments are an object. Required readers report a missing key,
 * and optional readers treat an absent key and null the same way. Type errors come from
 * wrong_kind, using describe's account of the value found. Unsigned readers also accept
 * non-negative signed integers, and list readers stop at the first bad element.
 */
#include "commands/args.h"

#include <utility>

#include "shell/call.h"

namespace qvl::commands {
namespace {

// These labels follow "expected" in wrong_kind. For example, true read as text gives "invalid
// type: boolean `true`, expected a string".
constexpr std::string_view kExpectText = "a string";
constexpr std::string_view kExpectUnsigned = "u64";
constexpr std::string_view kExpectNumber = "f64";
constexpr std::string_view kExpectBoolean = "a boolean";
constexpr std::string_view kExpectList = "a sequence";

std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            // The page's text may hold invalid UTF-8, which a strict dump throws on.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        // Objects, and any other kind not listed above, are described as "map".
        default:
            return "map";
    }
}

// An integer from 0 to 2^64 - 1, or the reason why not.
Result<uint64_t> read_unsigned(const nlohmann::json& value) {
    // Non-negative integers usually arrive as unsigned, so this branch comes first. The signed
    // branch mostly sees negatives: -3 gives "invalid value: integer `-3`, expected u64". A float
    // such as 2.0 is rejected as the wrong kind.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number >= 0) return static_cast<uint64_t>(number);
        return make_error("invalid value: integer `" + std::to_string(number) + "`, expected u64");
    }
    return make_error(wrong_kind(value, kExpectUnsigned));
}

Result<std::vector<uint64_t>> read_unsigned_list(const nlohmann::json& value) {
    if (!value.is_array()) return make_error(wrong_kind(value, kExpectList));
    std::vector<uint64_t> numbers;
    numbers.reserve(value.size());
    for (const nlohmann::json& element : value) {
        Result<uint64_t> number = read_unsigned(element);
        // The error carries only the element's own message, with no index, and the numbers read so
        // far are discarded.
        if (!number) return number.error();
        numbers.push_back(*number);
    }
    return numbers;
}

}  // namespace

std::string wrong_kind(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

const nlohmann::json* Args::find(std::string_view key) const {
    // Arguments that are not an object, such as an array or null, behave as if every key were
    // missing.
    if (!args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
}

Error Args::missing(std::string_view key) const {
    return make_error("command " + std::string(command_) + " missing required key " +
                      std::string(key));
}

Error Args::invalid(std::string_view key, const std::string& reason) const {
    return make_error("invalid args `" + std::string(key) + "` for command `" +
                      std::string(command_) + "`: " + reason);
}

Result<void> Args::nesting() const {
    // This reports the key named by too_deep_argument with the shared reason text, formatted like
    // any other invalid argument.
    if (const std::optional<std::string> key = shell::too_deep_argument(args_)) {
        return invalid(*key, shell::kTooDeepReason);
    }
    return {};
}

Result<std::string> Args::text(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return missing(key);
    if (!value->is_string()) return invalid(key, wrong_kind(*value, kExpectText));
    return value->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const nlohmann::json* value = find(key);
    // A null value counts as absent, so {"provider": null} yields an empty optional rather than an
    // error.
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return invalid(key, wrong_kind(*value, kExpectText));
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<uint64_t>> Args::optional_unsigned(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<uint64_t>();
    Result<uint64_t> number = read_unsigned(*value);
    if (!number) return invalid(key, number.message());
    return std::optional<uint64_t>(*number);
}

Result<std::optional<double>> Args::optional_number(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<double>();
    // Integers are accepted too and converted, so 3 becomes 3.0; integers above 2^53 may round.
    if (!value->is_number()) return invalid(key, wrong_kind(*value, kExpectNumber));
    return std::optional<double>(value->get<double>());
}

Result<bool> Args::boolean(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return missing(key);
    if (!value->is_boolean()) return invalid(key, wrong_kind(*value, kExpectBoolean));
    return value->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return invalid(key, wrong_kind(*value, kExpectBoolean));
    return std::optional<bool>(value->get<bool>());
}

Result<std::vector<uint64_t>> Args::unsigned_list(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return missing(key);
    Result<std::vector<uint64_t>> numbers = read_unsigned_list(*value);
    // The list error is wrapped with the key and command, for example: invalid args `ids` for
    // command `x`: invalid type: string "a", expected u64.
    if (!numbers) return invalid(key, numbers.message());
    return numbers;
}

Result<std::optional<std::vector<uint64_t>>> Args::optional_unsigned_list(
    std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::vector<uint64_t>>();
    Result<std::vector<uint64_t>> numbers = read_unsigned_list(*value);
    if (!numbers) return invalid(key, numbers.message());
    // The vector is moved out of the Result rather than copied into the optional.
    return std::optional<std::vector<uint64_t>>(std::move(numbers).value());
}

}  // namespace qvl::commands
