/*
 * Connects view handlers that settle every policy and permission request themselves and return
 * TRUE, so WebKit's default handling never applies. One prefix check decides whether an address is
 * ours, for navigation and permissions alike.
 */
#include "shell/web_policies.h"

#include <string_view>

#include "base/facts.h"

namespace ovra::shell {
namespace {

// Our own pages only: everything else stays out of the window.
bool ours(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri), origin(facts::PAGE_ORIGIN);
  return text.starts_with(origin) && text.substr(origin.size()).starts_with('/');
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      if (ours(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // Links aimed at a new window are refused whatever their address.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A response the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    // Any decision type not listed above is refused.
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

// Returning no widget means no new view is ever created for a page's request to open one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The request is judged by the view's current address, not by the frame that asked.
  const bool from_us = ours(webkit_web_view_get_uri(view));
  bool grant = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Audio only: a request that also asks for a camera or the screen is denied whole.
    grant = from_us && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    grant = from_us;
  }
  if (grant) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // Every request is settled here, and unknown request types are denied.
  return TRUE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

}  // namespace

void apply_web_view_policies(WebKitWebView* view, bool developer_tools) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  // No context menu: it offers reloading and, in debug builds, the inspector.
  if (!developer_tools) g_signal_connect(view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
}

}  // namespace ovra::shell
