#pragma once

enum scan_mode : int {
    MODE_NONE = 0,
    MODE_DECRYPT = 1,
    MODE_ENCRYPT = 2,
};

// What the scan of the arguments found: the last "-d" or "-e" and the last
// argument that is no option word. A command runs only when both are set.
struct option_scan {
    scan_mode mode;
    char* text;
};

// Scans argv[1] .. argv[argc - 1] once. "-h" and "--help" stop the scan but
// keep what was gathered before them.
option_scan scan_options(int argc, char** argv);
