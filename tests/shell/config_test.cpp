// The application context, the asset table generated from the test asset
// folder, its script hashes and the command permissions.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "app_context.h"
#include "qvl_settings.h"
#include "shell/import_window.h"

namespace {

using namespace qvl::config;

// Reads the file as raw bytes; relative starts with a slash and is appended straight to the folder
// path. A file that cannot be opened reads as an empty vector.
std::vector<unsigned char> read_asset_file(const std::string& relative) {
    std::ifstream in(std::string(QVL_TEST_ASSETS) + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table must hold exactly the folder's two files, and each must decompress to the bytes on
// disk.
TEST(AssetTable, LooksUpEveryFileOfTheFolderByItsPath) {
    const AssetTable table(embedded_asset_data());
    const std::vector<std::string_view> keys = table.keys();
    EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()),
              (std::set<std::string_view>{"/import.html", "/import-logic.test.mjs"}));
    for (const std::string_view key : keys) {
        const auto plain = table.get(key);
        ASSERT_TRUE(plain) << key;
        EXPECT_EQ(*plain, read_asset_file(std::string(key))) << key;
    }
}

TEST(AssetTable, KeysFillTheSmallestTableWithoutCollisions) {
    const AssetTableData& data = embedded_asset_data();
    // Each entry must sit at the index its own hash chooses: with two slots, hash(key, seed) % 2
    // must equal its position, computed here as the pointer difference from the slot array.
    ASSERT_EQ(data.slots.size(), 2u);  // two files, one slot each
    for (const AssetEntry& entry : data.slots) {
        EXPECT_EQ(asset_key_hash(entry.key, data.seed) % data.slots.size(),
                  static_cast<size_t>(&entry - data.slots.data()));
    }
}

TEST(AssetTable, UnknownKeysGiveNothing) {
    const AssetTable table(embedded_asset_data());
    // These are near misses of a real key: missing or extra slashes, a different case, a different
    // extension, and the empty string. All must miss, so lookup uses the exact text.
    for (const char* key :
         {"/index.html", "/", "/import.htm", "import.html", "/import.html/", "/IMPORT.HTML", ""}) {
        EXPECT_FALSE(table.get(key)) << key;
    }
}

// The two results must be equal but live in different buffers. Changing one of them must not alter
// what a later lookup returns.
TEST(AssetTable, EachLookUpDecompressesIntoItsOwnBuffer) {
    const AssetTable table(embedded_asset_data());
    auto first = table.get("/import.html");
    auto second = table.get("/import.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());
    (*first)[0] ^= 0xFF;
    EXPECT_EQ(*table.get("/import.html"), *second);
}

TEST(AssetTable, DamagedStreamIsTreatedAsMissing) {
    static const unsigned char garbage[] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The four 0xFF bytes are not a valid compressed stream, so the entry must read as missing.
    // With a single slot every hash mod 1 is 0, so the key lands there whatever the seed.
    const AssetEntry slots[] = {{"/a.html", garbage, sizeof garbage, 10}};
    const AssetTable table(AssetTableData{0, slots, {}});
    EXPECT_FALSE(table.get("/a.html"));
}

TEST(AssetTable, ScriptModulesGetAHashInSourceForm) {
    const AssetTable table(embedded_asset_data());
    ASSERT_EQ(table.script_hashes().size(), 1u);
    const std::string_view hash = table.script_hashes()[0];
    // 53 characters is the 8 of "'sha256-", plus the 44 base64 characters of a 32-byte digest,
    // plus the closing quote.
    EXPECT_EQ(hash.size(), 53u);

    const std::vector<unsigned char> module = read_asset_file("/import-logic.test.mjs");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, module.data(), module.size());
    // Base64 of 32 bytes is 44 characters plus the terminator, which fits in 64.
    char base64[64];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(hash, "'sha256-" + std::string(base64) + "'");
    // Only the .mjs module gets a hash; the HTML page adds none.
    EXPECT_TRUE(table.page_hashes().empty());
}

TEST(AssetTable, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/import.html"), "text/html");
    EXPECT_EQ(content_type_for("/fonts/hanken-grotesk.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/import-logic.test.mjs"), "text/javascript");
}

TEST(AppContext, HoldsTheIdentityAndTheUpdaterSettings) {
    auto context = build_context(embedded_asset_data());
    ASSERT_TRUE(context) << context.message();
    EXPECT_EQ(context->config.product_name, "Quorvale Connector");
    EXPECT_EQ(context->config.version, "0.2.4");
    EXPECT_EQ(context->config.identifier, "quorvale.connector");
    EXPECT_EQ(context->config.page_folder, "ui");
    EXPECT_EQ(context->config.bundle_icons,
              (std::vector<std::string>{"icons/icon.icns", "icons/icon.png"}));
    EXPECT_FALSE(context->config.content_security_policy);

    // Comparing dump() strings checks the key order as well as the values.
    const nlohmann::ordered_json expected = {
        {"endpoints",
         {std::string(qvl::settings::kCloudBaseUrl) +
          "/storage/v1/object/public/connector-updates/latest.json"}},
        {"pubkey", qvl::settings::kUpdaterPubkey},
        {"windows", {{"installMode", "passive"}}}};
    EXPECT_EQ(context->config.plugins["updater"].dump(), expected.dump());

    const PackageInfo& package = context->package;
    EXPECT_EQ(package.name, "Quorvale Connector");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 2u);
    EXPECT_EQ(package.version.patch, 4u);
    EXPECT_TRUE(package.version.pre_release.empty());
    EXPECT_TRUE(package.version.build.empty());
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.package_name, "qvl-connector");

    // Order matters here: the shell script comes before the updater's.
    ASSERT_EQ(context->global_scripts.size(), 2u);
    EXPECT_EQ(context->global_scripts[0].owner, "shell");
    EXPECT_EQ(context->global_scripts[1].owner, "updater");
    EXPECT_TRUE(context->assets->get("/import.html"));
}

