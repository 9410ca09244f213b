// The executable's ELF entry point (-e vurodoze_entry): the core limit to 0
// and the process non-dumpable as its first two system calls, since a signal
// during the C library's start-up left a core holding the text argument.
// Nothing is set up yet (no relocation; the stack is the argument block), so
// it is assembly that keeps what it clobbers in .bss and hands _start the rest.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#if !defined(__linux__) || !(defined(__x86_64__) || defined(__aarch64__))
#error "vurodoze_entry is written for Linux on x86_64 and arm64 only"
#endif

// The asm takes its numbers as text; RLIMIT_CORE is an enumerator in the C
// library's header, so it is written out and checked.
#define VURODOZE_TEXT_OF(x) #x
#define VURODOZE_NUMBER(x) VURODOZE_TEXT_OF(x)
#define VURODOZE_RLIMIT_CORE 4
static_assert(RLIMIT_CORE == VURODOZE_RLIMIT_CORE);
static_assert(sizeof(rlimit) == 16, "the asm's zero limit is two 64-bit words");

#if defined(__x86_64__)
asm(R"(
    .pushsection .bss.vurodoze_entry, "aw", @nobits
    .balign 8
vurodoze_entry_saved:
    .zero 64
    .popsection

    .pushsection .text.vurodoze_entry, "ax", @progbits
    .globl vurodoze_entry
    .hidden vurodoze_entry
    .type vurodoze_entry, @function
vurodoze_entry:
    endbr64  # a landing pad where indirect branch tracking is on, a no-op elsewhere
    mov %rax, vurodoze_entry_saved+0(%rip)
    mov %rcx, vurodoze_entry_saved+8(%rip)
    mov %rdx, vurodoze_entry_saved+16(%rip)
    mov %rsi, vurodoze_entry_saved+24(%rip)
    mov %rdi, vurodoze_entry_saved+32(%rip)
    mov %r8, vurodoze_entry_saved+40(%rip)
    mov %r10, vurodoze_entry_saved+48(%rip)
    mov %r11, vurodoze_entry_saved+56(%rip)
    mov $)" VURODOZE_NUMBER(SYS_setrlimit) R"(, %eax
    mov $)" VURODOZE_NUMBER(VURODOZE_RLIMIT_CORE) R"(, %edi
    lea vurodoze_no_core(%rip), %rsi
    syscall
    mov $)" VURODOZE_NUMBER(SYS_prctl) R"(, %eax
    mov $)" VURODOZE_NUMBER(PR_SET_DUMPABLE) R"(, %edi
    mov $0, %esi
    mov $0, %edx
    mov $0, %r10d
    mov $0, %r8d
    syscall
    mov vurodoze_entry_saved+0(%rip), %rax
    mov vurodoze_entry_saved+8(%rip), %rcx
    mov vurodoze_entry_saved+16(%rip), %rdx
    mov vurodoze_entry_saved+24(%rip), %rsi
    mov vurodoze_entry_saved+32(%rip), %rdi
    mov vurodoze_entry_saved+40(%rip), %r8
    mov vurodoze_entry_saved+48(%rip), %r10
    mov vurodoze_entry_saved+56(%rip), %r11
    jmp _start
    .size vurodoze_entry, . - vurodoze_entry
    # The zero limit beside the code, on the page its first instruction
    # already brought in: no page fault of its own.
    .balign 8
vurodoze_no_core:
    .quad 0, 0
    .popsection
)");
#elif defined(__aarch64__)
asm(R"(
    .pushsection .bss.vurodoze_entry, "aw", %nobits
    .balign 16
vurodoze_entry_saved:
    .zero 48
    .popsection

    .pushsection .text.vurodoze_entry, "ax", %progbits
    .globl vurodoze_entry
    .hidden vurodoze_entry
    .type vurodoze_entry, %function
    .balign 4
vurodoze_entry:
    hint 34  // bti c: a landing pad where branch protection is on, a no-op elsewhere
    adrp x16, vurodoze_entry_saved  // x16: any branch may clobber it (AAPCS64)
    add x16, x16, :lo12:vurodoze_entry_saved
    stp x0, x1, [x16]
    stp x2, x3, [x16, #16]
    stp x4, x8, [x16, #32]
    mov x8, #)" VURODOZE_NUMBER(SYS_setrlimit) R"(
    mov x0, #)" VURODOZE_NUMBER(VURODOZE_RLIMIT_CORE) R"(
    adr x1, vurodoze_no_core
    svc #0
    mov x8, #)" VURODOZE_NUMBER(SYS_prctl) R"(
    mov x0, #)" VURODOZE_NUMBER(PR_SET_DUMPABLE) R"(
    mov x1, #0
    mov x2, #0
    mov x3, #0
    mov x4, #0
    svc #0
    ldp x0, x1, [x16]
    ldp x2, x3, [x16, #16]
    ldp x4, x8, [x16, #32]
    b _start
    .size vurodoze_entry, . - vurodoze_entry
    // The zero limit beside the code, on the page its first instruction
    // already brought in: no page fault of its own.
    .balign 8
vurodoze_no_core:
    .quad 0, 0
    .popsection
)");
#endif
