// The dispatcher: which names it takes, which commands answer on the calling
// thread, how arguments are read, and what a failed blocking task answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ble/fake_central.h"
#include "commands/command_host.h"
#include "commands/engine_access.h"
#include "garmin/ptp.h"
#include "log/crash_markers.h"
#include "log/log.h"
#include "shell/call.h"
#include "support/files.h"

namespace qvl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets its own home and host. Because home is declared before host, it is constructed
// first and destroyed last, so the host's whole lifetime falls inside it.
class Dispatcher : public ::testing::Test {
protected:
    testing::TempHome home;
    CommandHost host;
};

// The dispatcher refuses any name that differs from a table entry by case, spacing, a prefix, a
// suffix or a plugin-style form, and it refuses the empty name.
TEST_F(Dispatcher, NamesOutsideTheTableAreNotTaken) {
    for (const char* name : {"Sign_in", "sign_in ", "SIGN_IN", "sign", "dismiss_crash_reports", "",
                             "sign_ins", "plugin:event|listen", "signin_"}) {
        // The callback does nothing because only the answer's answered() state is checked.
        auto answer = std::make_shared<commands::Answer>([](Result<Json>) {});
        EXPECT_FALSE(commands::dispatch(host, name, json::object(), answer)) << name;
        // A refused call must leave its answer untouched, because the caller gives its own "not
        // found" reply instead.
        EXPECT_FALSE(answer->answered()) << name;
    }
    // The shell's own answer for a call that was not taken.
    EXPECT_EQ(call(host, "sign_in ").error, "Command sign_in  not found");
}

// These commands settle synchronously. The callback runs on the test's own thread, and it has
// already run by the time dispatch returns.
TEST_F(Dispatcher, ElevenCommandsAnswerBeforeDispatchReturns) {
    for (const char* name : {"sign_out", "auth_status", "cancel_sign_in", "crash_pending",
                             "dismiss_crash_report", "diagnostics", "app_version", "suunto_status",
                             "open_webapp", "open_suunto_connect", "open_feedback_email"}) {
        const auto caller = std::this_thread::get_id();
        std::thread::id answered_on;
        // The callback records the thread it ran on, so it can be compared with the caller's
        // thread.
        auto answer = std::make_shared<commands::Answer>(
            [&](Result<Json>) { answered_on = std::this_thread::get_id(); });
        ASSERT_TRUE(commands::dispatch(host, name, json::object(), answer)) << name;
        EXPECT_TRUE(answer->answered()) << name;
        EXPECT_EQ(answered_on, caller) << name;
    }
}

// The opposite of the test above. Each of these commands answers later, from a runtime thread and
// never from the caller.
TEST_F(Dispatcher, FourteenCommandsRunAsTasks) {
    // Arguments that fail (or work that answers at once) keep these cheap.
    const std::vector<std::pair<std::string, json>> calls = {
        {"sign_in", {{"provider", 5}}},       {"ensure_session", json::object()},
        {"session_state", json::object()},    {"discover", {{"scanSecs", -1}}},
        {"serial_models", json::object()},    {"supported_models", json::object()},
        {"download_dives", json::object()},   {"upload_selected", json::object()},
        {"commit_bookmark", json::object()},  {"cached_dives", json::object()},
        {"send_diagnostics", json::object()}, {"send_crash_report", json::object()},
        {"check_update", json::object()},     {"install_update", json::object()},
    };
    for (const auto& [name, args] : calls) {
        const auto caller = std::this_thread::get_id();
        // A promise is used because the answer arrives from another thread. A plain variable read
        // straight after dispatch would race with the callback.
        std::promise<std::thread::id> answered_on;
        auto answer = std::make_shared<commands::Answer>(
            [&](Result<Json>) { answered_on.set_value(std::this_thread::get_id()); });
        ASSERT_TRUE(commands::dispatch(host, name, args, answer)) << name;
        auto thread = answered_on.get_future();
        // Waits at most 60 seconds per command, and stops the test if one never answers rather
        // than hanging.
        ASSERT_EQ(thread.wait_for(60s), std::future_status::ready) << name;
        EXPECT_NE(thread.get(), caller) << name;
    }
}

