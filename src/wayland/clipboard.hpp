// The clipboard: offering the selection, serving it, or leaving it to
// wl-copy.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <string>

#include "wayland/state.hpp"

namespace peekaroo::wayland {

extern const wl_data_device_listener dataDeviceListener;
// Who holds the clipboard after setClipboard: this run's selection, taken
// within its round trip (`ours`: the run then serves it for minutes, in the
// background) or not yet answered, wl-copy, or nobody.
enum class ClipboardHolder { nobody, tool, ours, oursUnanswered };
// The picture is offered where the claim offered it (clipboardImage), and
// read only when a paste asks for it.
ClipboardHolder setClipboard(WlApp& app, const ClipboardContent& content);
// Offers the selection before the overlay goes, while it has the keyboard
// focus that some compositors ask of the client: the text types, and
// image/png with clipboardImage on. What they hold follows with
// setClipboard, and pastes asked for meanwhile wait for it. `dropClaim`
// gives the offer up when no shot was written.
void claimClipboard(WlApp& app);
void dropClaim(WlApp& app);
bool copyWithTool(WlApp& app, const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
void serveClipboard(WlApp& app, std::chrono::seconds limit = std::chrono::seconds(600));

}  // namespace peekaroo::wayland
