// Automation of the main window by a WebDriver client (Debian's WebKitWebDriver), for the end-to-end tests and
// nothing else: only the `--automation` switch turns it on. The driver starts this program itself and talks to
// WebKit's inspector server; the web context must allow it, and each automation session is handed the
// existing main view instead of a new one.
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tallowen::shell {

// Allows automation on `context`; sessions name the program `name` at `version` ("1.2.3") and drive the view
// that `main_view` answers (null while there is none). Main thread only.
void allow_automation(WebKitWebContext* context, const std::string& name, const std::string& version,
                      std::function<WebKitWebView*()> main_view);

}  // namespace tallowen::shell