// Checks the two error shapes. A wrong type or value answers "invalid args `key` for command
// `name`: …". A required key that is absent answers "command name missing required key key". u64
// keys refuse negative, fractional and string values alike.
TEST_F(Dispatcher, ArgumentErrors) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // null is refused for auto, note, provider and numbers. By contrast, the next test shows null
    // read as absent for download_dives' optional all.
    const std::vector<Case> cases = {
        {"discover",
         {{"scanSecs", -1}},
         "invalid args `scanSecs` for command `discover`: invalid value: integer `-1`, expected "
         "u64"},
        {"discover",
         {{"scanSecs", 2.5}},
         "invalid args `scanSecs` for command `discover`: invalid type: floating point `2.5`, "
         "expected u64"},
        {"discover",
         {{"scanSecs", "3"}},
         "invalid args `scanSecs` for command `discover`: invalid type: string \"3\", expected "
         "u64"},
        {"send_crash_report", json::object(),
         "command send_crash_report missing required key auto"},
        {"send_crash_report",
         {{"auto", nullptr}},
         "invalid args `auto` for command `send_crash_report`: invalid type: null, expected a "
         "boolean"},
        {"send_diagnostics",
         {{"note", nullptr}},
         "invalid args `note` for command `send_diagnostics`: invalid type: null, expected a "
         "string"},
        {"sign_in",
         {{"provider", true}},
         "invalid args `provider` for command `sign_in`: invalid type: boolean `true`, expected "
         "a string"},
        {"download_dives",
         {{"vendor", "x"}},
         "command download_dives missing required key deviceId"},
        {"download_dives",
         {{"deviceId", "serial:/dev/null"}, {"all", "yes"}},
         "invalid args `all` for command `download_dives`: invalid type: string \"yes\", expected "
         "a boolean"},
        {"upload_selected",
         {{"numbers", {1, -2}}},
         "invalid args `numbers` for command `upload_selected`: invalid value: integer `-2`, "
         "expected u64"},
        {"upload_selected",
         {{"numbers", nullptr}},
         "invalid args `numbers` for command `upload_selected`: invalid type: null, expected a "
         "sequence"},
        {"upload_selected",
         {{"numbers", {1}}, {"minDepthM", "5"}},
         "invalid args `minDepthM` for command `upload_selected`: invalid type: string \"5\", "
         "expected f64"},
        {"upload_selected",
         {{"numbers", {1}}, {"accounted", {1.5}}},
         "invalid args `accounted` for command `upload_selected`: invalid type: floating point "
         "`1.5`, expected u64"},
        {"commit_bookmark",
         {{"accounted", {{"a", 1}}}},
         "invalid args `accounted` for command `commit_bookmark`: invalid type: map, expected "
         "a sequence"},
        {"commit_bookmark",
         {{"accounted", json::array({json::array()})}},
         "invalid args `accounted` for command `commit_bookmark`: invalid type: sequence, "
         "expected u64"},
    };
    // Each case goes through call(), the same path the page uses. The error text must match
    // exactly, since the page shows it.
    for (const Case& c : cases) {
        const Answered answered = call(host, c.command, c.args);
        EXPECT_FALSE(answered.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(answered.error, c.error) << c.args.dump();
    }
    // A wrong argument stops the call before its body: no download started.
    EXPECT_TRUE(host.events().empty());
}

// Reaching "bad garmin device id" proves the arguments parsed. That check comes after argument
// reading, so each form of all, and the extra colour key, got past it.
TEST_F(Dispatcher, AcceptedArgumentsAndExtraKeys) {
    // `all` absent, null and false read alike; unknown keys are ignored.
    for (const json& args :
         {json{{"deviceId", "garmin:1"}}, json{{"deviceId", "garmin:1"}, {"all", nullptr}},
          json{{"deviceId", "garmin:1"}, {"all", false}, {"colour", "red"}}}) {
        EXPECT_EQ(call(host, "download_dives", args).error, "bad garmin device id") << args.dump();
    }
    // An empty accounted list parses, and the unknown key x is ignored.
    EXPECT_TRUE(call(host, "commit_bookmark", {{"accounted", json::array()}, {"x", 1}}).ok);
    // 18446744073709551615 is the largest u64 and parses. The answer is false because no download
    // in this fixture left a pending bookmark.
    EXPECT_EQ(call(host, "commit_bookmark", {{"accounted", {0, 18446744073709551615ull}}}).value,
              false);
    // app_version takes no arguments, yet an unused null key is still tolerated.
    EXPECT_TRUE(call(host, "app_version", {{"unused", nullptr}}).ok);
}

