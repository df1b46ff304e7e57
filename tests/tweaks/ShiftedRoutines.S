# The four routines with rewritten instructions again, each placed so that the 4-byte
# displacement of its call or jump runs across a 64-byte line, from byte 62 of one to
# byte 1 of the next: no single store covers it, so the plugin stops every other thread
# around the write. The bodies are those of TweakRoutines.S.

#include "RoutineMacros.h"

# Starts a routine `offset` bytes into a 64-byte line.
.macro shifted_start name, offset
	.p2align 6, 0xCC
	.skip \offset, 0xCC
	.globl \name
	.def \name; .scl 2; .type 32; .endef
.endm

	.text

# 66511: displacement at +0xBA; 0xBA = 2 * 64 + 58, and 4 + 58 = 62.
	shifted_start vh_shifted_pay_fine_by_call, 4
	.seh_proc vh_shifted_pay_fine_by_call
vh_shifted_pay_fine_by_call:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_shifted_pay_fine_by_call, 0xB9
	call vh_game_pay_fine
	addq $40, %rsp
	ret
	.seh_endproc

# 117940: displacement at +0x11; 45 + 17 = 62.
	shifted_start vh_shifted_pay_fine_by_jump, 45
	.seh_proc vh_shifted_pay_fine_by_jump
vh_shifted_pay_fine_by_jump:
	.seh_endprologue
	pad_to vh_shifted_pay_fine_by_jump, 0x10
	jmp vh_game_pay_fine
	int3
	.seh_endproc

# 102774: displacement at +0x3CC; 0x3CC = 15 * 64 + 12, and 50 + 12 = 62.
	shifted_start vh_shifted_grab, 50
	.seh_proc vh_shifted_grab
vh_shifted_grab:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_shifted_grab, 0x3CB
	call vh_game_steal_check
	movzbl %al, %eax
	addq $40, %rsp
	ret
	.seh_endproc

# 74695: displacement at +0x262; 0x262 = 9 * 64 + 34, and 28 + 34 = 62.
	shifted_start vh_shifted_apply_docking, 28
	.seh_proc vh_shifted_apply_docking
vh_shifted_apply_docking:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_shifted_apply_docking, 0x261
	call vh_game_apply_modifier
	addq $40, %rsp
	ret
	.seh_endproc
