/* Calls an export the way a host of any language does at the machine level,
 * and records what the call left behind: the whole return register (EAX on
 * x86, RAX on x64, as a host that reads a full integer sees it), the stack
 * pointer after the return, and whether the registers that a callee must
 * preserve came back unchanged.
 *
 * x86: the pointer is called as a plain cdecl function: the caller pushes
 * the argument and removes it itself, so a callee that removes it (stdcall)
 * shows up as a moved ESP. Preserved: EBX, ESI, EDI, EBP.
 * x64: the one calling convention: the argument in RCX, 32 bytes of shadow
 * space, the stack 16-byte aligned at the call. Preserved: RBX, RBP, RDI,
 * RSI, R12 to R15 and XMM6 to XMM15, each loaded with a pattern of its own
 * before the call. */
#ifndef VELLIX_ABI_CALL_H
#define VELLIX_ABI_CALL_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

struct abi_call {
    uintptr_t ret;     /* the whole of EAX / RAX */
    intptr_t sp_moved; /* bytes the stack pointer moved across the call; 0 when the callee left it alone */
    int saved_ok;      /* the callee-saved registers came back unchanged */
};

#if defined(__x86_64__)

#define ABI_RET_REGISTER "RAX"
#define ABI_SAVED_REGISTERS "RBX/RBP/RDI/RSI/R12-R15/XMM6-XMM15"

/* State lives in one static that the asm addresses RIP-relative, never
 * through RSP or RBP, which it moves. The offsets are checked below. */
struct abi_state {
    uint64_t fn, arg;                /* 0, 8 */
    uint64_t sp_before, sp_after;    /* 16, 24 */
    uint64_t ret;                    /* 32 */
    uint64_t own_sp, own_bp;         /* 40, 48: the compiler's, restored after the call */
    uint64_t gpr_in[8], gpr_out[8];  /* 56, 120: RBX RBP RDI RSI R12 R13 R14 R15 */
    uint64_t xmm_in[20], xmm_out[20]; /* 184, 344: XMM6..XMM15, two halves each */
};
#define ABI_CHECK_OFFSET(field, at) \
    typedef char abi_offset_##field[offsetof(struct abi_state, field) == (at) ? 1 : -1]
ABI_CHECK_OFFSET(arg, 8);
ABI_CHECK_OFFSET(sp_before, 16);
ABI_CHECK_OFFSET(ret, 32);
ABI_CHECK_OFFSET(own_sp, 40);
ABI_CHECK_OFFSET(gpr_in, 56);
ABI_CHECK_OFFSET(gpr_out, 120);
ABI_CHECK_OFFSET(xmm_in, 184);
ABI_CHECK_OFFSET(xmm_out, 344);

static struct abi_state abi_s;

#define ABI_XMM_IN(n, at) "movdqu " #at "+%[s], %%xmm" #n "\n\t"
#define ABI_XMM_OUT(n, at) "movdqu %%xmm" #n ", " #at "+%[s]\n\t"

static struct abi_call abi_call_with(FARPROC fn, int has_arg, uintptr_t arg) {
    struct abi_call r;
    int i;
    (void)has_arg; /* RCX is loaded either way; a function without arguments ignores it */
    abi_s.fn = (uint64_t)(uintptr_t)fn;
    abi_s.arg = arg;
    for (i = 0; i < 8; ++i) abi_s.gpr_in[i] = 0x5A00000000000000ull + 0x0101010101ull * (uint64_t)(i + 1);
    for (i = 0; i < 20; ++i) abi_s.xmm_in[i] = 0xC300000000000000ull + 0x0102030405ull * (uint64_t)(i + 1);
    __asm__ volatile(
        "movq %%rsp, 40+%[s]\n\t"
        "movq %%rbp, 48+%[s]\n\t"
        "andq $-16, %%rsp\n\t"
        "subq $32, %%rsp\n\t" /* the callee's shadow space */
        "movq %%rsp, 16+%[s]\n\t"
        "movq 56+%[s], %%rbx\n\tmovq 64+%[s], %%rbp\n\tmovq 72+%[s], %%rdi\n\tmovq 80+%[s], %%rsi\n\t"
        "movq 88+%[s], %%r12\n\tmovq 96+%[s], %%r13\n\tmovq 104+%[s], %%r14\n\tmovq 112+%[s], %%r15\n\t"
        ABI_XMM_IN(6, 184) ABI_XMM_IN(7, 200) ABI_XMM_IN(8, 216) ABI_XMM_IN(9, 232) ABI_XMM_IN(10, 248)
        ABI_XMM_IN(11, 264) ABI_XMM_IN(12, 280) ABI_XMM_IN(13, 296) ABI_XMM_IN(14, 312) ABI_XMM_IN(15, 328)
        "movq 8+%[s], %%rcx\n\t"
        "callq *0+%[s]\n\t"
        "movq %%rsp, 24+%[s]\n\t"
        "movq %%rax, 32+%[s]\n\t"
        "movq %%rbx, 120+%[s]\n\tmovq %%rbp, 128+%[s]\n\tmovq %%rdi, 136+%[s]\n\tmovq %%rsi, 144+%[s]\n\t"
        "movq %%r12, 152+%[s]\n\tmovq %%r13, 160+%[s]\n\tmovq %%r14, 168+%[s]\n\tmovq %%r15, 176+%[s]\n\t"
        ABI_XMM_OUT(6, 344) ABI_XMM_OUT(7, 360) ABI_XMM_OUT(8, 376) ABI_XMM_OUT(9, 392) ABI_XMM_OUT(10, 408)
        ABI_XMM_OUT(11, 424) ABI_XMM_OUT(12, 440) ABI_XMM_OUT(13, 456) ABI_XMM_OUT(14, 472) ABI_XMM_OUT(15, 488)
        "movq 48+%[s], %%rbp\n\t"
        "movq 40+%[s], %%rsp\n\t"
        : [s] "+m"(abi_s)
        :
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0",
          "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
          "xmm14", "xmm15", "memory", "cc");
    r.ret = (uintptr_t)abi_s.ret;
    r.sp_moved = (intptr_t)(abi_s.sp_after - abi_s.sp_before);
    r.saved_ok = 1;
    for (i = 0; i < 8; ++i)
        if (abi_s.gpr_in[i] != abi_s.gpr_out[i]) r.saved_ok = 0;
    for (i = 0; i < 20; ++i)
        if (abi_s.xmm_in[i] != abi_s.xmm_out[i]) r.saved_ok = 0;
    return r;
}