// Goes through invoke_handler, as the shell does. The command's result must come back through the
// Call's Reply rather than a commands::Answer.
TEST_F(Dispatcher, ShellCallsAreAnsweredThroughTheirReply) {
    std::promise<std::pair<bool, Json>> settled;
    shell::Call shell_call{"auth_status", json::object(),
                           std::make_shared<shell::Reply>([&](bool ok, Json value) {
                               settled.set_value({ok, std::move(value)});
                           })};
    ASSERT_TRUE(commands::invoke_handler(host, shell_call));
    // The test blocks until the reply callback fulfils the promise. Any thread may deliver it.
    const auto [ok, value] = settled.get_future().get();
    EXPECT_TRUE(ok);
    // The record's key order survives the shell's reply.
    EXPECT_EQ(value.dump(), R"({"signed_in":false,"email":"","avatar_url":"","name":""})");

    // An unknown name makes invoke_handler return false and leaves the reply unanswered, so the
    // shell can send its own answer.
    shell::Call unknown{"nope_nope", json::object(),
                        std::make_shared<shell::Reply>([](bool, Json) {})};
    EXPECT_FALSE(commands::invoke_handler(host, unknown));
    EXPECT_FALSE(unknown.reply->answered());
}

// --- the engine slot -------------------------------------------------------

class EngineSlotRule : public Dispatcher {
protected:
    // The overwrite flag 1 replaces any value already set. TearDown removes the variable, so it
    // does not reach tests of other fixtures. Resetting the log ring lets logged() see only this
    // test's lines.
    void SetUp() override {
        ::setenv("QVL_SKIP_BLE", "1", 1);
        log::testing::reset_ring();
    }
    void TearDown() override { ::unsetenv("QVL_SKIP_BLE"); }
};

// The slot starts empty and the first engine command fills it. A later discover must reuse the
// same engine, not build another.
TEST_F(EngineSlotRule, FirstUserCreatesTheEngineAndLaterOnesReuseIt) {
    ASSERT_FALSE(host.state().engine_slot->value.has_value());
    const Answered models = call(host, "supported_models");
    ASSERT_TRUE(models.ok) << models.error;
    ASSERT_TRUE(host.state().engine_slot->value.has_value());
    // The context's address stands for the engine's identity, to compare after the second command.
    const dc_context_t* created = host.state().engine_slot->value->context();
    EXPECT_TRUE(call(host, "discover", {{"scanSecs", 0}}).ok);
    EXPECT_EQ(host.state().engine_slot->value->context(), created);
}

// The test holds the slot's mutex itself. Both discover calls must then wait rather than fail, and
// both must finish once the lock is released.
TEST_F(EngineSlotRule, CommandsWaitWhileAnotherHolderKeepsTheSlot) {
    std::unique_lock held(host.state().engine_slot->mutex);
    std::vector<std::future<Answered>> discovers;
    for (int i = 0; i < 2; ++i) {
        // launch::async gives each call its own thread, so both can block on the slot while this
        // thread holds it.
        discovers.push_back(std::async(std::launch::async, [this] {
            return call(host, "discover", {{"scanSecs", 0}});
        }));
    }
    // 300 ms gives the calls time to reach the slot. A zero-second wait_for then shows neither has
    // answered.
    std::this_thread::sleep_for(300ms);
    for (auto& discover : discovers) {
        EXPECT_EQ(discover.wait_for(0s), std::future_status::timeout);
    }
    // Releasing the lock lets both waiting calls take the slot in turn.
    held.unlock();
    for (auto& discover : discovers) {
        const Answered answered = discover.get();
        EXPECT_TRUE(answered.ok) << answered.error;
        EXPECT_TRUE(answered.value.is_array());
    }
}

// with_engine rethrows a holder's exception and marks the slot poisoned. After that, every engine
// command answers an error instead of using the slot.
TEST_F(EngineSlotRule, AHolderThatFailsLeavesTheSlotUnusable) {
    shell::EngineSlot& slot = *host.state().engine_slot;
    EXPECT_THROW(commands::with_engine(slot,
                                       [](engine::Engine&) -> Result<int> {
                                           throw std::runtime_error("descriptor table broke");
                                       }),
                 std::runtime_error);
    // poisoned stays set, so the failure outlives the call that caused it.
    EXPECT_TRUE(slot.poisoned);

    // Called with no arguments, discover falls back to its default scan time, but the poisoned
    // slot fails it first.
    for (const char* command : {"supported_models", "serial_models", "discover"}) {
        const Answered answered = call(host, command);
        EXPECT_FALSE(answered.ok) << command;
        EXPECT_NE(answered.error.find("stopped unexpectedly"), std::string::npos) << answered.error;
        EXPECT_NE(answered.error.find("left unusable by an earlier failure"), std::string::npos);
    }
    // Each failure is recorded like a panic.
    EXPECT_TRUE(logged("PANIC on thread cmd-block-"));
    // last_panic keeps the most recent failure's text. Here that is the last command's message
    // about the unusable slot.
    const std::optional<std::string> panic = log::last_panic();
    ASSERT_TRUE(panic.has_value());
    EXPECT_NE(panic->find("left unusable by an earlier failure"), std::string::npos);
}

