#pragma once
// What the web view may do: navigate only within our own pages, open no
// windows, download nothing, use the microphone and device list for our
// pages only, and show no context menu outside developer builds.
#include <webkit2/webkit2.h>

namespace ovra::shell {

void apply_web_view_policies(WebKitWebView* view, bool developer_tools);

}  // namespace ovra::shell
