#pragma once
// The project's web addresses, kept in one place: the status-bar links, the tool-row
// buttons and the hint messages all take them from here.

namespace ikm::links {

inline constexpr const char* README = "https://inkmason.example.org/readme";
inline constexpr const char* FAQ = "https://inkmason.example.org/readme#faq";
inline constexpr const char* YOUTUBE = "https://inkmason.example.org/video-tutorial";
inline constexpr const char* COMMISSIONS = "https://inkmason.example.org/readme#commissions";
inline constexpr const char* DONATE = "https://inkmason.example.org/readme#donations";
inline constexpr const char* FORUM = "https://inkmason.example.org/forum";
inline constexpr const char* DISCORD = "https://inkmason.example.org/chat";
inline constexpr const char* SEVENZIP_SECTION = "https://inkmason.example.org/readme#7-zip";
inline constexpr const char* KINDLEGEN_SECTION = "https://inkmason.example.org/readme#kindlegen";
inline constexpr const char* WIKI = "https://inkmason.example.org/wiki";
inline constexpr const char* WIKI_ERROR_MESSAGES = "https://inkmason.example.org/wiki/Error-messages";
inline constexpr const char* WIKI_IMPORTANT_TIPS = "https://inkmason.example.org/wiki/Important-tips";
inline constexpr const char* WIKI_NON_KINDLE_DEVICES = "https://inkmason.example.org/wiki/Other-devices";
inline constexpr const char* KOFI = "https://ko-fi.com/inkmason";
inline constexpr const char* KINDLEGEN_AMAZON = "https://www.amazon.com/gp/feature.html?docId=1000765211";
// The release check's defaults; the settings store may name others (gui/release_check.h).
inline constexpr const char* RELEASE_ENDPOINT = "https://api.github.com/repos/Brackwater/ikm/releases/latest";
inline constexpr const char* ANNOUNCEMENTS_ENDPOINT =
    "https://api.github.com/repos/Brackwater/ikm-announcements/contents/links.json";

}  // namespace ikm::links
