#pragma once
// The desktop's own tools: notifications, the clipboard and the opener.
// Failures are silent by design: a missing tool only means the convenience
// is not there. Processes that are not waited for are reaped in the
// background.
#include <optional>
#include <string>
#include <vector>

namespace nolvane::desktop {

// A desktop notification titled "Nolvane"; does not wait.
void notify(const std::string& message);

// The first clipboard tool on PATH (wl-copy, xclip, xsel) with its
// arguments; argv[0] is the tool's path. None when there is none.
std::optional<std::vector<std::string>> linuxClipboardCmd();
// Feeds text (no line feed added) to the clipboard tool and waits for it.
void copyToClipboard(const std::string& text);

// xdg-open on a URL or a file path; does not wait.
void openUrl(const std::string& target);

}  // namespace nolvane::desktop
