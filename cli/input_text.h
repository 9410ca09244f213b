#pragma once

// The argument chosen as the text by the option scan: null until the scan
// ends, then the runtime's own argument string (writable, so that a command
// can wipe the secret out of the process's argument area once decoded).
extern char* input_text;
