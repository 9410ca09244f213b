// Start-up settings of the MinGW-w64 C runtime for vurodoze.exe.

// The runtime expands wildcards in the command line before main when this is
// non-zero, and its default depends on how the runtime was built. A text
// argument must reach main exactly as typed, so expansion is switched off.
// The name is the runtime's.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int _dowildcard = 0;
}
