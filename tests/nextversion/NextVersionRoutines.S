# What changed in the next version of the stand-in game, next to the routines and tables
# of the version the plugin was made for (TweakRoutines.S, FormTables.cpp):
#
#   74695   the docking routine's call moved from +0x261 to +0x266; at +0x261 a move
#           and nops stand now
#   117940  the fine payment is no longer a tail jump at +0x10 but a call
#   one form class's table holds a pointer to data in its get slot (77)
#
# Everything else (the grab routine, the player's table, the other form classes) is
# unchanged, so those features still fit.

#include "RoutineMacros.h"

	.text

	.p2align 4, 0xCC
	.globl vh_next_apply_docking
	.def vh_next_apply_docking; .scl 2; .type 32; .endef
	.seh_proc vh_next_apply_docking
vh_next_apply_docking:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_next_apply_docking, 0x261
	movq %rcx, %rax
	nop
	nop
	call vh_game_apply_modifier
	addq $40, %rsp
	ret
	.seh_endproc

	.p2align 4, 0xCC
	.globl vh_next_pay_fine_by_call
	.def vh_next_pay_fine_by_call; .scl 2; .type 32; .endef
	.seh_proc vh_next_pay_fine_by_call
vh_next_pay_fine_by_call:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_next_pay_fine_by_call, 0x10
	call vh_game_pay_fine
	addq $40, %rsp
	ret
	.seh_endproc

	.p2align 4, 0xCC
vh_next_unused_slot:
	int3
vh_next_word:
	xorl %eax, %eax
	ret
vh_next_set:
	xorl %eax, %eax
	ret

	.section .rdata,"dr"
	.p2align 4
	.quad vh_game_type_locator
	.globl vh_next_form_table
vh_next_form_table:
	.rept 76
	.quad vh_next_unused_slot
	.endr
	.quad vh_next_word                  # 76
	.quad vh_next_class_data            # 77: data now
	.quad vh_next_set                   # 78
	.quad vh_next_unused_slot

	.data
	.p2align 3
vh_next_class_data:
	.quad 0x0000000100000002