#elif defined(__i386__)

#define ABI_RET_REGISTER "EAX"
#define ABI_SAVED_REGISTERS "EBX/ESI/EDI/EBP"

/* State lives in statics so that the asm addresses it absolutely, never
 * through ESP, which it moves. */
static volatile FARPROC abi_fn;
static volatile uint32_t abi_arg, abi_sp_before, abi_sp_after, abi_eax;
static volatile uint32_t abi_regs_before[4], abi_regs_after[4];

static struct abi_call abi_call_with(FARPROC fn, int has_arg, uintptr_t arg) {
    struct abi_call r;
    int i;
    abi_fn = fn;
    abi_arg = arg;
    if (has_arg) {
        __asm__ volatile(
            "movl %%ebx, %[rb0]\n\tmovl %%esi, %[rb1]\n\tmovl %%edi, %[rb2]\n\tmovl %%ebp, %[rb3]\n\t"
            "movl %%esp, %[before]\n\t"
            "pushl %[arg]\n\t"
            "call *%[fn]\n\t"
            "movl %%esp, %[after]\n\t"
            "movl %[before], %%esp\n\t"
            "movl %%eax, %[eax]\n\t"
            "movl %%ebx, %[ra0]\n\tmovl %%esi, %[ra1]\n\tmovl %%edi, %[ra2]\n\tmovl %%ebp, %[ra3]\n\t"
            : [before] "+m"(abi_sp_before), [after] "+m"(abi_sp_after), [eax] "+m"(abi_eax),
              [rb0] "+m"(abi_regs_before[0]), [rb1] "+m"(abi_regs_before[1]), [rb2] "+m"(abi_regs_before[2]),
              [rb3] "+m"(abi_regs_before[3]), [ra0] "+m"(abi_regs_after[0]), [ra1] "+m"(abi_regs_after[1]),
              [ra2] "+m"(abi_regs_after[2]), [ra3] "+m"(abi_regs_after[3])
            : [fn] "m"(abi_fn), [arg] "m"(abi_arg)
            : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
        /* The caller's own push of the argument is still on the stack. */
        r.sp_moved = (int32_t)(abi_sp_after - (abi_sp_before - 4u));
    } else {
        __asm__ volatile(
            "movl %%ebx, %[rb0]\n\tmovl %%esi, %[rb1]\n\tmovl %%edi, %[rb2]\n\tmovl %%ebp, %[rb3]\n\t"
            "movl %%esp, %[before]\n\t"
            "call *%[fn]\n\t"
            "movl %%esp, %[after]\n\t"
            "movl %[before], %%esp\n\t"
            "movl %%eax, %[eax]\n\t"
            "movl %%ebx, %[ra0]\n\tmovl %%esi, %[ra1]\n\tmovl %%edi, %[ra2]\n\tmovl %%ebp, %[ra3]\n\t"
            : [before] "+m"(abi_sp_before), [after] "+m"(abi_sp_after), [eax] "+m"(abi_eax),
              [rb0] "+m"(abi_regs_before[0]), [rb1] "+m"(abi_regs_before[1]), [rb2] "+m"(abi_regs_before[2]),
              [rb3] "+m"(abi_regs_before[3]), [ra0] "+m"(abi_regs_after[0]), [ra1] "+m"(abi_regs_after[1]),
              [ra2] "+m"(abi_regs_after[2]), [ra3] "+m"(abi_regs_after[3])
            : [fn] "m"(abi_fn)
            : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
        r.sp_moved = (int32_t)(abi_sp_after - abi_sp_before);
    }
    r.ret = abi_eax;
    r.saved_ok = 1;
    for (i = 0; i < 4; ++i)
        if (abi_regs_before[i] != abi_regs_after[i]) r.saved_ok = 0;
    return r;
}

#else
#error "abi_call.h knows the x86 and x64 calling conventions only"
#endif

#endif
