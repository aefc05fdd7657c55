#pragma once

namespace quarvo::client {

// The client program: engine set-up, single-instance check, window creation, splash, message loop.
// Environment for tests, benchmarks and the demo: QUARVO_SCREENSHOT=<png path> saves a grab of the main
// window 3 s after it was first shown; QUARVO_REPORT_SHOWN=1 prints "VANTERM_SHOWN" on stdout when the
// main window has been shown; QUARVO_AUTO_ANSWER=1 answers modal windows (see modalhook.h);
// QUARVO_SCREENSHOT_URL=<text> takes the screenshot instead once a page whose address contains the text
// has loaded and the tunnel is up.
// SIGTERM and SIGINT close the main window, which runs the close sequence.
int RunVanterm(int argc, char **argv);

} // namespace quarvo::client
