// Game code with exact instruction shapes for the patch tests: small functions, and
// functions with a 5-byte relative call or jump at a known offset. The rel32 forms are
// spelled out byte by byte so that the assembler cannot pick a shorter encoding.
// Read-only virtual tables of these functions live in .rdata at the end.

#define REL32(opcode, target) .byte opcode; .long (target) - . - 4

	.text

	.p2align 4
	.globl vh_patch_one
vh_patch_one:
	movl $1, %eax
	ret

	.p2align 4
	.globl vh_patch_two
vh_patch_two:
	movl $2, %eax
	ret

	.p2align 4
	.globl vh_patch_three
vh_patch_three:
	movl $3, %eax
	ret

	.p2align 4
	.globl vh_patch_four
vh_patch_four:
	movl $4, %eax
	ret

// Offset 4: E8 to vh_patch_one, which lies before the site (displacement < 0).
	.p2align 4
	.globl vh_patch_site_backward
vh_patch_site_backward:
	subq $40, %rsp
	REL32(0xE8, vh_patch_one)
	addq $40, %rsp
	ret

// Offset 4: E8 to vh_patch_five, which lies after the site (displacement > 0).
	.p2align 4
	.globl vh_patch_site_forward
vh_patch_site_forward:
	subq $40, %rsp
	REL32(0xE8, vh_patch_five)
	addq $40, %rsp
	ret

// Offset 4: E8 to vh_patch_one; redirected through a trampoline thunk.
	.p2align 4
	.globl vh_patch_site_thunk
vh_patch_site_thunk:
	subq $40, %rsp
	REL32(0xE8, vh_patch_one)
	addq $40, %rsp
	ret

// Offset 0: a tail jump (E9) to vh_patch_one.
	.p2align 4
	.globl vh_patch_site_jump
vh_patch_site_jump:
	REL32(0xE9, vh_patch_one)

// Offset 4: E8 to vh_patch_one; pointed at a thunk beyond reach.
	.p2align 4
	.globl vh_patch_site_far
vh_patch_site_far:
	subq $40, %rsp
	REL32(0xE8, vh_patch_one)
	addq $40, %rsp
	ret

	.p2align 4
	.globl vh_patch_five
vh_patch_five:
	movl $5, %eax
	ret

	.section .rdata,"dr"
	.p2align 3
	.globl vh_patch_table_ids
vh_patch_table_ids:
	.quad vh_patch_one, vh_patch_two, vh_patch_three, vh_patch_four

	.globl vh_patch_table_chain
vh_patch_table_chain:
	.quad vh_patch_one, vh_patch_two, vh_patch_three

	.globl vh_patch_table_race
vh_patch_table_race:
	.quad vh_patch_one, vh_patch_two

	.globl vh_patch_table_typed
vh_patch_table_typed:
	.quad vh_patch_one, vh_patch_two

	.globl vh_patch_table_write
vh_patch_table_write:
	.quad vh_patch_one, vh_patch_two