// A keyring whose every use throws, as a failing library call would.
class ThrowingStore final : public auth::CredentialStore {
public:
    // Throws for any service and account, so every command that opens the keyring fails the same
    // way.
    Result<std::unique_ptr<auth::CredentialItem>> open(const std::string&,
                                                       const std::string&) override {
        throw std::runtime_error("keyring library failure");
    }
};

// Shows how an exception thrown inside a command is turned into an answer, on either runtime.
TEST_F(Dispatcher, FailedBlockingWork) {
    ThrowingStore throwing;
    // credentials() returns *store, so from here on every command sees the throwing keyring.
    host.store = &throwing;
    // session_state never answers an error.
    const Answered state = call(host, "session_state");
    // session_state catches the failure and answers "offline" instead of an error.
    EXPECT_TRUE(state.ok);
    EXPECT_EQ(state.value, "offline");

    // A watch with one dive: the Garmin road reads it on the blocking pool, then
    // looks its dives up in the logbook on the task runtime.
    const std::string fit =
        testing::read_file(std::string(QVL_FIXTURES_DIR) + "/fit/discipline_cwt.fit");
    // An empty string means the fixture file could not be read. The test stops here, since the
    // watch would then hold no dive.
    ASSERT_FALSE(fit.empty());
    // Bus 1, address 5 is the device that the deviceId "garmin:1:5" below names.
    testing::FakeDevice& watch = *host.usb_bus.add(1, 5);
    // The tree GARMIN/ACTIVITY/a.fit is built from object handles 1, 2 and 10. Each entry names
    // its parent's handle.
    watch.add_folder(1, garmin::kRootParent, u"GARMIN");
    watch.add_folder(2, 1, u"ACTIVITY");
    watch.add_file(10, 2, u"a.fit", std::vector<uint8_t>(fit.begin(), fit.end()));
    struct Case {
        const char* command;
        json args;
        const char* thread;  // where the keyring threw
    };
    // The thread prefixes are the names CommandHost gives its two runtimes. They show which
    // runtime the exception escaped on.
    for (const Case& c : {Case{"ensure_session", json::object(), "cmd-block-"},
                          Case{"download_dives", {{"deviceId", "garmin:1:5"}}, "cmd-task-"}}) {
        const Answered answered = call(host, c.command, c.args);
        EXPECT_FALSE(answered.ok) << c.command;
        EXPECT_EQ(answered.error,
                  "the operation stopped unexpectedly (keyring library failure) — try again, or "
                  "restart the app if it keeps happening")
            << c.command;
        // find(...) == 0 means the recorded panic text begins with the prefix, which names the
        // thread where the keyring threw.
        EXPECT_EQ(log::last_panic().value_or("").find(std::string("PANIC on thread ") + c.thread),
                  0u)
            << c.command;
    }
}

// --- discover's scan time, through the fake radio -----------------------------

TEST_F(Dispatcher, DiscoverScansForTheGivenOrDefaultSeconds) {
    ::unsetenv("QVL_SKIP_BLE");
    // This test runs under the Dispatcher fixture, and the unsetenv before it makes sure discover
    // uses the fake radio. It takes at least 17 seconds: 1 + 8 + 8.
    auto radio = std::make_shared<ble::fake::FakeRadio>();
    radio->install();
    // A null scanSecs and an absent one both fall back to 8 seconds.
    for (const auto& [args, at_least] :
         {std::pair{json{{"scanSecs", 1}}, 1s}, std::pair{json{{"scanSecs", nullptr}}, 8s},
          std::pair{json::object(), 8s}}) {
        const auto started = std::chrono::steady_clock::now();
        const Answered answered = call(host, "discover", args);
        EXPECT_TRUE(answered.ok) << answered.error;
        EXPECT_GE(std::chrono::steady_clock::now() - started, at_least) << args.dump();
    }
    // Three scans mean one per call, including the two that used the default.
    EXPECT_EQ(radio->scans_started(), 3);
    // Uninstalling keeps the fake radio from reaching later tests.
    ble::fake::FakeRadio::uninstall();
}

