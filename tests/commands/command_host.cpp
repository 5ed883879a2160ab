/*
 * Runs commands for tests and records what they do. The host's browser launcher follows only
 * sign-in URLs, events are kept under a mutex, and sign_in_directly stores a session built from
 * the fake cloud's token reply without any browser. call dispatches a command and blocks on a
 * promise that the command's answer callback fulfils.
 */
#include "commands/command_host.h"

#include <future>

#include "auth/session.h"
#include "log/log.h"

namespace qvl::test {

CommandHost::CommandHost()
    : browser([this](const std::string& url, fake::BrowserLauncher& b) {
          // Only the sign-in goes anywhere; website and mail addresses are just recorded.
          if (browser_follows_sign_in && url.starts_with(cloud_server.url())) {
              fake::BrowserLauncher::follow_sign_in(url, b);
          }
      }) {}

CommandHost::~CommandHost() {
    // Both task queues are shut down, then the browser launcher is awaited until idle, before the
    // members go away.
    tasks_.shutdown();
    blocking_.shutdown();
    browser.wait_idle();
}

void CommandHost::emit(std::string_view event, const Json& payload) {
    std::lock_guard lock(events_mutex_);
    events_.push_back({std::string(event), payload});
}

std::vector<Event> CommandHost::events(const std::string& name) const {
    std::lock_guard lock(events_mutex_);
    std::vector<Event> matching;
    for (const Event& event : events_) {
        // An empty name matches every event; copies are returned so callers read them without
        // holding the lock.
        if (name.empty() || event.name == name) matching.push_back(event);
    }
    return matching;
}

auth::StoredSession CommandHost::sign_in_directly() {
    Result<auth::StoredSession> session = auth::session_from_tokens(cloud_server.token_reply());
    EXPECT_TRUE(session.ok()) << session.message();
    // On failure the test is marked failed and an empty session is returned.
    if (!session) return {};
    EXPECT_TRUE(auth::store_session(*store, *session).ok());
    return *session;
}

Answered call(commands::Host& host, const std::string& name, const nlohmann::json& args,
              std::chrono::seconds limit) {
    // Promise and answer are shared pointers, so the callback stays valid even if this call has
    // already returned after timing out.
    auto promise = std::make_shared<std::promise<Answered>>();
    std::future<Answered> settled = promise->get_future();
    auto answer = std::make_shared<commands::Answer>([promise](Result<Json> outcome) {
        Answered answered;
        answered.ok = outcome.ok();
        if (outcome) {
            answered.value = std::move(outcome).value();
        } else {
            answered.error = outcome.message();
        }
        promise->set_value(std::move(answered));
    });
    // dispatch returning false means no command has that name, and a not-found error is returned
    // at once.
    if (!commands::dispatch(host, name, args, answer)) {
        return Answered{false, nullptr, "Command " + name + " not found"};
    }
    // Waits at most limit; a command that never answers fails the test and returns a no-answer
    // error.
    if (settled.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << name << " was not answered within " << limit.count() << " s";
        return Answered{false, nullptr, "no answer"};
    }
    return settled.get();
}

bool logged(const std::string& text) {
    return log::buffer().find(text) != std::string::npos;
}

}  // namespace qvl::test
