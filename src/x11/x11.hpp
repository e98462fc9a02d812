// The resident X11 front end.
#pragma once

namespace peekaroo {

// Serves the hotkey and the clipboard until the X connection ends; returns
// the process's exit status (1 when no connection could be made).
int runX11();

}  // namespace peekaroo
