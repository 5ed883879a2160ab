/*
 * Tests session handling: the seven-field stored text and its parser, building a session from a
 * token reply, keeping it in a credential store, and check_session_at. That function answers
 * SignedOut, Valid, Expired or Offline, and refreshes through the fake's token endpoint once the
 * stored expiry is reached. Clocked tests pass "now" explicitly so expiry comparisons are exact.
 * SessionCheckTest stores sessions built from tokens the fake issued, so the fake accepts their
 * refresh tokens.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_cloud.h"
#include "memory_store.h"

namespace qvl::auth {
namespace {

using fake::FakeCloud;
using fake::MemoryStore;
using fake::Reply;
using Kind = SessionCheck::Kind;

// The fields are access token, refresh token, expires_at, email, user id, avatar URL and full
// name, in the order session_json writes them.
StoredSession sample_session() {
    return {"acc", "ref", 1700000000, "a@b.c", "u1", "https://a/p.png", "Al Diver"};
}

TEST(StoredSessionText, WritesSevenKeysCompactInFieldOrder) {
    EXPECT_EQ(session_json(sample_session()),
              R"({"access_token":"acc","refresh_token":"ref","expires_at":1700000000,)"
              R"("email":"a@b.c","user_id":"u1","avatar_url":"https://a/p.png",)"
              R"("full_name":"Al Diver"})");
    // Parsing the written text gives back an equal session.
    const Result<StoredSession> back = parse_stored_session(session_json(sample_session()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, sample_session());
}

TEST(StoredSessionText, ReadsTheAcceptedForms) {
    const StoredSession without_profile{"acc", "ref", 5, "a@b.c", "u1", "", ""};
    // Object keys may come in any order, unknown keys are ignored and the two profile keys are
    // optional. The array form takes five to seven items. Surrounding whitespace and the full
    // int64 range of expires_at are accepted.
    const struct {
        const char* text;
        StoredSession expected;
    } cases[] = {
        {R"({"user_id":"u1","email":"a@b.c","expires_at":5,"refresh_token":"ref","access_token":"acc"})",
         without_profile},
        {R"({"access_token":"acc","refresh_token":"ref","expires_at":5,"email":"a@b.c","user_id":"u1","extra":[1,{"x":null}]})",
         without_profile},
        {R"(["acc","ref",5,"a@b.c","u1"])", without_profile},
        {R"(["acc","ref",5,"a@b.c","u1","pic"])", {"acc", "ref", 5, "a@b.c", "u1", "pic", ""}},
        {" \t\r\n[\"acc\",\"ref\",-9223372036854775808,\"a@b.c\",\"u1\",\"pic\",\"Al\"] \n",
         {"acc", "ref", INT64_MIN, "a@b.c", "u1", "pic", "Al"}},
        {R"({"access_token":"acc","refresh_token":"ref","expires_at":9223372036854775807,"email":"","user_id":""})",
         {"acc", "ref", INT64_MAX, "", "", "", ""}},
    };
    for (const auto& c : cases) {
        const Result<StoredSession> read = parse_stored_session(c.text);
        ASSERT_TRUE(read.ok()) << c.text;
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(StoredSessionText, RejectsMalformedText) {
    // Rejected cases are: a fractional or string expiry, a duplicate key (known or unknown), a
    // missing user_id, null in place of a string, an expiry of 2^63, trailing text, arrays of four
    // or eight items, a number in a string slot, a bare string and empty text.
    const char* cases[] = {
        R"({"access_token":"acc","refresh_token":"ref","expires_at":5.0,"email":"a","user_id":"u"})",
        R"({"access_token":"acc","access_token":"acc","refresh_token":"ref","expires_at":5,"email":"a","user_id":"u"})",
        R"({"access_token":"acc","refresh_token":"ref","expires_at":5,"email":"a","user_id":"u","x":1,"x":2})",
        R"({"access_token":"acc","refresh_token":"ref","expires_at":5,"email":"a"})",
        R"({"access_token":"acc","refresh_token":"ref","expires_at":5,"email":null,"user_id":"u"})",
        R"({"access_token":"acc","refresh_token":"ref","expires_at":5,"email":"a","user_id":"u","full_name":null})",
        R"({"access_token":"acc","refresh_token":"ref","expires_at":9223372036854775808,"email":"a","user_id":"u"})",
        R"({"access_token":"acc","refresh_token":"ref","expires_at":"5","email":"a","user_id":"u"})",
        R"({"access_token":"acc","refresh_token":"ref","expires_at":5,"email":"a","user_id":"u"} x)",
        R"(["acc","ref",5,"a"])",
        R"(["acc","ref",5,"a","u","p","n","more"])",
        R"(["acc","ref",5,"a",7])",
        R"("acc")",
        "",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_stored_session(text).ok()) << text;
}

TEST(SessionFromTokens, BuildsTheSessionFromATokenReply) {
    const nlohmann::json reply = nlohmann::json::parse(R"({
        "access_token": "A", "refresh_token": "R", "expires_in": 600,
        "user": {"id": "u9", "email": "e@x.y",
                 "user_metadata": {"avatar_url": null, "picture": "pic", "name": "Nom"}}})");
    // 1000 + 600 - 60 = 1540, so 60 s are taken off the lifetime. avatar_url is null, so picture
    // gives the avatar, and name gives the full name.
    const Result<StoredSession> session = session_from_tokens_at(reply, 1000);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(*session, (StoredSession{"A", "R", 1540, "e@x.y", "u9", "pic", "Nom"}));
}

TEST(SessionFromTokens, ExpiresInFallsBackToAnHour) {
    // Fractional, string, null, beyond-int64 and exponent forms are all refused as expires_in, so
    // 3600 is used: 1000 + 3600 - 60 = 4540.
    for (const char* expires_in : {"3600.0", "\"60\"", "null", "18446744073709551615", "1e3"}) {
        const auto reply = nlohmann::json::parse(
            std::string(R"({"access_token":"A","refresh_token":"R","expires_in":)") + expires_in +
            "}");
        const Result<StoredSession> session = session_from_tokens_at(reply, 1000);
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session->expires_at, 1000 + 3540) << expires_in;
    }
    const Result<StoredSession> bare =
        session_from_tokens_at(nlohmann::json{{"access_token", "A"}, {"refresh_token", "R"}}, 0);
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->expires_at, 3540);  // a clock before 1970 reads as 0
    EXPECT_EQ(*bare, (StoredSession{"A", "R", 3540, "", "", "", ""}));
}

TEST(SessionFromTokens, HugeExpiresInDoesNotOverflow) {
    const auto reply =
        nlohmann::json{{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", INT64_MAX}};
    const Result<StoredSession> session = session_from_tokens_at(reply, 2000000000);
    ASSERT_TRUE(session.ok());
    // 2000000000 + INT64_MAX is capped at INT64_MAX, and then the 60 s margin is taken off.
    EXPECT_EQ(session->expires_at, INT64_MAX - 60);  // saturated, then the margin
}

TEST(SessionFromTokens, RequiresBothTokensAsText) {
    EXPECT_EQ(session_from_tokens(nlohmann::json::object()).message(),
              "no access_token in auth response");
    EXPECT_EQ(
        session_from_tokens(nlohmann::json{{"access_token", "A"}, {"refresh_token", 5}}).message(),
        "no refresh_token in auth response");
    // A reply that is not an object is reported as missing its access token.
    EXPECT_EQ(session_from_tokens(nlohmann::json::array()).message(),
              "no access_token in auth response");
}

TEST(SessionStore, StoresReadsAndSignsOut) {
    MemoryStore store;
    EXPECT_FALSE(stored_session(store).has_value());
    ASSERT_TRUE(store_session(store, sample_session()).ok());
    EXPECT_EQ(store.session_text(), session_json(sample_session()));
    EXPECT_EQ(stored_session(store), sample_session());
    sign_out(store);
    EXPECT_FALSE(store.session_text().has_value());
    sign_out(store);  // nothing left to delete: quiet
}

TEST(SessionStore, ReportsAnUnreachableOrFailingStore) {
    MemoryStore store;
    store.set_available(false);
    // While unreachable, storing fails with its own message, reading yields no session and
    // sign_out raises nothing.
    EXPECT_EQ(store_session(store, sample_session()).message(), "keychain unavailable");
    EXPECT_FALSE(stored_session(store).has_value());
    sign_out(store);
    store.set_available(true);
    // A store that opens but refuses writes gives a different message from an unreachable one.
    store.set_read_only(true);
    EXPECT_EQ(store_session(store, sample_session()).message(),
              "could not write session to keychain");
}

TEST(SessionStore, UnreadableItemCountsAsSignedOutAndStays) {
    MemoryStore store;
    // Unparsable text counts as signed out, and neither reading nor checking removes it.
    store.put_session_text("not a session");
    EXPECT_FALSE(stored_session(store).has_value());
    EXPECT_EQ(check_session(FakeCloud().config(), store).kind, Kind::SignedOut);
    EXPECT_EQ(store.session_text(), "not a session");
}

class SessionCheckTest : public ::testing::Test {
protected:
    static constexpr int64_t kNow = 1700000000;  // in the past, so access_token refreshes too

    // Stores a session from a fresh token pair of the fake, expiring at `expires_at`.
    StoredSession store_issued(int64_t expires_at) {
        // The refresh token comes from the fake, so a later refresh is accepted. Only the expiry
        // is overwritten.
        Result<StoredSession> session = session_from_tokens(cloud.token_reply());
        EXPECT_TRUE(session.ok());
        session->expires_at = expires_at;
        EXPECT_TRUE(store_session(store, *session).ok());
        return *session;
    }

    FakeCloud cloud;
    MemoryStore store;
};

TEST_F(SessionCheckTest, SignedOutWithoutAStoredSession) {
    const SessionCheck check = check_session_at(cloud.config(), store, kNow);
    EXPECT_EQ(check.kind, Kind::SignedOut);
    EXPECT_FALSE(check.session.has_value());
    EXPECT_EQ(access_token(cloud.config(), store).message(), "sign in to continue");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SessionCheckTest, ValidBeforeExpiryWithoutARequest) {
    // An expiry one second after now is still valid and needs no request. Together with the next
    // test, that puts the refresh point at expires_at <= now.
    const StoredSession stored = store_issued(kNow + 1);
    const SessionCheck check = check_session_at(cloud.config(), store, kNow);
    EXPECT_EQ(check.kind, Kind::Valid);
    EXPECT_EQ(check.session, stored);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SessionCheckTest, RefreshesAtTheExpiryMomentAndMerges) {
    const StoredSession stored = store_issued(kNow);
    const SessionCheck check = check_session_at(cloud.config(), store, kNow);
    ASSERT_EQ(check.kind, Kind::Valid);

    const auto refreshes = cloud.requests("/auth/v1/token");
    ASSERT_EQ(refreshes.size(), 1u);
    // The refresh sends grant_type in the query, the anon key but no Authorization header, and the
    // refresh token as the JSON body.
    EXPECT_EQ(refreshes[0].target, "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(refreshes[0].header("apikey"), FakeCloud::kAnonKey);
    EXPECT_EQ(refreshes[0].header("Authorization"), "");
    EXPECT_EQ(refreshes[0].body, R"({"refresh_token":")" + stored.refresh_token + "\"}");

    StoredSession expected = stored;
    expected.access_token = check.session->access_token;
    expected.refresh_token = check.session->refresh_token;
    // The fake's reply gives kNow + 3600 - 60. Email, id and profile fields stay as stored.
    expected.expires_at = kNow + 3540;
    EXPECT_NE(expected.access_token, stored.access_token);
    EXPECT_EQ(check.session, expected);
    EXPECT_EQ(stored_session(store), expected);
}

TEST_F(SessionCheckTest, RefreshWithoutEmailKeepsTheStoredProfile) {
    StoredSession stored = store_issued(kNow - 10);
    // An empty email makes the refresh update only the tokens and the expiry, to kNow + 100 - 60 =
    // kNow + 40. The reply's id and name are ignored.
    cloud.script("POST", "/auth/v1/token", [](const fake::Recorded&) {
        return Reply::json(
            {{"access_token", "new-a"},
             {"refresh_token", "new-r"},
             {"expires_in", 100},
             {"user",
              {{"id", "other"}, {"email", ""}, {"user_metadata", {{"full_name", "Other Name"}}}}}});
    });
    const SessionCheck check = check_session_at(cloud.config(), store, kNow);
    ASSERT_EQ(check.kind, Kind::Valid);
    stored.access_token = "new-a";
    stored.refresh_token = "new-r";
    stored.expires_at = kNow + 40;
    EXPECT_EQ(check.session, stored);
}

TEST_F(SessionCheckTest, RefreshWithEmailReplacesEmailAndIdOnly) {
    StoredSession stored = store_issued(kNow - 10);
    cloud.script("POST", "/auth/v1/token", [](const fake::Recorded&) {
        // With an email present, the email and user id are taken from the reply, and the avatar
        // and name stay as stored.
        return Reply::json({{"access_token", "new-a"},
                            {"refresh_token", "new-r"},
                            {"user",
                             {{"id", "u2"},
                              {"email", "new@x.y"},
                              {"user_metadata", {{"full_name", "New"}, {"picture", "p"}}}}}});
    });
    const SessionCheck check = check_session_at(cloud.config(), store, kNow);
    ASSERT_EQ(check.kind, Kind::Valid);
    EXPECT_EQ(check.session->email, "new@x.y");
    EXPECT_EQ(check.session->user_id, "u2");
    EXPECT_EQ(check.session->full_name, stored.full_name);
    EXPECT_EQ(check.session->avatar_url, stored.avatar_url);
}

TEST_F(SessionCheckTest, ClassifiesRefreshFailures) {
    // A 401, an empty object or a 500 means Expired. A body that is not JSON means Offline. In
    // every case the stored session is kept. access_token uses the real clock, and the stored kNow
    // is already past, so it refreshes against the same scripted reply.
    const struct {
        Reply reply;
        Kind expected;
        const char* message;
    } cases[] = {
        {Reply::json({{"error", "invalid_grant"}}, 401), Kind::Expired,
         "your session ended — sign in again"},
        {Reply{200, "<html>captive portal</html>", "text/html", {}}, Kind::Offline,
         "could not reach quorvale — check your connection"},
        {Reply::json(nlohmann::ordered_json::object()), Kind::Expired,
         "your session ended — sign in again"},
        {Reply{500, "{}", "application/json", {}}, Kind::Expired,
         "your session ended — sign in again"},
    };
    for (const auto& c : cases) {
        // Each case stores a fresh issued session, replacing the one before.
        const StoredSession stored = store_issued(kNow);
        cloud.script("POST", "/auth/v1/token", [&](const fake::Recorded&) { return c.reply; });
        const SessionCheck check = check_session_at(cloud.config(), store, kNow);
        EXPECT_EQ(check.kind, c.expected) << c.reply.body;
        EXPECT_FALSE(check.session.has_value());
        EXPECT_EQ(stored_session(store), stored) << "the stored session stays";
        EXPECT_EQ(access_token(cloud.config(), store).message(), c.message);
    }
}

TEST_F(SessionCheckTest, NoReplyIsOffline) {
    const StoredSession stored = store_issued(kNow);
    auth::CloudConfig config = cloud.config();
    config.cloud_base_url = "http://127.0.0.1:1";  // nothing listens there
    EXPECT_EQ(check_session_at(config, store, kNow).kind, Kind::Offline);
    EXPECT_EQ(stored_session(store), stored);
}

// The refresh is abandoned after about 15 s, not after the 2 s stall limit of config(). The bounds
// allow for slack.
TEST_F(SessionCheckTest, SilentTokenEndpointIsOfflineAfterFifteenSeconds) {
    const StoredSession stored = store_issued(kNow);
    cloud.script("POST", "/auth/v1/token", cloud.silent());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(check_session_at(cloud.config(), store, kNow).kind, Kind::Offline);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(14500));
    EXPECT_LT(waited, std::chrono::seconds(25));
    EXPECT_EQ(stored_session(store), stored);
}

TEST_F(SessionCheckTest, ClockBefore1970ReadsAsZero) {
    // An expiry of 1 is after a "now" of 0, so the session is valid with no request.
    store_issued(1);
    EXPECT_EQ(check_session_at(cloud.config(), store, 0).kind, Kind::Valid);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SessionCheckTest, FailedStoreAfterRefreshStillAnswersTheNewTokens) {
    const StoredSession stored = store_issued(kNow);
    // A refresh succeeds even when the store cannot be written. The new tokens are answered, and
    // the store still holds the old session.
    store.set_read_only(true);
    const SessionCheck check = check_session_at(cloud.config(), store, kNow);
    ASSERT_EQ(check.kind, Kind::Valid);
    EXPECT_NE(check.session->access_token, stored.access_token);
    EXPECT_EQ(stored_session(store), stored);
}

TEST_F(SessionCheckTest, AccessTokenAnswersAUsableSession) {
    // access_token reads the real clock, and the expiry is 600 s ahead, so no refresh happens and
    // the stored session comes back unchanged.
    const StoredSession stored = store_issued(unix_now() + 600);
    const Result<StoredSession> session = access_token(cloud.config(), store);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(*session, stored);
}

}  // namespace
}  // namespace qvl::auth