// --- hostile arguments ----------------------------------------------------------

// `levels` arrays around the number 1, built without recursion.
template <class Json>
Json nested(size_t levels) {
    // Builds the value from the inside out: levels 0 gives 1, and levels 2 gives [[1]]. A loop is
    // used, so 100000 levels costs no stack depth while building.
    Json value = 1;
    for (size_t i = 0; i < levels; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// The limit is 16 levels. At 17 levels or more the call is refused before typing, even under a key
// no command reads. At exactly 16 levels the value passes the depth check and fails the ordinary
// u64 check.
TEST_F(Dispatcher, ArgumentsNestedTooDeepAreRefusedWithoutCopying) {
    const std::string too_deep = "nested more than 16 levels deep";
    // One value just past the limit, and one far past it, must give the same error.
    for (const size_t levels : {size_t{17}, size_t{100000}}) {
        json args = json::object();
        args["scanSecs"] = nested<json>(levels);
        EXPECT_EQ(call(host, "discover", args).error,
                  "invalid args `scanSecs` for command `discover`: " + too_deep);
        // Also under a key no command reads, and for a command answered at once.
        json extra = json::object();
        extra["x"] = nested<json>(levels);
        // app_version is answered at once, yet the depth check still runs on its arguments before
        // anything else.
        EXPECT_EQ(call(host, "app_version", extra).error,
                  "invalid args `x` for command `app_version`: " + too_deep);
    }
    json sixteen = json::object();
    sixteen["scanSecs"] = nested<json>(16);
    // Sixteen levels is the deepest allowed. It reaches the type check, and that check then
    // refuses an array.
    EXPECT_EQ(call(host, "discover", sixteen).error,
              "invalid args `scanSecs` for command `discover`: invalid type: sequence, expected "
              "u64");
    // Arguments that are no object count as none, however deep.
    EXPECT_TRUE(call(host, "app_version", nested<json>(100000)).ok);

    // The shell's reading of a page's message keeps arguments too deep, and
    // shallow ones whole, whatever sits around them.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Arrays 100000 deep sit in id, args.scanSecs and args.x.y. Parsing must keep the shallow note
    // whole, with its key order b before a.
    const nlohmann::ordered_json message = shell::parse_page_message(
        R"({"id":{"n":)" + deep + R"(,"m":1},"cmd":"discover","args":{"scanSecs":)" + deep +
        R"(,"note":{"b":[1,"two"],"a":null},"x":{"y":)" + deep + R"(,"z":2}}})");
    ASSERT_TRUE(message.is_object());
    EXPECT_EQ(message["args"]["note"].dump(), R"({"b":[1,"two"],"a":null})");
    // The ordered message arguments are converted to the plain json that call() takes.
    const json page_args(message["args"]);
    EXPECT_EQ(call(host, "discover", page_args).error,
              "invalid args `scanSecs` for command `discover`: " + too_deep);
    // too_deep_argument answers "scanSecs" here, even though x also nests too deep.
    EXPECT_EQ(shell::too_deep_argument(message["args"]), "scanSecs");
    // The message id is measured by the same predicate and limit as the arguments.
    EXPECT_TRUE(shell::nests_deeper_than(message["id"], shell::kDeepestArguments));
    // None of these calls reached a command body, so no event was sent.
    EXPECT_TRUE(host.events().empty());
}

// Invalid UTF-8 in a value of the wrong kind is handled as an ordinary argument error. The bytes
// are replaced in the echoed text, nothing is logged and no panic is recorded.
TEST_F(Dispatcher, WrongKindHoldingInvalidUtf8IsAnArgumentError) {
    // Clearing the ring lets the empty-buffer check see only this call's logging.
    log::testing::reset_ring();
    const Answered answered = call(host, "discover",
                                   {{"scanSecs",
                                     "a\xff\xfe"
                                     "b"}});
    EXPECT_EQ(answered.error,
              "invalid args `scanSecs` for command `discover`: invalid type: string "
              "\"a\xef\xbf\xbd\xef\xbf\xbd"
              "b\", expected u64");
    EXPECT_EQ(log::buffer(), "");
    EXPECT_FALSE(log::last_panic().has_value());
}

}  // namespace
}  // namespace qvl::test
