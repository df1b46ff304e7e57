# The stand-in game's routines whose instructions the gameplay tweaks rewrite, and the
# player's virtual table. Each routine keeps its arguments in the Win64 registers
# (rcx, rdx, r8, r9) and hands them on untouched, as the game's code does; padding puts
# each 5-byte call or jump at the exact offset the game has it. The game functions they
# reach are in TweakGame.cpp.

#include "RoutineMacros.h"

	.text

# 66511: pays a fine through a direct call at +0xB9.
	.p2align 4, 0xCC
	.globl vh_game_pay_fine_by_call
	.globl vh_game_pay_fine_by_call_site
	.def vh_game_pay_fine_by_call; .scl 2; .type 32; .endef
	.seh_proc vh_game_pay_fine_by_call
vh_game_pay_fine_by_call:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_game_pay_fine_by_call, 0xB9
vh_game_pay_fine_by_call_site:
	call vh_game_pay_fine
	check_at vh_game_pay_fine_by_call, vh_game_pay_fine_by_call_site, 0xB9
	addq $40, %rsp
	ret
	.seh_endproc

# 117940: hands the fine payment on with a tail jump at +0x10.
	.p2align 4, 0xCC
	.globl vh_game_pay_fine_by_jump
	.globl vh_game_pay_fine_by_jump_site
	.def vh_game_pay_fine_by_jump; .scl 2; .type 32; .endef
	.seh_proc vh_game_pay_fine_by_jump
vh_game_pay_fine_by_jump:
	.seh_endprologue
	pad_to vh_game_pay_fine_by_jump, 0x10
vh_game_pay_fine_by_jump_site:
	jmp vh_game_pay_fine
	check_at vh_game_pay_fine_by_jump, vh_game_pay_fine_by_jump_site, 0x10
	int3
	.seh_endproc

# 102774: the grab routine. The call at +0x3CB asks whether the grab is a theft; the
# routine reads the one-byte answer and returns it, zero-extended.
	.p2align 4, 0xCC
	.globl vh_game_grab
	.globl vh_game_grab_site
	.def vh_game_grab; .scl 2; .type 32; .endef
	.seh_proc vh_game_grab
vh_game_grab:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_game_grab, 0x3CB
vh_game_grab_site:
	call vh_game_steal_check
	check_at vh_game_grab, vh_game_grab_site, 0x3CB
	movzbl %al, %eax
	addq $40, %rsp
	ret
	.seh_endproc

# 74695: applies an image-space modifier form through the call at +0x261 and returns
# what that call returned.
	.p2align 4, 0xCC
	.globl vh_game_apply_docking
	.globl vh_game_apply_docking_site
	.def vh_game_apply_docking; .scl 2; .type 32; .endef
	.seh_proc vh_game_apply_docking
vh_game_apply_docking:
	subq $40, %rsp
	.seh_stackalloc 40
	.seh_endprologue
	pad_to vh_game_apply_docking, 0x261
vh_game_apply_docking_site:
	call vh_game_apply_modifier
	check_at vh_game_apply_docking, vh_game_apply_docking_site, 0x261
	addq $40, %rsp
	ret
	.seh_endproc

# 452447: the player's virtual table, in read-only data like the game's, after its
# type locator.
	.section .rdata,"dr"
	.p2align 4
	.quad vh_game_type_locator
	.globl vh_game_player_table
vh_game_player_table:
	.rept 330
	.quad vh_game_unused_slot
	.endr
	.quad vh_game_pay_fine                      # 330
	.rept 346 - 331
	.quad vh_game_unused_slot
	.endr
	.quad vh_game_pick_up                       # 346
	.rept 360 - 347
	.quad vh_game_unused_slot
	.endr
vh_game_player_table_end:
	.if (vh_game_player_table_end - vh_game_player_table) != 360 * 8
	.error "player table has the wrong size"
	.endif
