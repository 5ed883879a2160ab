/*
 * Builds the standalone HTML page that the browser shows at the end of sign-in, choosing one of
 * two fixed outcomes by a single flag. The page carries its style and logo inline, so showing it
 * needs no further request.
 */
#include <string>

#include "auth/sign_in.h"

namespace qvl::auth {
namespace {

// The three texts that differ between the two pages; `heading` is used twice, in the title and in
// the h1, and `colour` fills the bar under the message.
struct Outcome {
    const char* heading;
    const char* colour;
    const char* message;
};

constexpr Outcome kSignedIn = {
    "You're signed in", "#29B6D8",
    "Close this tab and go back to the connector — your dives are waiting."};
constexpr Outcome kFailed = {
    "That didn't work", "#f87171",
    "Something went wrong signing you in. Close this tab and try again from the connector."};

// The adjacent raw-string pieces join into one literal at compile time; the gradient and clip ids
// it defines are referred to only inside this same markup.
constexpr const char* kLogo =
    R"svg(<svg class="logo" width="54" height="54" viewBox="0 0 64 64" aria-hidden="true" focusable="false">)svg"
    R"svg(<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">)svg"
    R"svg(<stop offset="0" stop-color="#123549"/><stop offset="1" stop-color="#091723"/>)svg"
    R"svg(</linearGradient><clipPath id="c"><rect width="64" height="64" rx="14"/></clipPath></defs>)svg"
    R"svg(<rect width="64" height="64" rx="14" fill="url(#g)"/>)svg"
    R"svg(<circle cx="32" cy="22" r="9" fill="#E8F1F5"/>)svg"
    R"svg(<path clip-path="url(#c)" d="M0 44c8-6 16-6 24 0s16 6 24 0 12-5 16-3V64H0z" fill="#29B6D8"/>)svg"
    R"svg(</svg>)svg";

}  // namespace

std::string answer_page(bool signed_in) {
    // Any false flag, whatever made sign-in fail, gets the same failure page.
    const Outcome& outcome = signed_in ? kSignedIn : kFailed;
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<title>";
    // Outcome texts go into the markup without escaping, so they must not contain characters that
    // HTML treats as markup.
    page += outcome.heading;
    page += " · quorvale</title>\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<meta name=\"color-scheme\" content=\"dark\">\n<style>\n";
    page += "*,*::before,*::after{box-sizing:border-box}\n";
    page += "html{color-scheme:dark}\n";
    page +=
        "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
        "background:#0a1420;color:#eaf3f8;text-align:center;padding:24px;"
        "font:15px/1.6 -apple-system,\"Segoe UI\",system-ui,sans-serif}\n";
    page +=
        ".card{background:#101f2d;border:1px solid #1e3448;border-radius:16px;"
        "padding:40px 34px;width:100%;max-width:420px}\n";
    page += ".logo{display:block;margin:0 auto}\n";
    page += "h1{font-size:22px;font-weight:700;margin:18px 0 8px;letter-spacing:-0.01em}\n";
    page += "p{color:#8ea7ba;font-size:14px;margin:0}\n";
    // The bar's rule is left open here so that the outcome's colour can become its background
    // value; the closing brace follows the colour.
    page += ".bar{width:46px;height:3px;border-radius:2px;margin:20px auto 0;background:";
    page += outcome.colour;
    page += "}\n";
    page += ".brand{font-size:12px;color:#6b8497;margin-top:26px;letter-spacing:0.01em}\n";
    page += "</style>\n</head>\n<body>\n<main class=\"card\">\n";
    page += kLogo;
    page += "\n<h1>";
    page += outcome.heading;
    page += "</h1>\n<p>";
    page += outcome.message;
    page += "</p>\n<div class=\"bar\"></div>\n<div class=\"brand\">quorvale connector</div>\n";
    page += "</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace qvl::auth
