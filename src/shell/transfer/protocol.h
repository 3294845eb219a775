#pragma once
// What the UI process and the page's web-process extension say to each other.
// Large bodies travel as sealed memory files handed over with the message.
#include "base/facts.h"

namespace ovra::shell {

// UI -> page: "(st)" token and size, one memory file. Answered once the
// extension holds it.
inline constexpr const char* EXT_REPLY_MESSAGE = "ovra.reply";
// UI -> page: "(s)" upload id, one file the upload of that id is written into
// instead of a memory file (a save's temporary file). Answered in kind once
// the extension holds it; its finished upload is not sent back.
inline constexpr const char* EXT_FILE_MESSAGE = "ovra.file";
// Page -> UI: "(s)" upload id, one memory file sealed against any change (the
// UI process keeps it mapped as the upload). Answered with "(s)": empty when
// the upload is in place, else the failure text.
inline constexpr const char* EXT_UPLOAD_MESSAGE = "ovra.upload";
// The page's object and the request header that says the page has it.
inline constexpr const char* EXT_PAGE_OBJECT = facts::EXTENSION_OBJECT;
inline constexpr const char* EXT_REQUEST_HEADER = facts::header::VIA;
inline constexpr const char* EXT_REQUEST_VALUE = "extension";
inline constexpr const char* EXT_REPLY_HEADER = facts::header::EXT;
// The folder, beside the program or among its installed files, that holds the extension.
inline constexpr const char* EXT_FOLDER = "web-extensions";

}  // namespace ovra::shell
