// The release feed: which release is offered, and how the feed is fetched.
#include <gtest/gtest.h>

#include "updater/https_get.h"
#include "updater/release_feed.h"
#include "updater/support/https_server.h"
#include "updater/support/scratch.h"
#include "updater/updater.h"

namespace qvl::updater {
namespace {

using nlohmann::json;
using testing::ScratchDir;
using testing::TestHttpsServer;

// The version every feed is compared with; the literal is a valid semantic version, so the
// dereference always has a value.
const SemVer kRunning = *parse_semver("0.2.4");

// `version` is a json, so tests can also pass a number. The windows-x86_64 entry is null and the
// linux-x86_64 entry carries a url and a signature.
json feed_with_version(json version) {
    return json{
        {"version", std::move(version)},
        {"platforms",
         {{"linux-x86_64", {{"url", "https://example.test/a.tar.gz"}, {"signature", "c2ln"}}},
          {"windows-x86_64", nullptr}}}};
}

TEST(ReleaseFeed, OffersOnlyANewerVersion) {
    // Build metadata does not change precedence, and a pre-release sorts below its release, so
    // "0.2.4+rebuild" and "0.2.4-rc.1" are not newer than 0.2.4.
    for (const char* version : {"0.2.4", "0.2.3", "0.1.99", "0.2.4+rebuild", "0.2.4-rc.1"}) {
        const auto release = newer_release(feed_with_version(version), kRunning, "linux-x86_64");
        // The outer result succeeds whenever the feed is usable; the inner optional is empty when
        // nothing newer is offered.
        ASSERT_TRUE(release) << version << ": " << release.message();
        EXPECT_FALSE(release->has_value()) << version;
    }
    const auto release = newer_release(feed_with_version("0.2.5"), kRunning, "linux-x86_64");
    ASSERT_TRUE(release && release->has_value());
    EXPECT_EQ((*release)->version, "0.2.5");
    EXPECT_EQ((*release)->url, "https://example.test/a.tar.gz");
    EXPECT_EQ((*release)->signature, "c2ln");
}

TEST(ReleaseFeed, RefusesFeedsWithoutAUsableRelease) {
    // Each of these three feeds offers a newer version, but this system's entry is missing, null
    // or lacks a signature.
    json no_entry = feed_with_version("0.3.0");
    no_entry["platforms"].erase("linux-x86_64");
    json null_entry = feed_with_version("0.3.0");
    null_entry["platforms"]["linux-x86_64"] = nullptr;
    json no_signature = feed_with_version("0.3.0");
    no_signature["platforms"]["linux-x86_64"].erase("signature");
    struct Case {
        json feed;
        std::string message;
    };
    // A missing entry and a null entry both mean there is no update for this system. An entry
    // without a signature, or "platforms" that is not an object, reports the missing download
    // instead.
    const Case cases[] = {
        {json::array(), "the release feed has no version"},
        {feed_with_version(25), "the release feed has no version"},
        {feed_with_version("latest"),
         "the release feed's version is not a semantic version: latest"},
        {no_entry, "no update is available for this system"},
        {null_entry, "no update is available for this system"},
        {no_signature, "the release feed has no download for linux-x86_64"},
        {json{{"version", "0.3.0"}, {"platforms", "linux"}},
         "the release feed has no download for linux-x86_64"},
    };
    for (const Case& c : cases) {
        const auto release = newer_release(c.feed, kRunning, "linux-x86_64");
        ASSERT_FALSE(release) << c.feed.dump();
        EXPECT_EQ(release.message(), c.message);
    }
}

// The defaults have exactly one endpoint, release_feed_url(), running version 0.2.4 and a public
// key text of 152 characters, and obtain_updater accepts them.
TEST(UpdaterSettings, DefaultsAreThoseOfThisBuild) {
    const Settings settings = default_settings();
    ASSERT_EQ(settings.endpoints.size(), 1u);
    EXPECT_TRUE(settings.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(
        settings.endpoints[0].ends_with("/storage/v1/object/public/connector-updates/latest.json"));
    EXPECT_EQ(settings.endpoints[0], release_feed_url());
    EXPECT_EQ(settings.current_version, "0.2.4");
    EXPECT_EQ(settings.pubkey.size(), 152u);
    const auto updater = obtain_updater(settings);
    EXPECT_TRUE(updater) << updater.message();
}

TEST(UpdaterSettings, UnusableSettingsAreRefused) {
    const Settings good = default_settings();
    struct Case {
        Settings settings;
        std::string message;
    };
    // Every case starts from the good defaults and breaks one field below, so each message can
    // only come from that field.
    Case cases[] = {{good, "the updater has no release feed configured"},
                    {good, "the release feed address must be an https address: http://x/f.json"},
                    {good, "the running version is not a semantic version: 0.2"},
                    {good, "the release-signing public key is not a minisign public key"}};
    cases[0].settings.endpoints.clear();
    cases[1].settings.endpoints = {"http://x/f.json"};
    cases[2].settings.current_version = "0.2";
    cases[3].settings.pubkey = "bm90IGEga2V5";
    for (const Case& c : cases) {
        const auto updater = obtain_updater(c.settings);
        ASSERT_FALSE(updater) << c.message;
        EXPECT_EQ(updater.message(), c.message);
    }
}

// Holds a local HTTPS server whose certificate authority file lies in the scratch folder.
// settings_for points the defaults at one path on that server and trusts that authority.
class FeedServerTest : public ::testing::Test {
protected:
    Settings settings_for(const std::string& path) const {
        Settings settings = default_settings();
        settings.endpoints = {server_.url(path)};
        settings.ca_file = server_.ca_file().string();
        return settings;
    }

    // Declared before server_, because members are built in declaration order and the server needs
    // the scratch path.
    ScratchDir scratch_;
    TestHttpsServer server_{scratch_.path()};
};

// check_update answers the new version text, or empty text when the feed offers nothing newer than
// 0.2.4.
TEST_F(FeedServerTest, CheckUpdateAnswersTheNewVersionOrEmptyText) {
    server_.serve("/newer.json", feed_with_version("0.2.5").dump());
    server_.serve("/same.json", feed_with_version("0.2.4").dump());
    server_.serve("/older.json", feed_with_version("0.1.0").dump());
    struct Case {
        const char* path;
        json answer;
    };
    for (const Case& c :
         {Case{"/newer.json", "0.2.5"}, Case{"/same.json", ""}, Case{"/older.json", ""}}) {
        const auto answer = check_update(settings_for(c.path));
        ASSERT_TRUE(answer) << c.path << ": " << answer.message();
        EXPECT_EQ(*answer, c.answer) << c.path;
    }
    const auto headers = server_.last_request("/newer.json");
    ASSERT_TRUE(headers);
    // The User-Agent carries the running version taken from the settings.
    EXPECT_EQ(headers->find("User-Agent")->second, "Quorvale-Connector-Updater/0.2.4");
}

TEST_F(FeedServerTest, CheckUpdateReportsAFeedThatCannotBeRead) {
    server_.serve("/broken.json", "{\"version\": ");
    // /missing.json is never served, so the server answers 404 for it.
    server_.serve("/gone.json", "", 503);
    struct Case {
        const char* path;
        std::string message;
    };
    for (const Case& c : {Case{"/broken.json", "the release feed is not valid JSON"},
                          Case{"/gone.json",
                               "the release feed cannot be fetched: the server answered 503 "
                               "Service Unavailable"},
                          Case{"/missing.json",
                               "the release feed cannot be fetched: the server answered 404 "
                               "Not Found"}}) {
        const auto answer = check_update(settings_for(c.path));
        ASSERT_FALSE(answer) << c.path;
        EXPECT_EQ(answer.message(), c.message);
    }
}

// Being newer is not enough: without a linux-x86_64 entry, check_update fails instead of answering
// empty text.
TEST_F(FeedServerTest, ANewerReleaseForOtherSystemsOnlyIsNoUpdateForThisOne) {
    json feed = feed_with_version("0.3.0");
    feed["platforms"].erase("linux-x86_64");
    server_.serve("/others.json", feed.dump());
    const auto answer = check_update(settings_for("/others.json"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.message(), "no update is available for this system");
}

// The endpoints are tried in order. The first answers 404, so the version comes from the second.
TEST_F(FeedServerTest, LaterEndpointsAreTriedWhenOneFails) {
    server_.serve("/feed.json", feed_with_version("1.0.0").dump());
    Settings settings = settings_for("/missing.json");
    settings.endpoints.push_back(server_.url("/feed.json"));
    const auto answer = check_update(settings);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(*answer, "1.0.0");
}

// Calls https_get directly: only the server's own authority file makes the first request succeed.
TEST_F(FeedServerTest, CertificatesAndHostNamesAreVerified) {
    server_.serve("/feed.json", "{}");
    HttpsOptions trusting;
    trusting.ca_file = server_.ca_file().string();
    const auto good = https_get(server_.url("/feed.json"), trusting);
    ASSERT_TRUE(good) << good.message();
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(good->body, "{}");

    // The system's trust store does not know the test certificate.
    EXPECT_FALSE(https_get(server_.url("/feed.json"), HttpsOptions{}));

    // A trusted certificate made out to another name.
    ScratchDir other_folder;
    // This server's certificate is made out to updates.example.test, while its URL names the
    // server's own address, so the name check fails even though the authority is trusted.
    TestHttpsServer misnamed(other_folder.path(), "DNS:updates.example.test");
    misnamed.serve("/feed.json", "{}");
    HttpsOptions trusting_misnamed;
    trusting_misnamed.ca_file = misnamed.ca_file().string();
    EXPECT_FALSE(https_get(misnamed.url("/feed.json"), trusting_misnamed));

    // Refused because of its scheme; port 1 is never contacted.
    const auto plain = https_get("http://127.0.0.1:1/feed.json", trusting);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.message(), "only https addresses are allowed: http://127.0.0.1:1/feed.json");
}

TEST_F(FeedServerTest, AServerThatStopsAnsweringIsGivenUp) {
    // The stalled path is never answered, and the one-second limit makes https_get give up with a
    // message containing "too slow". The default limit is 60 seconds.
    server_.stall("/stalled.json");
    HttpsOptions options;
    options.ca_file = server_.ca_file().string();
    options.stall_time_limit = std::chrono::seconds(1);
    const auto reply = https_get(server_.url("/stalled.json"), options);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.message().find("too slow"), std::string::npos) << reply.message();
    EXPECT_EQ(HttpsOptions{}.stall_time_limit, std::chrono::seconds(60));
}

}  // namespace
}  // namespace qvl::updater
