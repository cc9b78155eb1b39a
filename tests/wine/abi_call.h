/* Calls an export the way a host of any language does at the machine level,
 * and records what the call left behind: the whole of EAX (as a host that
 * reads a 32-bit integer sees it), the stack pointer after the return, and
 * the registers that a callee must preserve. The pointer is called as a
 * plain cdecl function: the caller pushes the argument and removes it
 * itself, so a callee that removes it (stdcall) shows up as a moved ESP. */
#ifndef VELLIX_ABI_CALL_H
#define VELLIX_ABI_CALL_H

#include <windows.h>
#include <stdint.h>

struct abi_call {
    uint32_t eax;
    int32_t esp_moved; /* bytes ESP moved across the call; 0 when the callee left it alone */
    int saved_ok;      /* EBX, ESI, EDI and EBP came back unchanged */
};

/* State lives in statics so that the asm addresses it absolutely, never
 * through ESP, which it moves. */
static volatile FARPROC abi_fn;
static volatile uint32_t abi_arg, abi_sp_before, abi_sp_after, abi_eax;
static volatile uint32_t abi_regs_before[4], abi_regs_after[4];

static struct abi_call abi_call_with(FARPROC fn, int has_arg, uint32_t arg) {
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
        r.esp_moved = (int32_t)(abi_sp_after - (abi_sp_before - 4u));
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
        r.esp_moved = (int32_t)(abi_sp_after - abi_sp_before);
    }
    r.eax = abi_eax;
    r.saved_ok = 1;
    for (i = 0; i < 4; ++i)
        if (abi_regs_before[i] != abi_regs_after[i]) r.saved_ok = 0;
    return r;
}

#endif