TEST(AppContext, WindowIconIsRawRgbaOfTheMark) {
    const RgbaImage icon = default_window_icon();
    EXPECT_EQ(icon.width, 1024);
    EXPECT_EQ(icon.height, 1024);
    // 1024 × 1024 pixels × 4 bytes of RGBA makes 4194304 bytes.
    ASSERT_EQ(icon.pixels.size(), 4194304u);
    // The corner lies outside the rounded square; the bottom centre is the wave (#29B6D8).
    EXPECT_EQ(icon.pixels[3], 0);
    // Row 1000, column 512: (1024000 + 512) × 4 = 4098048.
    const size_t bottom_centre = (1000u * 1024u + 512u) * 4u;
    EXPECT_EQ(icon.pixels[bottom_centre], 0x29);
    EXPECT_EQ(icon.pixels[bottom_centre + 1], 0xB6);
    EXPECT_EQ(icon.pixels[bottom_centre + 2], 0xD8);
    EXPECT_EQ(icon.pixels[bottom_centre + 3], 0xFF);

    const auto png = status_bar_icon_png();
    ASSERT_GT(png.size(), 24u);
    // Bytes 1 to 3 of the PNG signature spell "PNG". IHDR then holds width and height as
    // big-endian 32-bit values at bytes 16 to 23, so bytes 19 and 23 are their low bytes.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(png[19], 44);  // width in the IHDR chunk
    EXPECT_EQ(png[23], 44);  // height
}

TEST(CommandAllowList, GrantsTheNinetySixDefaultCommandsToEveryLocalWindow) {
    const CommandAllowList list = build_allow_list(permission_data());
    // Each allowed key has a single grant for window "*", which is why a window created later is
    // admitted too.
    EXPECT_EQ(list.allowed.size(), 96u);
    EXPECT_TRUE(list.denied.empty());
    EXPECT_FALSE(list.check_app_commands);
    std::map<std::string, int> per_plugin;
    for (const auto& [key, grants] : list.allowed) {
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"*"});
        EXPECT_TRUE(grants[0].webview_patterns.empty());
        EXPECT_EQ(grants[0].context, ExecutionContext::local);
        // Keys have the form "plugin:NAME|command", and skipping the 7 characters of "plugin:"
        // leaves NAME: "plugin:window|title" gives "window". The counts below add up to 96.
        ++per_plugin[key.substr(7, key.find('|') - 7)];
    }
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 12},
                                                      {"updater", 4},
                                                      {"webview", 4},
                                                      {"window", 28}}));
}

TEST(CommandAllowList, AdmitsByKeyWindowAndOrigin) {
    const CommandAllowList list = build_allow_list(permission_data());
    struct Case {
        const char* key;
        const char* window;
        ExecutionContext origin;
        bool admitted;
    };
    // A remote origin is refused even for an allowed command. Keys are matched case-sensitively,
    // and commands outside the list, including a key without the plugin prefix, are refused.
    const Case cases[] = {
        {"plugin:event|listen", "import", ExecutionContext::local, true},
        {"plugin:event|listen", "a-window-made-later", ExecutionContext::local, true},
        {"plugin:event|listen", "import", ExecutionContext::remote, false},
        {"plugin:window|title", "import", ExecutionContext::local, true},
        {"plugin:window|set_title", "import", ExecutionContext::local, false},
        {"plugin:window|close", "import", ExecutionContext::local, false},
        {"plugin:app|app_hide", "import", ExecutionContext::local, false},
        {"plugin:event|Listen", "import", ExecutionContext::local, false},
        {"sign_in", "import", ExecutionContext::local, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(admits(list, c.key, c.window, c.origin), c.admitted) << c.key << " " << c.window;
    }
}

}  // namespace

namespace qvl::config {
namespace {

TEST(ImportWindow, FirstPaintIsThePagesOwnBackground) {
    std::ifstream in(QVL_IMPORT_PAGE);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch found;
    // The first --bg declaration found is taken, and its hex is compared as text, so the letter
    // case must match the constant as well.
    ASSERT_TRUE(std::regex_search(page, found, std::regex(R"(--bg:\s*(#[0-9a-fA-F]{6})\s*;)")));
    EXPECT_EQ(found[1].str(), shell::kImportPageBackground);
}

}  // namespace
}  // namespace qvl::config
